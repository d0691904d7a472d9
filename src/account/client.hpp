#pragma once

// The client of the account service: one request form for the authentication calls (POST,
// the publishable key in `apikey`, a compact JSON body), the three calls, the backend
// function with a bearer token, and the reading of token answers. Requests go out over the
// runtime's event loop, so no thread waits for the network.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/session.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace nt::account {

// The most of an answer's body that is read; a longer one counts as unreadable.
inline constexpr std::size_t k_max_answer_bytes = 1024 * 1024;

// The status and the body as JSON (null when it is not JSON, too long or broke off).
struct ServiceAnswer {
    std::uint16_t status = 0;
    nlohmann::json body;
};

// A request that got no answer.
struct ClientFailure {
    // The client's own words, which never name the address.
    std::string message;
    // Whether a connection stood when it failed.
    bool connected = false;
};

// Built anew for every call.
struct AccountHttpClient {
    // libcurl's easy handle, freed with it unless a request takes it over.
    std::unique_ptr<void, void (*)(void*)> easy{nullptr, nullptr};
    std::string user_agent;
    std::optional<std::string> ca_file;
    std::chrono::milliseconds connect_timeout = k_account_connect_timeout;
    std::chrono::milliseconds total_timeout = k_account_total_timeout;
};

AccountResult<AccountHttpClient> build_account_http_client(const AccountService& service);
AccountResult<AccountHttpClient> build_account_http_client(const shell::AppHandle& app);

// One POST over `client`: the client's time to connect (5 s unless a test run set another)
// and for the whole exchange (15 s), https only, a redirect answered as it is.
boost::asio::awaitable<std::expected<ServiceAnswer, ClientFailure>> post_to_account_service(
    AccountHttpClient client, std::string address, std::vector<std::string> headers,
    std::string body);

// What a GET answered: its status and its body as it came.
struct RawServiceAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// One GET over `client`, with the same limits and the redirect rule of the POST above; https
// only unless `plain_http` (a service on this computer, for a build that talks to one). A
// body that broke off or is longer than k_max_answer_bytes is a failure.
boost::asio::awaitable<std::expected<RawServiceAnswer, ClientFailure>> get_from_account_service(
    AccountHttpClient client, std::string address, std::vector<std::string> headers,
    bool plain_http);

CommandError account_network_error(const ClientFailure& failure);
// "<what> answered <status>", network / service_failed.
CommandError service_answered_error(std::string_view what, std::uint16_t status);

// POST to "/auth/v1/" + path with `apikey`.
boost::asio::awaitable<AccountResult<ServiceAnswer>> account_request(shell::AppHandle app,
                                                                     std::string path,
                                                                     nlohmann::json body);

boost::asio::awaitable<AccountResult<void>> send_one_time_code(shell::AppHandle app,
                                                               std::string email);
boost::asio::awaitable<AccountResult<std::string>> send_code_to_signed_in_email(
    shell::AppHandle app);
boost::asio::awaitable<AccountResult<std::string>> verify_code_of_signed_in_email(
    shell::AppHandle app, std::string code);

// The answer's status, checked as a verify answer: the session it carries, or the error.
AccountResult<Session> read_verify_answer(const ServiceAnswer& answer, std::int64_t now);

// {"email": trimmed, "token": the ASCII digits of code, "type": "email"}.
nlohmann::json build_verify_body(std::string_view email, std::string_view code);
// The Unicode white space at both ends of a typed address removed.
std::string trim_typed_email(std::string_view email);

std::optional<Session> parse_token_answer(const nlohmann::json& body, std::int64_t now);
std::optional<Session> parse_token_answer(const nlohmann::json& body);

// POST to "/functions/v1/billing", with "Bearer <token>" when a token is given and no
// `apikey`.
boost::asio::awaitable<AccountResult<ServiceAnswer>> call_account_function(
    shell::AppHandle app, nlohmann::json body, std::optional<std::string> access_token);

// The renewal request; the caller reads the answer.
boost::asio::awaitable<AccountResult<ServiceAnswer>> send_refresh_request(
    shell::AppHandle app, std::string refresh_token);

// POST "/auth/v1/logout?scope=local" with the token; whatever happens is ignored.
boost::asio::awaitable<void> send_sign_out_request(shell::AppHandle app, std::string access_token);

// The body text as sent: compact, object members in ascending byte order.
std::string account_body_text(const nlohmann::json& body);

// The body of an answer as read: null when longer than the cap, not JSON or too deep.
nlohmann::json read_answer_body(std::string_view bytes, bool complete);

}  // namespace nt::account
