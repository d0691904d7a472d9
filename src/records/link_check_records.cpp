#include "records/link_check_records.hpp"

#include "records/bookmark_records.hpp"

namespace nt::records {

void serialize_link_check_item(json::JsonWriter& w, const store::LinkCheckItem& item) {
    w.begin_object();
    w.key("bookmark");
    serialize_bookmark(w, item.bookmark);
    w.key("status").optional_integer(item.status);
    w.key("reason");
    if (item.reason)
        w.string(store::link_failure_reason_text(*item.reason));
    else
        w.null();
    w.key("target").optional_string(item.target);
    w.key("conflict").boolean(item.conflict);
    w.key("checked_at").string(item.checked_at);
    w.end_object();
}

std::string serialize_link_check_status(const store::LinkCheckStatus& s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("state").string(store::link_check_state_text(s.state));
    w.key("done").unsigned_integer(s.done);
    w.key("total").unsigned_integer(s.total);
    w.key("eta_seconds");
    if (s.eta_seconds)
        w.unsigned_integer(*s.eta_seconds);
    else
        w.null();
    w.key("finished_at").optional_string(s.finished_at);
    w.key("library").unsigned_integer(s.library);
    w.key("open").unsigned_integer(s.open);
    w.key("local").unsigned_integer(s.local);
    w.key("unchecked").unsigned_integer(s.unchecked);
    for (const auto& [name, list] : {std::pair{"gone", &s.gone}, std::pair{"moved", &s.moved},
                                     std::pair{"failed", &s.failed}}) {
        w.key(name).begin_array();
        for (const store::LinkCheckItem& item : *list)
            serialize_link_check_item(w, item);
        w.end_array();
    }
    w.end_object();
    return w.take();
}

}  // namespace nt::records
