#include "records/capture_status_records.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

using store::CaptureBrowser;
using store::CaptureStatus;
using store::Connections;
using store::Contact;
using store::LastCapture;

namespace {

// The map of contacts keyed by browser name; an unknown name refuses the whole value.
json::ReadResult<std::map<CaptureBrowser, Contact>> read_browser_map(const nlohmann::json& v) {
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, "a map"));
    std::map<CaptureBrowser, Contact> out;
    for (const auto& [key, value] : v.items()) {
        auto browser = NT_TRY(browser_reader()(nlohmann::json(key)));
        auto contact = NT_TRY(contact_reader()(value));
        out.insert_or_assign(browser, std::move(contact));
    }
    return out;
}

void write_last_capture(json::JsonWriter& w, const std::optional<LastCapture>& last) {
    if (!last) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("at").string(last->at);
    w.key("browser").string(store::capture_browser_name(last->browser));
    w.end_object();
}

}  // namespace

std::string serialize_Connections(const Connections& c) {
    json::JsonWriter w;
    w.begin_object();
    // std::map keeps the browsers in their declared (sort) order.
    w.key("browsers").begin_object();
    for (const auto& [browser, contact] : c.contacts) {
        w.key(store::capture_browser_name(browser)).begin_object();
        w.key("last_seen").string(contact.last_seen);
        w.key("extension_version").optional_string(contact.extension_version);
        w.key("protocol").optional_integer(contact.protocol);
        w.end_object();
    }
    w.end_object();
    w.key("last_capture");
    write_last_capture(w, c.last_capture);
    w.end_object();
    return w.take();
}

std::string respond_capture_status(const CaptureStatus& s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("state").string(store::capture_state_name(s.state));
    w.key("browsers").begin_array();
    for (const auto& row : s.browsers) {
        w.begin_object();
        w.key("browser").string(store::capture_browser_name(row.browser));
        w.key("last_seen").string(row.last_seen);
        w.key("extension_version").optional_string(row.extension_version);
        w.key("extension_protocol").optional_integer(row.extension_protocol);
        w.key("compatible").boolean(row.compatible);
        w.key("recent").boolean(row.recent);
        w.end_object();
    }
    w.end_array();
    w.key("last_capture");
    write_last_capture(w, s.last_capture);
    w.key("days_silent").optional_integer(s.days_silent);
    w.key("problem");
    if (s.problem)
        w.string(store::capture_problem_name(*s.problem));
    else
        w.null();
    w.key("detail").optional_string(s.detail);
    w.key("protocol").unsigned_integer(s.protocol);
    w.key("system").string(s.system);
    w.end_object();
    return w.take();
}

const json::ChoiceReader<CaptureBrowser>& browser_reader() {
    static const json::ChoiceReader<CaptureBrowser> reader{
        "Browser",
        {
            {store::capture_browser_name(CaptureBrowser::chrome), CaptureBrowser::chrome},
            {store::capture_browser_name(CaptureBrowser::edge), CaptureBrowser::edge},
            {store::capture_browser_name(CaptureBrowser::firefox), CaptureBrowser::firefox},
            {store::capture_browser_name(CaptureBrowser::safari), CaptureBrowser::safari},
        }};
    return reader;
}

const json::RecordReader<Contact>& contact_reader() {
    static const json::RecordReader<Contact> reader{
        "Contact",
        {
            json::field("last_seen", &Contact::last_seen),
            json::optional_field("extension_version", &Contact::extension_version),
            json::optional_field("protocol", &Contact::protocol),
        }};
    return reader;
}

const json::RecordReader<LastCapture>& last_capture_reader() {
    static const json::RecordReader<LastCapture> reader{
        "LastCapture",
        {
            json::field("at", &LastCapture::at),
            json::field("browser", &LastCapture::browser, browser_reader()),
        }};
    return reader;
}

const json::RecordReader<Connections>& connections_reader() {
    static const json::RecordReader<Connections> reader{
        "Connections",
        {
            json::defaulted_field("browsers", &Connections::contacts, &read_browser_map),
            json::defaulted_field("last_capture", &Connections::last_capture,
                                  json::optional_of(last_capture_reader())),
        }};
    return reader;
}

json::ReadResult<Connections> read_Connections_text(std::string_view text) {
    return json::read_json_text(text, connections_reader());
}

Connections connections_from_setting(const std::optional<std::string>& stored) {
    if (!stored)
        return {};
    auto read = read_Connections_text(*stored);
    return read ? std::move(*read) : Connections{};
}

}  // namespace nt::records
