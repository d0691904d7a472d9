#include "updates/shell_records.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::updates {

namespace {

std::uint64_t cap_u32(std::uint64_t n) {
    return std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max());
}

void write_buttons(json::JsonWriter& w, const std::vector<WindowButton>& buttons) {
    w.begin_array();
    for (const auto b : buttons)
        w.string(window_button_name(b));
    w.end_array();
}

const json::RecordReader<TrayLabels>& tray_labels_reader() {
    static const json::RecordReader<TrayLabels> reader{
        "TrayLabels",
        {
            json::field("open", &TrayLabels::open),
            json::field("quit", &TrayLabels::quit),
            json::field("tooltip", &TrayLabels::tooltip),
        }};
    return reader;
}

template <typename E>
json::ReadResult<std::optional<E>> read_optional_choice(const json::ChoiceReader<E>& reader,
                                                        const nlohmann::json* value) {
    if (value == nullptr || value->is_null())
        return std::nullopt;
    auto r = NT_TRY(reader(*value));
    return std::optional<E>(r);
}

}  // namespace

std::string_view window_button_name(WindowButton button) {
    switch (button) {
        case WindowButton::minimize:
            return "minimize";
        case WindowButton::maximize:
            return "maximize";
        case WindowButton::close:
            return "close";
    }
    return "close";
}

std::string write_list_download_progress(const ListDownloadProgress& progress) {
    json::JsonWriter w;
    w.begin_object();
    w.key("ticket").unsigned_integer(progress.ticket);
    w.key("received").unsigned_integer(cap_u32(progress.received));
    w.key("total");
    if (progress.total)
        w.unsigned_integer(cap_u32(*progress.total));
    else
        w.null();
    w.end_object();
    return w.take();
}

std::string respond_desktop_info(const DesktopInfo& info) {
    json::JsonWriter w;
    w.begin_object();
    w.key("native_frame").boolean(info.native_frame);
    w.key("linux").boolean(info.is_linux);
    w.key("left");
    write_buttons(w, info.left);
    w.key("right");
    write_buttons(w, info.right);
    w.key("tray").boolean(info.tray);
    w.key("appimage").boolean(info.appimage);
    w.end_object();
    return w.take();
}

std::string respond_tray_labels(const TrayLabels& labels) {
    json::JsonWriter w;
    w.begin_object();
    w.key("open").string(labels.open);
    w.key("quit").string(labels.quit);
    w.key("tooltip").string(labels.tooltip);
    w.end_object();
    return w.take();
}

json::ReadResult<TrayLabels> read_tray_labels_argument(const nlohmann::json& value) {
    return tray_labels_reader()(value);
}

json::ReadResult<std::optional<records::FeedDestination>> read_feed_destination_argument(
    const nlohmann::json* value) {
    return read_optional_choice(records::feed_destination_reader(), value);
}

const json::ChoiceReader<Scope>& scope_reader() {
    static const json::ChoiceReader<Scope> reader{"Scope",
                                                  {
                                                      {"missing", Scope::missing},
                                                      {"all", Scope::all},
                                                  }};
    return reader;
}

json::ReadResult<std::optional<Scope>> read_scope_argument(const nlohmann::json* value) {
    return read_optional_choice(scope_reader(), value);
}

}  // namespace nt::updates
