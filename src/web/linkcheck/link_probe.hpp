#pragma once

// What one saved link's address does today: the checker's settings, its HTTP client, the
// check of one address (redirects followed here, one request at a time, each hop through
// the address guard, the body never read) and the verdict stored for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/url/url.hpp"
#include "store/link_checks.hpp"
#include "web/http_client.hpp"
#include "web/net_guard.hpp"

namespace nt::web {

struct LinkCheckSettings {
    std::uint64_t max_redirects;
    std::uint64_t max_checks_in_flight;
    std::uint64_t failures_before_probe;
    AddressCheck address_check;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds timeout;
    // Between the end of one check of a host and the start of its next.
    std::chrono::milliseconds host_gap;
    // Before the links held back in the first pass are checked once more.
    std::chrono::milliseconds hold_wait;
};

inline constexpr LinkCheckSettings LINK_CHECK_SETTINGS{
    5, 8, 8, &is_public_address, std::chrono::seconds(5), std::chrono::seconds(10),
    std::chrono::seconds(1), std::chrono::seconds(3)};

std::expected<HttpClient, std::string> build_link_check_client(const LinkCheckSettings& settings);

struct CheckOutcome {
    enum class Kind : std::uint8_t { answer, local, no_site, timeout, network, redirects };
    Kind kind = Kind::network;
    // For an answer: the address of the last request, its status, the status of the first
    // redirect followed, and whether every redirect followed (at least one) was permanent.
    std::optional<url::Url> final_address;
    std::uint16_t status = 0;
    std::optional<std::uint16_t> first_redirect_status;
    bool moved = false;
};

// Never fails: every problem is an outcome. Dropping the task abandons the check.
boost::asio::awaitable<CheckOutcome> check_one_link(url::Url address, const LinkCheckSettings& settings,
                                                    const HttpClient& client);

// The stored verdict for the link (id and url text exactly as selected).
store::LinkCheckResult make_link_check_result(const store::LinkToVisit& link,
                                              const CheckOutcome& outcome);

}  // namespace nt::web
