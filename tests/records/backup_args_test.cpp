#include "records/backup_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nt::records {
namespace {

struct Case {
    const char* args;
    const char* outcome;  // "= <value>" or the whole invalid-args text
};

std::string show(const TextResult<BackupSource>& r) {
    if (!r)
        return r.error().message;
    if (const auto* listed = std::get_if<BackupSource::Listed>(&r->from))
        return "= listed " + listed->file_name;
    return "= picked";
}

TEST(RestoreBackupSourceArg, TaggedByFrom) {
    const std::string prefix = "invalid args `source` for command `restore_backup`: ";
    const Case cases[] = {
        {R"({"source":{"from":"listed","file_name":"noraltac.auto-1.db"}})",
         "= listed noraltac.auto-1.db"},
        {R"({"source":{"file_name":"a.db","from":"listed","x":1}})", "= listed a.db"},
        {R"({"source":{"from":"picked","file_name":"stray.db"}})", "= picked"},
        {R"({"source":{"from":{"picked":null}}})", "= picked"},
        {R"({"source":["listed","a.db"]})", "= listed a.db"},
        {R"({"source":["picked"]})", "= picked"},
        {R"({"source":{"from":"listed"}})", "missing field `file_name`"},
        {R"({"source":{"from":"listed","file_name":5}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"source":{"file_name":"a.db"}})", "missing field `from`"},
        {R"({"source":{"from":"latest"}})",
         "unknown variant `latest`, expected `listed` or `picked`"},
        {R"({"source":["listed"]})",
         "invalid length 0, expected struct variant BackupSource::listed with 1 element"},
        {R"({"source":["listed","a.db","b.db"]})",
         "invalid length 2, expected fewer elements in array"},
        {R"({"source":["picked","a.db"]})", "invalid length 1, expected fewer elements in array"},
        {R"({"source":[]})", "invalid length 0, expected internally tagged enum BackupSource"},
        {R"({"source":[1]})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"source":"picked"})",
         "invalid type: string \"picked\", expected internally tagged enum BackupSource"},
        {"{}", "command restore_backup missing required key source"},
    };
    for (const auto& c : cases) {
        const auto args = *json::parse_json(c.args);
        const std::string want = c.outcome[0] == '=' ? c.outcome : prefix + c.outcome;
        EXPECT_EQ(show(deserialize_restore_backup_source_arg(json::CommandArgs::of(args))), want)
            << c.args;
    }
}

TEST(RevealLibraryPlaceArg, ThreeNames) {
    const std::string prefix = "invalid args `place` for command `reveal_library_place`: ";
    const Case cases[] = {
        {R"({"place":"data"})", "= data"},
        {R"({"place":"backup"})", "= backup"},
        {R"({"place":{"backups":null}})", "= backups"},
        {R"({"place":"Data"})",
         "unknown variant `Data`, expected one of `data`, `backups`, `backup`"},
        {R"({"place":{"data":null,"backup":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"place":{}})", "invalid value: map, expected map with a single key"},
        {R"({"place":1})", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        const auto args = *json::parse_json(c.args);
        const auto r = deserialize_reveal_library_place_arg(json::CommandArgs::of(args));
        const std::string want = c.outcome[0] == '=' ? c.outcome : prefix + c.outcome;
        EXPECT_EQ(r ? "= " + std::string(place_name(*r)) : r.error().message, want) << c.args;
    }
}

}  // namespace
}  // namespace nt::records
