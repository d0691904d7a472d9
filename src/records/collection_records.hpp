#pragma once

// JSON forms of collections: the records the library commands answer, the conversion of
// collection edit errors into command errors, and the argument records that name
// collections or starter links.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "store/collections.hpp"
#include "store/starter_library.hpp"

namespace nt::records {

// {"id","name","color","icon","count","created_at"[,"position"],"parent_id"}: "position"
// is left out when the collection has no position key.
void serialize_Collection(const store::Collection& collection, json::JsonWriter& writer);
void serialize_Collection_list(std::span<const store::Collection> collections,
                               json::JsonWriter& writer);
// The compact text of one collection (the answer of create_collection).
std::string respond_create_collection(const store::Collection& collection);
// The compact text of the list (the answer of get_collections and
// create_starter_collections).
std::string respond_collection_list(std::span<const store::Collection> collections);
// {"collections":[...],"links":[...]}; each link is the compact text of its bookmark record.
std::string respond_starter_library(std::span<const store::Collection> collections,
                                    std::span<const std::string> link_records);

std::string fmt_collection_error(const store::CollectionError& error);
// The error payload: database errors by the database rules, the others by their kind.
CommandError collection_error_to_command_error(const store::CollectionError& error);

// {"action":"keep"|"clear"|"set","id":n}, or ["set", n].
json::ReadResult<store::CollectionPatch> deserialize_CollectionPatch_from_value(
    const nlohmann::json& value);

// {"url","title","description"}, or [url, title, description]; all required, none null.
json::ReadResult<store::StarterLink> deserialize_StarterLink_from_value(
    const nlohmann::json& value);
// The argument `links` of create_starter_library.
TextResult<std::vector<store::StarterLink>> deserialize_StarterLink_list_arg(
    const json::CommandArgs& args);

// The fields (already quoted by the exporter) joined with the separator, then "\r\n".
std::string join_csv_row(char32_t separator, std::vector<std::string> fields);

}  // namespace nt::records
