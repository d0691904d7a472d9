#include "records/import_report_records.hpp"

#include "core/json_write.hpp"

namespace nt::records {

std::string_view skip_reason_name(SkipReason reason) {
    switch (reason) {
        case SkipReason::not_web:
            return "not_web";
        case SkipReason::invalid:
            return "invalid";
        case SkipReason::repeated:
            return "repeated";
    }
    return "invalid";
}

std::string respond_html_import_report(HtmlImportReport r) {
    json::JsonWriter w;
    w.begin_object();
    w.key("added").unsigned_integer(r.added);
    w.key("existing").unsigned_integer(r.existing);
    w.key("in_trash").unsigned_integer(r.in_trash);
    w.key("not_web").unsigned_integer(r.not_web);
    w.key("invalid").unsigned_integer(r.invalid);
    w.key("repeated").unsigned_integer(r.repeated);
    w.key("skipped").begin_array();
    for (const auto& s : r.skipped) {
        w.begin_object();
        w.key("address").string(s.address);
        w.key("reason").string(skip_reason_name(s.reason));
        w.end_object();
    }
    w.end_array();
    w.key("collections").begin_array();
    for (const auto& path : r.collections)
        w.string(path);
    w.end_array();
    w.key("tags").unsigned_integer(r.tags);
    w.end_object();
    return w.take();
}

}  // namespace nt::records
