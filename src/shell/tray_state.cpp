#include "shell/tray_state.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace nt::shell {

TrayLabels default_tray_labels() {
    return {"Open Noral Tac", "Quit", "Noral Tac \u2014 your link library"};
}

json::ReadResult<TrayLabels> read_tray_labels(const nlohmann::json& value) {
    static const json::RecordReader<TrayLabels> reader{
        "TrayLabels",
        {
            json::field("open", &TrayLabels::open),
            json::field("quit", &TrayLabels::quit),
            json::field("tooltip", &TrayLabels::tooltip),
        }};
    return reader(value);
}

void write_json(json::JsonWriter& w, const TrayLabels& labels) {
    w.begin_object();
    w.key("open").string(labels.open);
    w.key("quit").string(labels.quit);
    w.key("tooltip").string(labels.tooltip);
    w.end_object();
}

}  // namespace nt::shell
