/*
 * Asks the sync service which computer is the main one and turns the answer into a SyncAccount or
 * an error for the caller. get_sync_account derives the HTTP address from the relay address, sends
 * the request with the session token, and passes status and body to read_sync_account_answer. A
 * 401 is tried once more before it counts as signed out. sync_account_json writes the result as a
 * JSON object.
 */
#include "sync_service/account_lookup.hpp"

#include "account/client.hpp"
#include "account/session.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "sync_service/files.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

namespace {

namespace asio = boost::asio;

constexpr std::string_view k_protocol_version = "2";

bool is_loopback_host(const url::Url& address) {
    const std::string_view host = address.host();
    if (address.host_kind() == url::HostKind::ipv4)
        return host.starts_with("127.");
    return host == "[::1]" || host == "localhost";
}

}  // namespace

std::string sync_account_json(const SyncAccount& a) {
    json::JsonWriter w;
    w.begin_object();
    w.key("main_name").optional_string(a.main_name);
    // An unset value is written as null, which keeps "not known" apart from a main computer known
    // to be offline (false).
    w.key("main_online");
    if (a.main_online)
        w.boolean(*a.main_online);
    else
        w.null();
    w.key("main_last_seen");
    if (a.main_last_seen)
        w.unsigned_integer(*a.main_last_seen);
    else
        w.null();
    w.end_object();
    return w.take();
}

std::optional<AccountAddress> sync_account_url(std::string_view relay_address) {
    auto parsed = url::parse_url(trim_white_space(relay_address));
    if (!parsed || !parsed->has_host())
        return std::nullopt;
    AccountAddress out;
    if (parsed->scheme() == "ws") {
        if (!is_loopback_host(*parsed))
            return std::nullopt;
        out.plain_http = true;
        out.url = "http://";
    } else if (parsed->scheme() == "wss") {
        out.url = "https://";
    } else {
        return std::nullopt;
    }
    // User information in the relay address is carried over. The colon is written only with a
    // password, so a name alone gives "name@".
    if (!parsed->username().empty() || !parsed->password().empty()) {
        out.url += parsed->username();
        if (!parsed->password().empty()) {
            out.url += ':';
            out.url += parsed->password();
        }
        out.url += '@';
    }
    out.url += parsed->host();
    // Without an explicit port none is written. The target stays the same, because ws and http
    // share the default port 80, and wss and https share 443.
    if (const auto port = parsed->port())
        out.url += ":" + std::to_string(*port);
    std::string_view path = parsed->path();
    // Slashes at the end go first, or "/base/v1/sync/" would miss the suffix test below. That path
    // leaves the prefix "/base" and gives "/base/v1/account"; a path such as "/other" has no such
    // suffix, is dropped whole and gives "/v1/account".
    while (path.ends_with('/'))
        path.remove_suffix(1);
    constexpr std::string_view sync_path = "/v1/sync";
    const std::string_view prefix =
        path.ends_with(sync_path) ? path.substr(0, path.size() - sync_path.size()) : std::string_view();
    out.url += prefix;
    out.url += "/v1/account";
    return out;
}

std::expected<SyncAccount, CommandError> read_sync_account_answer(std::uint16_t status,
                                                                  std::string_view body,
                                                                  const sync::DeviceId& own_id) {
    switch (status) {
        case 200: {
            auto answer = parse_json_AccountAnswer(body);
            if (!answer)
                return std::unexpected(command_error_with_reason(
                    ErrorCode::network, ErrorReason::service_failed,
                    "The sync service answered " + answer.error().message));
            // No hub, or a hub that is this very device, gives an empty SyncAccount: a success
            // with no other main computer to name, not an error.
            if (!answer->hub || answer->hub->id == own_id)
                return SyncAccount{};
            return SyncAccount{answer->hub->name, answer->hub->online, answer->hub->last_seen};
        }
        case 401:
            return std::unexpected(invalid_request_error_with_reason(
                ErrorReason::signed_out, "The sync service refused the sign-in"));
        case 426:
            return std::unexpected(invalid_request_error_with_reason(
                ErrorReason::update_needed, "The sync service needs a newer Noral Tac"));
        case 429:
            return std::unexpected(command_error_with_reason(
                ErrorCode::network, ErrorReason::too_many_messages, "The sync service asks to wait"));
        default:
            return std::unexpected(command_error_with_reason(
                ErrorCode::network, ErrorReason::service_failed,
                "The sync service answered " + std::to_string(status)));
    }
}

asio::awaitable<std::expected<SyncAccount, CommandError>> get_sync_account(shell::AppHandle app) {
    auto state = sync_state_of(app);
    const std::string_view relay = state ? state->relay_address() : std::string_view();
    if (relay.empty())
        co_return std::unexpected(invalid_request_error("This build has no sync service"));
    const auto address = sync_account_url(relay);
    if (!address)
        co_return std::unexpected(internal_error("The sync service's address is not ws:// or wss://"));
    // Runs at most twice. Only a 401 in the first round leads to a second; a 401 in that one
    // reaches read_sync_account_answer and becomes the signed_out error. The client is built anew
    // each round because the request takes it over by move.
    for (int attempt = 0;; ++attempt) {
        auto client = account::build_account_http_client(app);
        if (!client)
            co_return std::unexpected(std::move(client).error());
        // The flag is false in the first round and true in the repeat after a 401. The result has
        // two layers: an error, or a success that may still hold no session, which means nobody is
        // signed in.
        auto session = co_await account::sync_account_session(app, attempt > 0);
        if (!session)
            co_return std::unexpected(std::move(session).error());
        if (!*session)
            co_return std::unexpected(
                invalid_request_error_with_reason(ErrorReason::signed_out, "Not signed in"));
        std::vector<std::string> headers{"Authorization: Bearer " + **session,
                                         "X-Noral-Proto: " + std::string(k_protocol_version)};
        auto answer = co_await account::get_from_account_service(
            std::move(*client), address->url, std::move(headers), address->plain_http);
        if (!answer)
            co_return std::unexpected(account::account_network_error(answer.error()));
        if (answer->status == 401 && attempt == 0)
            continue;
        const DeviceIdentity identity = peek_device_identity(*state);
        co_return read_sync_account_answer(answer->status, answer->body, identity.device_id);
    }
}

}  // namespace nt::sync_service
