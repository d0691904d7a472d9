#include "sync_service/report.hpp"

#include <algorithm>
#include <limits>
#include <array>

#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service/status.hpp"

namespace nt::sync_service {

namespace {

std::string phase_debug(const SyncPhase& p) {
    switch (p.state) {
        case SyncPhase::State::Off: return "Off";
        case SyncPhase::State::Unavailable:
            return "Unavailable { reason: " + std::string(unavailable_reason_name(p.unavailable)) + " }";
        case SyncPhase::State::Connecting: return "Connecting";
        case SyncPhase::State::Pending: return "Pending";
        case SyncPhase::State::Online: return "Online";
        case SyncPhase::State::Syncing:
            return "Syncing { done: " + std::to_string(p.done) + ", total: " + std::to_string(p.total) +
                   " }";
        case SyncPhase::State::Paused:
            return "Paused { reason: " + std::string(sync_pause_reason_name(p.paused)) + " }";
    }
    return "Off";
}

std::string short_of_text(std::string_view text) {
    auto id = sync::parse_replica_id(text);
    return id ? short_device_id(*id) : "?";
}

std::string flag(bool value) { return value ? "true" : "false"; }

template <typename T>
std::string role_debug(const std::optional<T>& progress) {
    if (!progress)
        return "None";
    return "Some(" + std::string(pairing_role_name(progress->role)) + ")";
}

std::string runs_text(const std::optional<std::string>& platform, const std::optional<std::string>& app) {
    if (!platform && !app)
        return "runs: not known yet";
    const auto shown_platform = [&]() -> std::string {
        if (!platform)
            return "?";
        return restricted_peer_platform(*platform);
    };
    const auto shown_app = [&]() -> std::string {
        if (!app)
            return "?";
        return app->empty() ? "other" : restricted_app_text(*app);
    };
    return "runs " + shown_platform() + " " + shown_app();
}

std::string last_seen_text(std::optional<std::uint64_t> millis) {
    if (!millis || *millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "-";
    const auto at = time_from_unix_millis(static_cast<std::int64_t>(*millis));
    return at ? format_log_time(*at) : "-";
}

std::string_view registration_lower(RegistrationStatus s) {
    switch (s) {
        case RegistrationStatus::Unregistered: return "unregistered";
        case RegistrationStatus::Pending: return "pending";
        case RegistrationStatus::Active: return "active";
        case RegistrationStatus::Revoked: return "revoked";
    }
    return "unregistered";
}

}  // namespace

std::string relay_host_for_report(std::string_view relay_address) {
    const std::string_view trimmed = trim_white_space(relay_address);
    if (trimmed.empty())
        return "none";
    auto parsed = url::parse_url(trimmed);
    if (!parsed || !parsed->has_host() || parsed->host().empty())
        return "none";
    std::string out(parsed->host());
    if (const auto port = parsed->port())
        out += ":" + std::to_string(*port);
    return out;
}

std::string describe_key_file(SyncState& state, const std::optional<std::string>& client_account) {
    auto text = read_text_if_present(state.key_path);
    if (!text) {
        if (text.error() == std::errc::illegal_byte_sequence)
            return "file there, doesn't read";
        return "file there, can't be read now";
    }
    if (!*text)
        return "no file";
    auto stored = parse_json_StoredKey(**text);
    if (!stored)
        return "file there, doesn't read";
    OpenedStoredKey opened;
    open_stored_key(stored->key, *state.protection, opened);
    if (opened.outcome == OpenedStoredKey::Outcome::unavailable)
        return "file there, can't be read now";
    if (opened.outcome != OpenedStoredKey::Outcome::key)
        return "file there, doesn't read";
    std::string out = "file of epoch " + std::to_string(stored->epoch) + ", ";
    if (!client_account)
        out += "account not known (sync not running)";
    else if (!stored->account || *stored->account == *client_account)
        out += "of the signed-in account";
    else
        out += "of another account";
    return out;
}

std::string build_sync_report(const shell::AppHandle& app) {
    auto state = sync_state_of(app);
    if (!state)
        return "Noral Tac sync report";
    const SyncStatus status = build_sync_status(*state, app);
    std::optional<std::string> client_account;
    {
        std::lock_guard hold(state->client_mutex);
        if (state->client && state->client->handle)
            client_account = state->client->handle->account_id;
    }
    const std::string version = state->options.app_version;
    const bool enabled = state->sync_enabled();
    const std::string key_state = describe_key_file(*state, client_account);
    const std::array<std::filesystem::path, 2> watched{state->identity_path, state->key_path};
    const auto set_aside = list_set_aside_files(watched);
    const auto log_lines = sync_log_tail(*state->sync_log, 200);

    std::vector<std::string> lines;
    lines.push_back("Noral Tac sync report");
    lines.push_back("app: " + version + " on " + std::string(k_sync_platform));
    lines.push_back("relay: " + relay_host_for_report(state->relay_address()));
    lines.push_back(std::string("service: ") + (status.available ? "yes" : "no"));
    lines.push_back("enabled: " + flag(enabled));
    lines.push_back("phase: " + phase_debug(status.phase));

    std::lock_guard hold(state->live_mutex);
    const auto& live = state->live;
    const auto& facts = live.session;
    lines.push_back("stop: " + (live.stop_reason ? std::string(stop_reason_name(*live.stop_reason))
                                                  : std::string("none")));
    lines.push_back("error: " + (status.error ? "Some(" + std::string(sync_error_code_name(*status.error)) + ")"
                                             : std::string("None")));
    if (facts.last_close) {
        const std::string close =
            (facts.last_close->code ? std::to_string(*facts.last_close->code) : std::string("none")) +
            " " + facts.last_close->reason;
        lines.push_back("last close: " + std::string(trim_white_space(close)));
    } else {
        lines.push_back("last close: none");
    }
    lines.push_back("rejoining: " + flag(live.rejoining));
    lines.push_back("seq: " + std::to_string(status.seq));
    lines.push_back("this device: " + short_of_text(status.device.id) + " (" +
                    std::string(registration_status_name(status.device.status)) + ")");
    lines.push_back("hub: " + (status.hub ? short_of_text(*status.hub) : std::string("none")) +
                    " (this device: " + flag(status.is_hub) + ")");
    lines.push_back("key: epoch " + (facts.key_epoch ? std::to_string(*facts.key_epoch) : std::string("none")) +
                    ", " + key_state);
    lines.push_back("last sync: " + (status.last_sync_at ? format_log_time(*status.last_sync_at)
                                                         : std::string("never")));
    lines.push_back("pairing: " + role_debug(status.pairing));
    lines.push_back("hub change: " + role_debug(status.hub_change));
    lines.push_back("notices: " + std::to_string(status.notices.size()));
    if (!set_aside.empty()) {
        lines.push_back("set aside (did not read):");
        for (const auto& file : set_aside)
            lines.push_back("  " + file.name + " " +
                            (file.modified ? format_log_time(*file.modified) : std::string("time unknown")));
    }
    lines.push_back("devices: " + std::to_string(facts.roster.size()) + " (removed ones too)");
    for (const auto& record : facts.roster) {
        const DeviceEntry entry = build_device_entry(record, live);
        const bool mine = entry.id == status.device.id;
        std::string tags(registration_lower(entry.status));
        if (mine)
            tags += ", this device";
        if (entry.is_hub)
            tags += ", hub";
        tags += entry.online ? ", online" : ", offline";
        const std::string runs = mine ? runs_text(status.device.platform, status.device.app)
                                      : runs_text(entry.platform, entry.app);
        lines.push_back("  " + short_device_id(record.id) + " - " + tags + ", " + runs +
                        ", last seen " + last_seen_text(entry.last_seen));
    }
    lines.push_back("log (last " + std::to_string(log_lines.size()) + " lines):");
    for (const auto& line : log_lines)
        lines.push_back("  " + line);

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace nt::sync_service
