#pragma once

// The texts of the tray menu and tooltip, which the front end translates and sends down.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/lock.hpp"

namespace nt::json {
class JsonWriter;
}

namespace nt::shell {

struct TrayLabels {
    std::string open;
    std::string quit;
    std::string tooltip;
    friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

// The texts shown until the front end sends its own.
TrayLabels default_tray_labels();

// An object {open, quit, tooltip} or an array of the three texts in that order.
json::ReadResult<TrayLabels> read_tray_labels(const nlohmann::json& value);
void write_json(json::JsonWriter& w, const TrayLabels& labels);

// Registered once the tray is built: the labels the tray shows now.
struct TrayState {
    PoisonableMutex<TrayLabels> labels{default_tray_labels()};
};

}  // namespace nt::shell
