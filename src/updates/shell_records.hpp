#pragma once

// Pure records the desktop shell sends to the front end about its window and tray, the
// progress of a list download, and the small arguments the front end sends back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "records/feed_records.hpp"

namespace nt::updates {

struct ListDownloadProgress {
    std::uint32_t ticket = 0;
    // Written capped at the largest unsigned 32-bit value.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    friend bool operator==(const ListDownloadProgress&, const ListDownloadProgress&) = default;
};

enum class WindowButton : std::uint8_t { minimize, maximize, close };

std::string_view window_button_name(WindowButton button);

struct DesktopInfo {
    bool native_frame = false;
    bool is_linux = true;
    std::vector<WindowButton> left;
    std::vector<WindowButton> right;
    bool tray = false;
    bool appimage = false;
    friend bool operator==(const DesktopInfo&, const DesktopInfo&) = default;
};

struct TrayLabels {
    std::string open;
    std::string quit;
    std::string tooltip;
    friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

enum class Scope : std::uint8_t { missing, all };

std::string write_list_download_progress(const ListDownloadProgress& progress);
std::string respond_desktop_info(const DesktopInfo& info);
std::string respond_tray_labels(const TrayLabels& labels);

// The argument "labels": an object by key or an array of three texts by position.
json::ReadResult<TrayLabels> read_tray_labels_argument(const nlohmann::json& value);
// value is nullptr when the argument key is missing; that and null give none.
json::ReadResult<std::optional<records::FeedDestination>> read_feed_destination_argument(
    const nlohmann::json* value);
json::ReadResult<std::optional<Scope>> read_scope_argument(const nlohmann::json* value);
// The `scope` of start_preview_refresh: "missing" or "all".
const json::ChoiceReader<Scope>& scope_reader();

}  // namespace nt::updates
