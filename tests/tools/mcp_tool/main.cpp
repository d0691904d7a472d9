// The assistant tools' schema documents and argument readers, for scripted checks:
//   nt-mcp-tool schemas   one line per argument record: its name, a tab, its document
//   nt-mcp-tool read      for each input line {"tool", "arguments"}: "ok" or "refused <text>"

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_specs.hpp"

namespace {

using namespace nt::mcp_tools;

template <typename T>
std::string outcome(const nt::json::ReadResult<T>& r) {
    return r ? std::string("ok") : "refused " + r.error().message;
}

std::string read_arguments(const std::string& tool, const nlohmann::json& given) {
    const nlohmann::json arguments = given.is_null() ? nlohmann::json::object() : given;
    if (tool == "search_bookmarks") return outcome(deserialize_SearchArgs_from_value(arguments));
    if (tool == "get_bookmark") return outcome(deserialize_IdArgs_from_value(arguments));
    if (tool == "add_bookmark") return outcome(deserialize_AddArgs_from_value(arguments));
    if (tool == "tag_bookmark") return outcome(deserialize_TagArgs_from_value(arguments));
    if (tool == "move_to_collection") return outcome(deserialize_MoveArgs_from_value(arguments));
    if (tool == "set_favorite") return outcome(deserialize_FavoriteArgs_from_value(arguments));
    return outcome(deserialize_NoArgs_from_value(arguments));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "schemas") {
        for (std::string_view record : ARGUMENT_RECORDS)
            std::cout << record << '\t'
                      << nt::json::write_json_value_compact(*argument_record_schema(record)) << '\n';
        return 0;
    }
    if (mode == "read") {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto request = nlohmann::json::parse(line);
            std::cout << read_arguments(request.at("tool"), request.value("arguments", nlohmann::json()))
                      << '\n';
        }
        return 0;
    }
    std::cerr << "usage: nt-mcp-tool schemas|read\n";
    return 2;
}
