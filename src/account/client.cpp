/*
 * Sends the account requests over libcurl and turns the answers into sessions, plain answers or
 * typed errors. A client is built for one request; the post and get functions move the address and
 * body into a shared Transfer, prepare_transfer takes the handle, and run_transfer collects the
 * answer up to a size limit. A ClientFailure remembers whether the connection ever stood, and that
 * decides which reason the user-facing error gets. An HTTP status is not a failure at this level:
 * the callers read it. Verifying a code also stores the new session in the account state.
 */
#include "account/client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "core/curl_exchange.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "core/text.hpp"

// Arguments of an awaited call are named values handed over with std::move: g++ 12 can
// destroy a temporary made inside a co_await expression twice.

namespace nt::account {
namespace {

namespace asio = boost::asio;

// What a transfer's options point at, kept until libcurl lets the handle go.
struct Transfer {
    // libcurl keeps pointers to the header list and the body instead of copying them, so both live
    // here and must not change while the transfer runs.
    curl_slist* headers = nullptr;
    std::string address;
    std::string body;
    std::string user_agent;
    std::string ca_file;
    // Atomic, so that the callback libcurl runs and the coroutine that reads the flag need not
    // share a thread. It also makes the struct impossible to copy, so the header list is freed
    // once.
    std::atomic<bool> connected{false};

    ~Transfer() { curl_slist_free_all(headers); }
};

// Called once the connection stands (TLS included), just before the request goes out.
int note_connected(void* data, char*, char*, int, int) {
    static_cast<Transfer*>(data)->connected.store(true);
    // Any other value would make libcurl abort the request here.
    return CURL_PREREQFUNC_OK;
}

// A host name that does not resolve leaves connected false; a timeout while waiting for the answer
// finds it true. account_network_error turns that difference into two reasons.
ClientFailure failure_of(int code, const Transfer& transfer) {
    return {curl_easy_strerror(static_cast<CURLcode>(code)), transfer.connected.load()};
}

CommandError not_signed_in() {
    return invalid_request_error_with_reason(ErrorReason::signed_out, "Not signed in");
}

// Gives an empty string for a missing member, one of another type, and one that really is empty.
// The object test comes first because answer bodies can be JSON null.
std::string text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An integer that fits a signed 64-bit number: not a fraction, not past the range.
std::optional<std::int64_t> whole_number(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    // Must be asked first: is_number_integer is true for unsigned numbers too, and reading
    // 9223372036854775808 as signed would turn it negative. Here it gives nothing instead. A value
    // written as 3600.0 is a fraction to the parser and ends at the last return.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    return std::nullopt;
}

// Unlike text_member, keeps an absent member apart from an empty string: "" comes back as a value.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string account_body_text(const nlohmann::json& body) {
    return json::write_json_value_compact(body);
}

// A JSON null stands for a body that was cut short, too long or not JSON. The caller still has the
// status, so a 500 with an HTML page arrives as 500 and null.
nlohmann::json read_answer_body(std::string_view bytes, bool complete) {
    if (!complete || bytes.size() > k_max_answer_bytes)
        return nullptr;
    auto parsed = json::parse_json(bytes);
    if (!parsed)
        return nullptr;
    return std::move(*parsed);
}

AccountResult<AccountHttpClient> build_account_http_client(const AccountService& service) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return std::unexpected(internal_error("the HTTP client could not be set up"));
    AccountHttpClient client;
    // Frees the handle if the client is dropped before a request; once prepare_transfer has
    // released it, this pointer is empty and the deleter does nothing.
    client.easy = std::unique_ptr<void, void (*)(void*)>(
        easy, [](void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); });
    client.user_agent = "NoralTac/" + service.app_version;
    client.ca_file = service.ca_file;
    client.connect_timeout = service.connect_timeout;
    client.total_timeout = service.total_timeout;
    return client;
}

AccountResult<AccountHttpClient> build_account_http_client(const shell::AppHandle& app) {
    const auto state = account_state_of(app);
    if (!state)
        return std::unexpected(internal_error("the account state is not set up"));
    return build_account_http_client(state->service());
}

namespace {

// The settings every request to the account and sync services shares; the transfer takes
// the client's handle over and frees it.
CURL* prepare_transfer(AccountHttpClient& client, Transfer& t, std::vector<std::string>& headers,
                       const char* protocols) {
    // From here a plain pointer is all that holds the handle until run_transfer passes it on, so
    // an early return added in between would leak it. The client is empty afterwards and cannot
    // serve a second request.
    CURL* easy = static_cast<CURL*>(client.easy.release());
    t.user_agent = std::move(client.user_agent);
    // The caller must have put the address into the transfer before this call.
    curl_easy_setopt(easy, CURLOPT_URL, t.address.c_str());
    // Callers pass a single scheme, so an address with another one fails instead of being fetched.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // A redirect is an answer like any other: nothing goes on to the address it names.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    // Covers the whole transfer, the time for connecting included.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, t.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The file takes the place of libcurl's default certificate bundle; it is not added to it.
    if (client.ca_file) {
        t.ca_file = *client.ca_file;
        curl_easy_setopt(easy, CURLOPT_CAINFO, t.ca_file.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &note_connected);
    // The callback gets a bare pointer, so the Transfer must not move or die while the handle is
    // in use; the shared pointer given to the exchange sees to that.
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    // No "Expect: 100-continue" round, and no media type of libcurl's choosing.
    t.headers = curl_slist_append(t.headers, "Expect:");
    t.headers = curl_slist_append(t.headers, "Content-Type:");
    t.headers = curl_slist_append(t.headers, "Accept:");
    // The entries above with nothing after the colon tell libcurl to leave out its own header. The
    // caller's lines come on top, so a Content-Type given here is still sent.
    for (const auto& h : headers)
        t.headers = curl_slist_append(t.headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    return easy;
}

// An incomplete body has two causes: broke_off is set when the transfer failed midway, and stays
// empty when the answer passed the size limit.
struct CollectedBody {
    std::uint16_t status = 0;
    std::string bytes;
    bool complete = true;
    std::optional<ClientFailure> broke_off;
};

asio::awaitable<std::expected<CollectedBody, ClientFailure>> run_transfer(
    CURL* easy, std::shared_ptr<Transfer> t) {
    const auto executor = co_await asio::this_coro::executor;
    auto exchange = http::CurlExchange::start(executor, easy, t);
    // Without a head there is no status to report, so the whole call fails. A failure after this
    // point keeps the status and the bytes already read.
    if (const auto failed = co_await exchange->wait_head())
        co_return std::unexpected(failure_of(failed->code, *t));
    CollectedBody out;
    out.status = static_cast<std::uint16_t>(exchange->status());
    for (;;) {
        auto piece = co_await exchange->next_piece();
        if (piece.end) {
            if (piece.error) {
                out.complete = false;
                out.broke_off = failure_of(piece.error->code, *t);
            }
            break;
        }
        // Written as a subtraction so that the sum cannot overflow; the collected size never
        // passes the limit, so the difference cannot wrap either. With 10 bytes left, a piece of
        // 10 is taken and one of 11 ends the loop without any of it being added.
        if (piece.bytes.size() > k_max_answer_bytes - out.bytes.size()) {
            // The rest is left unread; the transfer ends with the exchange.
            out.complete = false;
            break;
        }
        out.bytes += piece.bytes;
    }
    // Lets go of the exchange before the result travels on, so a transfer stopped at the limit
    // does not run any longer.
    exchange.reset();
    co_return out;
}

}  // namespace

// An answer of any status counts as success here, and one whose body broke off keeps its status
// with a null body. An error means that no head came at all.
asio::awaitable<std::expected<ServiceAnswer, ClientFailure>> post_to_account_service(
    AccountHttpClient client, std::string address, std::vector<std::string> headers,
    std::string body) {
    auto t = std::make_shared<Transfer>();
    t->address = std::move(address);
    t->body = std::move(body);
    CURL* easy = prepare_transfer(client, *t, headers, "https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // data() is not null even for an empty body, as the sign-out request sends; with a null
    // pointer libcurl would ask a read callback for the body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    // Given outright, so libcurl does not measure the body by looking for a zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    auto collected = co_await run_transfer(easy, t);
    if (!collected)
        co_return std::unexpected(std::move(collected).error());
    ServiceAnswer answer;
    answer.status = collected->status;
    answer.body = read_answer_body(collected->bytes, collected->complete);
    co_return answer;
}

// Hands the bytes on unparsed and, unlike the post, fails on a body that is not whole, since raw
// bytes would not show that something is missing.
asio::awaitable<std::expected<RawServiceAnswer, ClientFailure>> get_from_account_service(
    AccountHttpClient client, std::string address, std::vector<std::string> headers,
    bool plain_http) {
    auto t = std::make_shared<Transfer>();
    t->address = std::move(address);
    // The flag fixes the scheme both ways: with it an https address fails, without it an http
    // address does.
    CURL* easy = prepare_transfer(client, *t, headers, plain_http ? "http" : "https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // A bearer token in plain text goes to the address itself and never through a proxy.
    if (plain_http)
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    auto collected = co_await run_transfer(easy, t);
    if (!collected)
        co_return std::unexpected(std::move(collected).error());
    // Asked before the length, because a broken transfer is marked incomplete as well. What is
    // incomplete after this can only be too long.
    if (collected->broke_off)
        co_return std::unexpected(std::move(*collected->broke_off));
    if (!collected->complete)
        co_return std::unexpected(ClientFailure{"the answer is too long", true});
    co_return RawServiceAnswer{collected->status, std::move(collected->bytes)};
}

// A refused connection or a failed TLS handshake gives no_connection; a break after the request
// could go out gives service_failed.
CommandError account_network_error(const ClientFailure& failure) {
    return command_error_with_reason(
        ErrorCode::network,
        failure.connected ? ErrorReason::service_failed : ErrorReason::no_connection,
        failure.message);
}

// For "auth otp" and 500 the message reads "auth otp answered 500".
CommandError service_answered_error(std::string_view what, std::uint16_t status) {
    return command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                     std::string(what) + " answered " + std::to_string(status));
}

// The arguments are taken by value because a coroutine's references could dangle once it is
// suspended. The path may carry a query, as the refresh request's does. A refusal by the service
// comes back as an answer; the error side is for setup and network trouble.
asio::awaitable<AccountResult<ServiceAnswer>> account_request(shell::AppHandle app,
                                                              std::string path,
                                                              nlohmann::json body) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(internal_error("the account state is not set up"));
    auto client = NT_CO_TRY(build_account_http_client(state->service()));
    std::vector<std::string> headers{"apikey: " + state->service().publishable_key,
                                     "Content-Type: application/json"};
    std::string address = state->service().base_address + "/auth/v1/" + path;
    std::string text = account_body_text(body);
    auto answer = co_await post_to_account_service(std::move(client), std::move(address),
                                                   std::move(headers), std::move(text));
    if (!answer)
        co_return std::unexpected(account_network_error(answer.error()));
    co_return std::move(*answer);
}

asio::awaitable<AccountResult<void>> send_one_time_code(shell::AppHandle app, std::string email) {
    nlohmann::json body = nlohmann::json::object();
    // With false, an unknown address is refused instead of getting a new account, and the refusal
    // is reported below as no_account.
    body["create_user"] = false;
    body["email"] = std::move(email);
    std::string path = "otp";
    auto answer_or_error = co_await account_request(app, std::move(path), std::move(body));
    if (!answer_or_error)
        co_return std::unexpected(std::move(answer_or_error).error());
    auto answer = std::move(*answer_or_error);
    if (answer.status >= 200 && answer.status <= 299)
        co_return AccountResult<void>{};
    std::string refusal = text_member(answer.body, "error_code");
    // An empty text can mean that error_code is missing or that it is an empty string, and "code"
    // is read only in the first case. {"code":"user_not_found"} is thus understood, while
    // {"error_code":"","code":"user_not_found"} leaves the refusal empty. A numeric code counts as
    // no text.
    if (refusal.empty() && !(answer.body.is_object() && answer.body.contains("error_code") &&
                             answer.body["error_code"].is_string()))
        refusal = text_member(answer.body, "code");
    // Status 422 means no account whatever name came with it, and this test goes before the one
    // for too many messages.
    if (refusal == "otp_disabled" || refusal == "user_not_found" || refusal == "signup_disabled" ||
        answer.status == 422)
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::not_found, ErrorReason::no_account, "No account has this email address"));
    if (answer.status == 429 || refusal == "over_email_send_rate_limit")
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::network, ErrorReason::too_many_messages, "Too many codes asked for"));
    co_return std::unexpected(service_answered_error("auth otp", answer.status));
}

// Returns the address the code was sent to, so the caller need not look it up again.
asio::awaitable<AccountResult<std::string>> send_code_to_signed_in_email(shell::AppHandle app) {
    auto email_or_error = co_await signed_in_email(app);
    if (!email_or_error)
        co_return std::unexpected(std::move(email_or_error).error());
    auto email = std::move(*email_or_error);
    // Two things can go wrong: the lookup itself fails, or it works and finds nobody signed in.
    // The second has its own error.
    if (!email)
        co_return std::unexpected(not_signed_in());
    // Passed as a copy, because the address is still to be returned.
    auto done_3 = co_await send_one_time_code(app, *email);
    if (!done_3)
        co_return std::unexpected(std::move(done_3).error());
    co_return std::move(*email);
}

AccountResult<Session> read_verify_answer(const ServiceAnswer& answer, std::int64_t now) {
    // Has to come before the range below, which contains 429 and would call it a wrong code.
    if (answer.status == 429)
        return std::unexpected(command_error_with_reason(
            ErrorCode::network, ErrorReason::too_many_messages, "Too many codes tried"));
    if (answer.status >= 400 && answer.status <= 499)
        return std::unexpected(
            invalid_request_error_with_reason(ErrorReason::wrong_code, "The code did not work"));
    // For all other statuses the body decides: one without a full session, such as the null of a
    // failed 500, becomes a service error naming the status.
    auto session = parse_token_answer(answer.body, now);
    if (!session)
        return std::unexpected(service_answered_error("auth verify", answer.status));
    return std::move(*session);
}

asio::awaitable<AccountResult<std::string>> verify_code_of_signed_in_email(shell::AppHandle app,
                                                                           std::string code) {
    auto email_or_error = co_await signed_in_email(app);
    if (!email_or_error)
        co_return std::unexpected(std::move(email_or_error).error());
    auto email = std::move(*email_or_error);
    if (!email)
        co_return std::unexpected(not_signed_in());
    nlohmann::json body = build_verify_body(*email, code);
    std::string path = "verify";
    auto answer_or_error = co_await account_request(app, std::move(path), std::move(body));
    if (!answer_or_error)
        co_return std::unexpected(std::move(answer_or_error).error());
    auto answer = std::move(*answer_or_error);
    auto session = NT_CO_TRY(read_verify_answer(answer, account_now_seconds()));
    // Copied out before the session moves into the change below.
    std::string token = session.access_token;
    // Owns the session, since the change runs inside update_account_state and not here. It copies
    // it into the record, so running it again would give the same result.
    std::function<void(AccountRecord&)> change1 = [session = std::move(session)](AccountRecord& record) { record.session = session; };
    auto done_6 = co_await update_account_state(
        app, std::move(change1));
    // If the session could not be stored, the caller gets the error and not the token, although
    // the service has accepted the code.
    if (!done_6)
        co_return std::unexpected(std::move(done_6).error());
    co_return token;
}

std::string trim_typed_email(std::string_view email) {
    return std::string(trim_white_space(email));
}

nlohmann::json build_verify_body(std::string_view email, std::string_view code) {
    std::string digits;
    // Typed separators fall away: "123 456" and "123-456" both become "123456". A code without
    // digits 0 to 9 gives an empty token, which is sent all the same and left to the service to
    // refuse.
    for (const char c : code)
        if (c >= '0' && c <= '9')
            digits += c;
    nlohmann::json body = nlohmann::json::object();
    body["email"] = trim_typed_email(email);
    body["token"] = std::move(digits);
    body["type"] = "email";
    return body;
}

std::optional<Session> parse_token_answer(const nlohmann::json& body, std::int64_t now) {
    if (!body.is_object())
        return std::nullopt;
    Session session;
    // The absolute time wins; one that is missing, a fraction or out of range falls through to the
    // relative one. With now at 1,700,000,000 and expires_in 3600 the session ends at
    // 1,700,003,600. The saturating sum keeps a huge value at the limit instead of wrapping into
    // the past.
    if (const auto at = whole_number(body, "expires_at")) {
        session.expires_at = *at;
    } else if (const auto in = whole_number(body, "expires_in")) {
        session.expires_at = saturating_add(now, *in);
    } else {
        return std::nullopt;
    }
    auto access = string_member(body, "access_token");
    // Both tokens must be there as strings, as a session without a refresh token could not be
    // renewed.
    auto refresh = string_member(body, "refresh_token");
    if (!access || !refresh)
        return std::nullopt;
    auto email = string_member(body, "email");
    // A top-level email goes first; otherwise the one inside the user object is taken, and without
    // either there is no session.
    if (!email) {
        const auto user = body.find("user");
        if (user != body.end() && user->is_object())
            email = string_member(*user, "email");
    }
    if (!email)
        return std::nullopt;
    session.access_token = std::move(*access);
    session.refresh_token = std::move(*refresh);
    session.email = std::move(*email);
    return session;
}

// Reads the clock for the other overload, which takes the time as an argument and so gives a fixed
// result for a fixed input.
std::optional<Session> parse_token_answer(const nlohmann::json& body) {
    return parse_token_answer(body, account_now_seconds());
}

asio::awaitable<AccountResult<ServiceAnswer>> call_account_function(
    shell::AppHandle app, nlohmann::json body, std::optional<std::string> access_token) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(internal_error("the account state is not set up"));
    auto client = NT_CO_TRY(build_account_http_client(state->service()));
    std::vector<std::string> headers{"Content-Type: application/json"};
    // Without a token the header is left out altogether. No apikey header is sent on this path,
    // unlike in account_request.
    if (access_token)
        headers.push_back("Authorization: Bearer " + *access_token);
    std::string address = state->service().base_address + "/functions/v1/billing";
    std::string text = account_body_text(body);
    auto answer = co_await post_to_account_service(std::move(client), std::move(address),
                                                   std::move(headers), std::move(text));
    if (!answer)
        co_return std::unexpected(account_network_error(answer.error()));
    co_return std::move(*answer);
}

// The answer comes back unjudged, whatever its status; the caller has to check it before reading a
// session from it.
asio::awaitable<AccountResult<ServiceAnswer>> send_refresh_request(shell::AppHandle app,
                                                                   std::string refresh_token) {
    nlohmann::json body = nlohmann::json::object();
    body["refresh_token"] = std::move(refresh_token);
    std::string path = "token?grant_type=refresh_token";
    co_return co_await account_request(app, std::move(path), std::move(body));
}

// Returns nothing, so a missing state, a failed setup and a network error all end quietly, and the
// caller cannot tell whether the service heard of the sign-out.
asio::awaitable<void> send_sign_out_request(shell::AppHandle app, std::string access_token) {
    const auto state = account_state_of(app);
    if (!state)
        co_return;
    // Checked by hand, because there is no result through which an error could be passed up.
    auto client = build_account_http_client(state->service());
    if (!client)
        co_return;
    std::vector<std::string> headers{"apikey: " + state->service().publishable_key,
                                     "authorization: Bearer " + access_token};
    // The local scope ends this session alone; the user's sessions on other devices go on.
    std::string address = state->service().base_address + "/auth/v1/logout?scope=local";
    std::string none;
    auto answer = co_await post_to_account_service(std::move(*client), std::move(address),
                                                   std::move(headers), std::move(none));
    static_cast<void>(answer);
}

}  // namespace nt::account
