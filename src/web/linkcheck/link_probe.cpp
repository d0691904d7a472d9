#include "web/linkcheck/link_probe.hpp"

#include <utility>

#include "store/url_key.hpp"

namespace nt::web {

namespace asio = boost::asio;

std::expected<HttpClient, std::string> build_link_check_client(const LinkCheckSettings& settings) {
    // Only the limits and the address test matter to the client: it never reads a body.
    const FetchSettings fetch{0, settings.max_redirects, settings.address_check,
                              settings.connect_timeout, settings.timeout};
    HttpClient client = new_guarded_client_builder(fetch);
    client.user_agent = std::string(k_page_user_agent);
    client.gzip = false;
    client.follow_redirects = false;
    return client;
}

namespace {

CheckOutcome ends(CheckOutcome::Kind kind) {
    CheckOutcome outcome;
    outcome.kind = kind;
    return outcome;
}

CheckOutcome refused_at(std::uint64_t hop) {
    return ends(hop == 0 ? CheckOutcome::Kind::local : CheckOutcome::Kind::redirects);
}

}  // namespace

asio::awaitable<CheckOutcome> check_one_link(url::Url address, const LinkCheckSettings& settings,
                                             const HttpClient& client) {
    url::Url current = std::move(address);
    std::optional<std::uint16_t> first_redirect;
    bool all_permanent = true;
    for (std::uint64_t hop = 0;; ++hop) {
        if (hop > settings.max_redirects)
            co_return ends(CheckOutcome::Kind::redirects);
        if (!is_fetchable_url(current, settings.address_check))
            co_return refused_at(hop);
        // The request connects to what this lookup found: one lookup per hop.
        std::vector<IpAddress> addresses;
        if (current.host_kind() == url::HostKind::domain) {
            auto looked_up = co_await client.resolver->resolve(std::string(current.host()));
            if (!looked_up) {
                const LookupError& e = looked_up.error();
                if (e.kind == LookupError::Kind::not_public)
                    co_return refused_at(hop);
                // A lookup that could not be made now says nothing about the site: without
                // a name server every link would otherwise be recorded as having none.
                if (e.temporary || e.kind == LookupError::Kind::timed_out)
                    co_return ends(CheckOutcome::Kind::network);
                co_return ends(CheckOutcome::Kind::no_site);
            }
            addresses = std::move(*looked_up);
        }
        const std::vector<std::string> no_headers;
        auto sent = co_await send_request(client, current, no_headers, &addresses);
        if (!sent) {
            const ClientError& e = sent.error();
            if (e.timed_out)
                co_return ends(CheckOutcome::Kind::timeout);
            // The guard refused what the second lookup gave (a rebinding answer).
            if (e.not_public || e.refused_connect)
                co_return refused_at(hop);
            co_return ends(CheckOutcome::Kind::network);
        }
        const std::uint16_t status = sent->status;
        const auto location = sent->header("Location");
        // The head is all a check needs: the transfer ends here, unread.
        sent->exchange.reset();
        std::optional<url::Url> next;
        if (status >= 300 && status <= 399 && location)
            next = url::parse_url(*location, &current);
        if (!next) {
            CheckOutcome answer;
            answer.kind = CheckOutcome::Kind::answer;
            answer.status = status;
            answer.first_redirect_status = first_redirect;
            answer.moved = all_permanent && hop > 0;
            answer.final_address = std::move(current);
            co_return answer;
        }
        if (status != 301 && status != 308)
            all_permanent = false;
        if (!first_redirect)
            first_redirect = status;
        current = std::move(*next);
    }
}

store::LinkCheckResult make_link_check_result(const store::LinkToVisit& link,
                                              const CheckOutcome& outcome) {
    using store::LinkFailureReason;
    using store::LinkOutcome;
    store::LinkCheckResult result;
    result.bookmark_id = link.bookmark_id;
    result.url = link.url;
    const auto failed = [&](LinkFailureReason reason) {
        result.outcome = LinkOutcome::failed;
        result.reason = reason;
        return result;
    };
    switch (outcome.kind) {
        case CheckOutcome::Kind::local:
            result.outcome = LinkOutcome::local;
            return result;
        case CheckOutcome::Kind::no_site:
            return failed(LinkFailureReason::no_site);
        case CheckOutcome::Kind::timeout:
            return failed(LinkFailureReason::timeout);
        case CheckOutcome::Kind::network:
            return failed(LinkFailureReason::network);
        case CheckOutcome::Kind::redirects:
            return failed(LinkFailureReason::redirects);
        case CheckOutcome::Kind::answer:
            break;
    }
    const std::uint16_t status = outcome.status;
    if (status == 404 || status == 410) {
        result.outcome = LinkOutcome::gone;
        result.status = status;
        return result;
    }
    if (status >= 200 && status <= 299) {
        if (outcome.moved && outcome.final_address) {
            const std::string target = outcome.final_address->href();
            // A move that only changes what the address key ignores (scheme, "www.", a
            // closing slash, the order of query pairs) is no move.
            if (store::compute_url_key(target) != store::compute_url_key(link.url)) {
                result.outcome = LinkOutcome::moved;
                result.status = outcome.first_redirect_status;
                result.target = target;
                return result;
            }
        }
        result.outcome = LinkOutcome::ok;
        result.status = status;
        return result;
    }
    result.status = status;
    return failed(LinkFailureReason::status);
}

}  // namespace nt::web
