#include "core/url/http_link.hpp"

#include "core/text.hpp"

namespace nt::url {

std::expected<CheckedHttpLink, HttpLinkProblem> check_http_link(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    auto parsed = parse_url(trimmed);
    if (!parsed)
        return std::unexpected(HttpLinkProblem::not_a_link);
    if (trimmed.size() > k_max_http_link_bytes)
        return std::unexpected(HttpLinkProblem::unsupported);
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return std::unexpected(HttpLinkProblem::unsupported);
    if (!parsed->has_host() || parsed->host().empty())
        return std::unexpected(HttpLinkProblem::unsupported);
    return CheckedHttpLink{std::string(trimmed), std::move(*parsed)};
}

}  // namespace nt::url
