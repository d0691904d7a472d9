#include "store/capture_summary.hpp"

#include "store/rfc3339.hpp"

namespace nt::store {

std::string_view capture_browser_name(CaptureBrowser browser) {
    switch (browser) {
        case CaptureBrowser::chrome:
            return "chrome";
        case CaptureBrowser::edge:
            return "edge";
        case CaptureBrowser::firefox:
            return "firefox";
        case CaptureBrowser::safari:
            return "safari";
    }
    return "chrome";
}

std::string_view capture_problem_name(CaptureProblemKind kind) {
    switch (kind) {
        case CaptureProblemKind::channel:
            return "channel";
        case CaptureProblemKind::registration:
            return "registration";
        case CaptureProblemKind::host_missing:
            return "host_missing";
    }
    return "channel";
}

std::string_view capture_state_name(CaptureState state) {
    switch (state) {
        case CaptureState::connected:
            return "connected";
        case CaptureState::lost:
            return "lost";
        case CaptureState::incompatible:
            return "incompatible";
        case CaptureState::failing:
            return "failing";
        case CaptureState::none:
            return "none";
    }
    return "none";
}

CaptureStatus summarize_capture_connections(const Connections& connections,
                                            const std::optional<CaptureProblem>& server_problem,
                                            std::chrono::system_clock::time_point now) {
    const Instant at = instant_of(now);
    CaptureStatus status;
    status.last_capture = connections.last_capture;

    std::optional<Instant> newest;
    bool any_recent = false;
    bool any_recent_incompatible = false;
    // The map is ordered like the enumeration: chrome, edge, firefox.
    for (const auto& [browser, contact] : connections.contacts) {
        if (browser == CaptureBrowser::safari)
            continue;
        BrowserStatus entry;
        entry.browser = browser;
        entry.last_seen = contact.last_seen;
        entry.extension_version = contact.extension_version;
        entry.extension_protocol = contact.protocol;
        entry.compatible = contact.protocol == k_capture_protocol;
        if (const auto seen = parse_rfc3339(contact.last_seen)) {
            // A time in the future (clocks of two machines) counts as recent.
            entry.recent = whole_seconds_between(at, *seen) < k_capture_recent_seconds;
            if (!newest || *seen > *newest)
                newest = *seen;
        }
        any_recent = any_recent || entry.recent;
        any_recent_incompatible = any_recent_incompatible || (entry.recent && !entry.compatible);
        status.browsers.push_back(std::move(entry));
    }

    if (server_problem) {
        status.state = CaptureState::failing;
        status.problem = server_problem->kind;
        status.detail = server_problem->detail;
    } else if (status.browsers.empty()) {
        status.state = CaptureState::none;
    } else if (any_recent_incompatible) {
        status.state = CaptureState::incompatible;
    } else if (any_recent) {
        status.state = CaptureState::connected;
    } else {
        status.state = CaptureState::lost;
        if (newest)
            status.days_silent = whole_seconds_between(at, *newest) / 86400;
    }
    return status;
}

}  // namespace nt::store
