#pragma once

// The address guard: every fetch of outside content goes only to public Internet
// addresses. The judgement of one address or URL lives in core (the store shares it); this
// adds the guarded lookup, which runs on a thread of its own per lookup so that it never
// holds the blocking pool that serves the database, bounded by the fetch's connect time.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/url/public_address.hpp"

namespace nt::web {

using url::AddressCheck;
using url::IpAddress;
using url::is_fetchable_url;
using url::is_fetchable_url_text;
using url::is_public_address;

// A host name that resolves only to refused addresses.
struct NotPublic {
    std::string host;
    std::string message() const { return host + " resolves to no public address"; }
};

// A redirect to an address is_fetchable_url refuses.
struct LocalRedirect {
    static constexpr std::string_view message = "redirect to a local address";
};

struct LookupError {
    enum class Kind : std::uint8_t { not_public, failed, timed_out };
    Kind kind = Kind::failed;
    std::string message;
    // Set for not_public.
    std::string host;
    // The lookup could not be made now (no name server answered): the name may well
    // exist, so this says nothing about the site.
    bool temporary = false;
};

// Looks the name up (port 0) and keeps, in the resolver's order, the addresses that pass
// `check`. A lookup that takes longer than `limit` counts as failed.
boost::asio::awaitable<std::expected<std::vector<IpAddress>, LookupError>> resolve_public_addresses(
    std::string host, AddressCheck check, std::chrono::milliseconds limit);

// The resolver every guarded client carries; immutable, shared by its client's requests.
class GuardedResolver {
  public:
    GuardedResolver(AddressCheck check, std::chrono::milliseconds limit)
        : check_(check), limit_(limit) {}
    AddressCheck check() const { return check_; }
    boost::asio::awaitable<std::expected<std::vector<IpAddress>, LookupError>> resolve(
        std::string host) const {
        return resolve_public_addresses(std::move(host), check_, limit_);
    }

  private:
    AddressCheck check_;
    std::chrono::milliseconds limit_;
};

// The text form of an address as CURLOPT_RESOLVE takes it (IPv6 in brackets).
std::string address_text(const IpAddress& address, bool brackets);

}  // namespace nt::web
