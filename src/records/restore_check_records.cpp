#include "records/restore_check_records.hpp"

#include <nlohmann/json.hpp>

#include "core/overloaded.hpp"

namespace nt::records {

namespace {

const json::ChoiceReader<RestoreMode>& restore_mode_reader() {
    static const json::ChoiceReader<RestoreMode> reader{"RestoreMode",
                                                        {
                                                            {"merge", RestoreMode::merge},
                                                            {"replace", RestoreMode::replace},
                                                        }};
    return reader;
}

}  // namespace

std::string_view restore_item_name(RestoreItem item) {
    switch (item) {
        case RestoreItem::file:
            return "file";
        case RestoreItem::collection:
            return "collection";
        case RestoreItem::tag:
            return "tag";
        case RestoreItem::bookmark:
            return "bookmark";
    }
    return "file";
}

std::string_view restore_damage_name(RestoreDamage damage) {
    switch (damage) {
        case RestoreDamage::structure:
            return "structure";
        case RestoreDamage::bad_address:
            return "bad_address";
        case RestoreDamage::repeated_address:
            return "repeated_address";
        case RestoreDamage::repeated_uid:
            return "repeated_uid";
        case RestoreDamage::bad_date:
            return "bad_date";
        case RestoreDamage::unknown_collection:
            return "unknown_collection";
        case RestoreDamage::bad_source:
            return "bad_source";
        case RestoreDamage::missing_name:
            return "missing_name";
        case RestoreDamage::repeated_name:
            return "repeated_name";
        case RestoreDamage::unknown_parent:
            return "unknown_parent";
        case RestoreDamage::loop:
            return "loop";
    }
    return "structure";
}

void serialize_RestoreProblem(json::JsonWriter& w, const RestoreProblem& problem) {
    w.begin_object();
    std::visit(Overloaded{
                   [&](const RestoreProblem::NotJson&) { w.key("problem").string("not_json"); },
                   [&](const RestoreProblem::NotOurs&) { w.key("problem").string("not_ours"); },
                   [&](const RestoreProblem::Newer& p) {
                       w.key("problem").string("newer");
                       w.key("version").unsigned_integer(p.version);
                   },
                   [&](const RestoreProblem::Damaged& p) {
                       w.key("problem").string("damaged");
                       w.key("item").string(restore_item_name(p.item));
                       w.key("index").unsigned_integer(p.index);
                       w.key("damage").string(restore_damage_name(p.damage));
                       w.key("detail").string(p.detail);
                   },
               },
               problem.value);
    w.end_object();
}

void serialize_RestorePreview(json::JsonWriter& w, const RestorePreview& p) {
    w.begin_object();
    w.key("bookmarks").unsigned_integer(p.bookmarks);
    w.key("collections").unsigned_integer(p.collections);
    w.key("tags").unsigned_integer(p.tags);
    w.key("exported_at").string(p.exported_at);
    w.key("current").unsigned_integer(p.current);
    w.end_object();
}

void serialize_RestoreSummary(json::JsonWriter& w, const RestoreSummary& s) {
    w.begin_object();
    w.key("added").unsigned_integer(s.added);
    w.key("in_inbox").unsigned_integer(s.in_inbox);
    w.key("in_trash").unsigned_integer(s.in_trash);
    w.key("existing").unsigned_integer(s.existing);
    w.key("collections").begin_array();
    for (const auto& name : s.collections)
        w.string(name);
    w.end_array();
    w.key("tags").unsigned_integer(s.tags);
    w.key("backup").optional_string(s.backup);
    w.end_object();
}

std::string_view restore_mode_name(RestoreMode mode) {
    return restore_mode_reader().name_of(mode);
}

json::ReadResult<RestoreMode> read_RestoreMode(const nlohmann::json& value) {
    return restore_mode_reader()(value);
}

TextResult<RestoreMode> deserialize_restore_library_mode_arg(const json::CommandArgs& args) {
    return json::command_arg("restore_library", args, "mode", &read_RestoreMode);
}

}  // namespace nt::records
