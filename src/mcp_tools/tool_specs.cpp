/*
 * Holds the table of assistant tools, decides which of them a level may run, and builds the list
 * an assistant is shown. build_tool_list walks the table, drops the rows the level does not list,
 * and gets each input schema by going from tool name to record name to a table of fields, which
 * record_document turns into a JSON document. The field tables repeat by hand what the readers in
 * tool_args.cpp accept, so names and optional fields must change in both places together. The
 * tables are constant and each document is built anew, so calls share no changing state.
 */
#include "mcp_tools/tool_specs.hpp"

#include <span>

namespace nt::mcp_tools {

// The two flags closing each row are adds, then idempotent. The array size is fixed in the header:
// with fewer rows than that, the rest would be filled with nameless tools marked as not adding,
// and they would be listed too.
const std::array<ToolSpec, 8> TOOL_SPECS = {{
    {"search_bookmarks", "Search bookmarks",
     "Search the person's Noral Tac library by words in the title, address, description, notes "
     "or tags, optionally within a collection, a tag, Inbox, favorites or the Reading list (what "
     "the person means to read, unread first). An empty query lists the latest saved. Returns at "
     "most 50 bookmarks with their address, collection and tags; pass next_cursor back as cursor "
     "for more.",
     false, true},
    {"get_bookmark", "Get a bookmark",
     "One bookmark of the library by its id, with its description and the person's notes.", false,
     true},
    {"list_collections", "List collections",
     "The collections of the library, each followed by the ones inside it, with their ids, the id "
     "of the collection each sits in (parent_id, null at the top level) and how many bookmarks "
     "each holds itself. Use the id to search in a collection, which includes the collections "
     "inside it, or to move a bookmark into it.",
     false, true},
    {"list_tags", "List tags",
     "The tags of the library, most used first, with how many bookmarks have each.", false, true},
    {"add_bookmark", "Add a bookmark to Inbox",
     "Save a web address (http or https) to the person's Inbox, where they sort it later. An "
     "address already in the library is reported as existing and not added again.",
     true, true},
    {"tag_bookmark", "Tag a bookmark",
     "Add tags to a bookmark; the tags it has stay. The person can undo it with Ctrl Z in Noral "
     "Tac.",
     true, true},
    {"move_to_collection", "Move a bookmark to a collection",
     "Put a bookmark into an existing collection, given by the id list_collections returns (or "
     "by its name). The person can undo it with Ctrl Z in Noral Tac.",
     true, true},
    {"set_favorite", "Star or unstar a bookmark",
     "Mark a bookmark as a favorite, or take the mark off. The person can undo it with Ctrl Z in "
     "Noral Tac.",
     true, true},
}};

// The pointer leads into the constant table, so it stays valid and must not be freed. Callers have
// to test for nullptr before using the row.
const ToolSpec* find_tool_spec(std::string_view name) {
    for (const ToolSpec& spec : TOOL_SPECS)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

std::optional<Access> parse_access(std::string_view text) {
    return access_from_name(text);
}

// The gate for running a tool, separate from the listing in build_tool_list. At read, get_bookmark
// passes and tag_bookmark does not; at off even the reading tools are refused.
bool access_allows(Access level, const ToolSpec& spec) {
    switch (level) {
    case Access::off:
        return false;
    case Access::read:
        return !spec.adds;
    case Access::read_and_add:
        return true;
    }
    // Reached only by a value that is none of the three levels, such as a bad cast; it counts as
    // no access.
    return false;
}

// ---- Schema documents ------------------------------------------------------------------
//
// Built from the fields' kinds by the rules every document follows, so that a new field
// cannot come out with a schema shaped unlike its neighbours'.

namespace {

constexpr std::string_view k_meta_schema = "https://json-schema.org/draft/2020-12/schema";

// Each kind fixes both the JSON type and whether the field may be left out, so a field table needs
// no separate flag for that. A new kind needs a case in field_schema and, if it may be null, a
// place in is_optional.
enum class Kind : std::uint8_t {
    text,
    optional_text,
    int64,
    optional_int64,
    optional_uint32,
    flag,
    texts,
    filter,
};

// The views here and in RecordSchema own nothing; they point at literals and constant arrays that
// last as long as the program.
struct FieldSchema {
    std::string_view name;
    Kind kind;
    std::string_view description;
};

struct RecordSchema {
    std::string_view name;
    std::span<const FieldSchema> fields;
};

constexpr FieldSchema k_search_fields[] = {
    {"query", Kind::optional_text, "Words to find; empty for the latest saved."},
    {"collection_id", Kind::optional_int64, "Only in this collection: its id from list_collections."},
    {"collection", Kind::optional_text,
     "Only in this collection, by name, when no collection_id is given."},
    {"tag", Kind::optional_text, "Only bookmarks with this tag."},
    {"filter", Kind::filter, ""},
    {"limit", Kind::optional_uint32, "How many to return, 1\u201350; 20 when not given."},
    {"cursor", Kind::optional_text, "`next_cursor` of the previous answer, for the next page."},
};
constexpr FieldSchema k_id_fields[] = {
    {"id", Kind::int64, "The bookmark's id, as search_bookmarks returns it."},
};
constexpr FieldSchema k_add_fields[] = {
    {"url", Kind::text, "The address, http or https."},
    {"title", Kind::optional_text, "A title; the page's own title replaces an empty one."},
};
// As with limit, the 1 to 10 tags are stated in words only; field_schema sets no bounds on the
// number of items.
constexpr FieldSchema k_tag_fields[] = {
    {"id", Kind::int64, "The bookmark's id."},
    {"tags", Kind::texts, "Tags to add, 1\u201310."},
};
constexpr FieldSchema k_move_fields[] = {
    {"id", Kind::int64, "The bookmark's id."},
    {"collection_id", Kind::optional_int64, "The collection's id from list_collections."},
    {"collection", Kind::optional_text, "The collection's name, when no collection_id is given."},
};
constexpr FieldSchema k_favorite_fields[] = {
    {"id", Kind::int64, "The bookmark's id."},
    {"favorite", Kind::flag, "True to star it, false to take the star off."},
};

// Looked up by exact name, so these names must match the ones record_of_tool returns and the ones
// in ARGUMENT_RECORDS. NoArgs has an empty span of fields.
constexpr RecordSchema k_records[] = {
    {"SearchArgs", k_search_fields}, {"IdArgs", k_id_fields},     {"NoArgs", {}},
    {"AddArgs", k_add_fields},       {"TagArgs", k_tag_fields},   {"MoveArgs", k_move_fields},
    {"FavoriteArgs", k_favorite_fields},
};

struct FilterValue {
    std::string_view value;
    std::string_view description;
};
// The values must be the names filter_reader knows in tool_args.cpp, since an assistant sends them
// back as they stand here.
constexpr FilterValue k_filter_values[] = {
    {"all", "Every bookmark outside the trash."},
    {"inbox", "Only those waiting in Inbox to be sorted."},
    {"favorites", "Only the starred ones."},
    {"reading", "Only the Reading list: unread newest added first, then the read ones."},
};

// A plain enum could not describe its values one by one, so each value becomes its own oneOf
// branch with a const and a description.
nlohmann::json filter_schema() {
    nlohmann::json one_of = nlohmann::json::array();
    for (const FilterValue& v : k_filter_values)
        one_of.push_back({{"type", "string"}, {"const", v.value}, {"description", v.description}});
    return {{"oneOf", std::move(one_of)}, {"description", "Which bookmarks a search looks in."}};
}

bool is_optional(Kind kind) {
    return kind == Kind::optional_text || kind == Kind::optional_int64 ||
           kind == Kind::optional_uint32;
}

// Gives the schema of one property. For limit it yields type integer or null, format uint32,
// minimum 0, the description and a null default.
nlohmann::json field_schema(const FieldSchema& field) {
    nlohmann::json s = nlohmann::json::object();
    switch (field.kind) {
    case Kind::text:
        s["type"] = "string";
        break;
    case Kind::optional_text:
        s["type"] = nlohmann::json::array({"string", "null"});
        break;
    case Kind::int64:
        s["type"] = "integer";
        s["format"] = "int64";
        break;
    case Kind::optional_int64:
        s["type"] = nlohmann::json::array({"integer", "null"});
        s["format"] = "int64";
        break;
    case Kind::optional_uint32:
        s["type"] = nlohmann::json::array({"integer", "null"});
        s["format"] = "uint32";
        // Concerns numbers only, so null still fits the schema.
        s["minimum"] = 0;
        break;
    case Kind::flag:
        s["type"] = "boolean";
        break;
    case Kind::texts:
        s["type"] = "array";
        // The doubled braces make an object with one key; a single pair would make the array
        // ["type", "string"].
        s["items"] = {{"type", "string"}};
        break;
    case Kind::filter:
        // A bare reference: the definition carries the description.
        return {{"$ref", "#/$defs/Filter"}};
    }
    // Kind::filter has already returned, so the description in its own row is never written out.
    s["description"] = field.description;
    // Tells the assistant that null and a missing key mean the same, as they do to the readers of
    // these fields.
    if (is_optional(field.kind))
        s["default"] = nullptr;
    return s;
}

// Sections that would be empty are left out: NoArgs yields just type, additionalProperties, title
// and $schema, while MoveArgs has three properties and requires only id.
nlohmann::json record_document(const RecordSchema& record) {
    nlohmann::json doc = nlohmann::json::object();
    doc["type"] = "object";
    // Matches UnknownKeys::refuse in the readers, so the schema announces the refusal a misspelled
    // key will meet.
    doc["additionalProperties"] = false;
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    nlohmann::json defs = nlohmann::json::object();
    for (const FieldSchema& field : record.fields) {
        properties[std::string(field.name)] = field_schema(field);
        // The reference from field_schema resolves only if this document carries the definition. A
        // filter is also kept out of required, though is_optional is false for it: it may be
        // missing, but may not be null.
        if (field.kind == Kind::filter)
            defs["Filter"] = filter_schema();
        else if (!is_optional(field.kind))
            required.push_back(field.name);
    }
    if (!properties.empty())
        doc["properties"] = std::move(properties);
    if (!required.empty())
        doc["required"] = std::move(required);
    doc["title"] = record.name;
    doc["$schema"] = k_meta_schema;
    if (!defs.empty())
        doc["$defs"] = std::move(defs);
    return doc;
}

// list_collections and list_tags reach the fallback on purpose, as they take no arguments. A new
// tool with arguments needs a row here, or it would be published as taking none.
std::string_view record_of_tool(std::string_view tool_name) {
    static constexpr std::pair<std::string_view, std::string_view> k_tool_records[] = {
        {"search_bookmarks", "SearchArgs"}, {"get_bookmark", "IdArgs"},
        {"add_bookmark", "AddArgs"},        {"tag_bookmark", "TagArgs"},
        {"move_to_collection", "MoveArgs"}, {"set_favorite", "FavoriteArgs"},
    };
    for (const auto& [tool, record] : k_tool_records)
        if (tool == tool_name)
            return record;
    return "NoArgs";
}

}  // namespace

// A separate list from k_records: a name added to only one of them is either not announced here or
// has no schema.
const std::array<std::string_view, 7> ARGUMENT_RECORDS = {
    "SearchArgs", "IdArgs", "NoArgs", "AddArgs", "TagArgs", "MoveArgs", "FavoriteArgs",
};

std::optional<nlohmann::json> argument_record_schema(std::string_view record) {
    for (const RecordSchema& r : k_records)
        if (r.name == record)
            return record_document(r);
    return std::nullopt;
}

nlohmann::json tool_input_schema(std::string_view tool_name) {
    // Every tool name maps to one of the seven records, so the document is always there.
    return argument_record_schema(record_of_tool(tool_name)).value_or(nlohmann::json::object());
}

// ---- The tool list ---------------------------------------------------------------------

std::vector<Tool> build_tool_list(Access level) {
    std::vector<Tool> tools;
    tools.reserve(TOOL_SPECS.size());
    for (const ToolSpec& spec : TOOL_SPECS) {
        // At off this still lists the four reading tools, the same as at read; refusing to run
        // them is the work of access_allows.
        if (spec.adds && level != Access::read_and_add)
            continue;
        // The note goes into each tool's own description, so it is read along with whichever tool
        // is chosen. The reserve counts one extra byte for the space between the two texts.
        std::string description;
        description.reserve(spec.description.size() + 1 + DATA_NOTE.size());
        description.append(spec.description).append(" ").append(DATA_NOTE);
        tools.push_back(Tool{
            .name = std::string(spec.name),
            .title = std::string(spec.title),
            .description = std::move(description),
            .input_schema = tool_input_schema(spec.name),
            .read_only_hint = !spec.adds,
            .idempotent_hint = spec.idempotent,
        });
    }
    return tools;
}

// The writer emits keys in the order of these calls, so the order of the lines is the order of the
// output. The title is written twice, once for the tool and once inside annotations.
void serialize_Tool(const Tool& tool, json::JsonWriter& writer) {
    writer.begin_object();
    writer.key("name").string(tool.name);
    writer.key("title").string(tool.title);
    writer.key("description").string(tool.description);
    writer.key("inputSchema").value(tool.input_schema);
    writer.key("annotations").begin_object();
    writer.key("title").string(tool.title);
    writer.key("readOnlyHint").boolean(tool.read_only_hint);
    // Written although it is the same for each tool, because MCP takes a missing destructiveHint
    // as true; the same goes for openWorldHint below.
    writer.key("destructiveHint").boolean(false);
    writer.key("idempotentHint").boolean(tool.idempotent_hint);
    writer.key("openWorldHint").boolean(false);
    // Closes annotations; the next call closes the tool itself.
    writer.end_object();
    writer.end_object();
}

// Gives four elements at off and read, and eight at read_and_add.
std::string tool_list_json(Access level) {
    json::JsonWriter writer;
    writer.begin_array();
    for (const Tool& tool : build_tool_list(level))
        serialize_Tool(tool, writer);
    writer.end_array();
    return writer.take();
}

}  // namespace nt::mcp_tools
