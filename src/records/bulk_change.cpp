#include "records/bulk_change.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

using store::BulkAction;
using store::BulkChange;

// The fields of one action; the reader sets the action once they have been read.
json::TaggedChoice<BulkChange> action(std::string_view name, BulkAction kind,
                                      json::RecordReader<BulkChange> fields) {
    return {name,
            [kind,
             fields = std::move(fields)](const nlohmann::json& v) -> json::ReadResult<BulkChange> {
                auto change = fields(v);
                if (change)
                    change->action = kind;
                return change;
            }};
}

// In the order the unknown-action refusal lists the names.
const json::InternallyTaggedReader<BulkChange>& bulk_change_reader() {
    static const json::InternallyTaggedReader<BulkChange> reader{
        "BulkChange",
        "action",
        {
            // Optional rather than defaulted: the array form must hold it, null giving none.
            action("move", BulkAction::move,
                   {"variant BulkChange::Move",
                    {json::optional_field("collection_id", &BulkChange::collection_id)}}),
            action("tag", BulkAction::tag,
                   {"variant BulkChange::Tag", {json::field("name", &BulkChange::name)}}),
            action("favorite", BulkAction::favorite,
                   {"variant BulkChange::Favorite", {json::field("favorite", &BulkChange::flag)}}),
            action("trash", BulkAction::trash, {"variant BulkChange::Trash", {}}),
            action("restore", BulkAction::restore, {"variant BulkChange::Restore", {}}),
            action("reading", BulkAction::reading,
                   {"variant BulkChange::Reading", {json::field("reading", &BulkChange::flag)}}),
            action("read", BulkAction::read,
                   {"variant BulkChange::Read", {json::field("read", &BulkChange::flag)}}),
            action("finish", BulkAction::finish, {"variant BulkChange::Finish", {}}),
            action("new_collection", BulkAction::new_collection,
                   {"variant BulkChange::NewCollection", {json::field("name", &BulkChange::name)}}),
        }};
    return reader;
}

}  // namespace

json::ReadResult<BulkChange> deserialize_BulkChange_from_value(const nlohmann::json& value) {
    return bulk_change_reader()(value);
}

TextResult<BulkChange> deserialize_bulk_update_change_arg(const json::CommandArgs& args) {
    return json::command_arg("bulk_update", args, "change", &deserialize_BulkChange_from_value);
}

}  // namespace nt::records
