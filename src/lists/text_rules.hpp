#pragma once

// The rules every text and link of a shareable list passes on its way in or out: the
// one-line and multi-line tidies and the tag rule come from the store (the library's tag
// names follow them too); the link checks are the lists' own: only web links, never with
// credentials, and feeds only on public hosts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nt::lists {

inline constexpr std::size_t k_max_list_link_bytes = 2048;
inline constexpr std::size_t k_max_list_tag_chars = 64;

enum class LinkRefusal { not_web, invalid };

// The accepted link text, or why it was refused.
using LinkCheck = std::variant<std::string, LinkRefusal>;

// A web link of at most 2,048 bytes with a host. Kept exactly as written (trimmed) unless it
// carried credentials, which are removed, or white space or controls inside, in which cases
// the parser's normalised form is answered.
LinkCheck clean_list_link_url(std::string_view text);

// A feed link on a public host, always in the parser's normalised form, credentials removed.
// A local address is `invalid`, not `not_web`.
LinkCheck check_list_feed_url(std::string_view text);

// Lower case (full Unicode mapping), then the one-line tidy to 64 characters.
std::optional<std::string> tidy_list_tag(std::string_view text);

}  // namespace nt::lists
