#include "records/backup_folder_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/time.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;

struct Case {
    const char* text;
    const char* outcome;  // "= <summary>" or the refusal text
};

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts)
        out += "[" + t + "]";
    return out;
}

TEST(RemovedReaders, ObjectAndArrayForms) {
    auto removed = [](const nlohmann::json& v) {
        auto r = read_Removed(v);
        return r ? "= " + r->folder.native() + " " + joined(r->written) : r.error().message;
    };
    auto bucket = [](const nlohmann::json& v) {
        auto r = read_RemovedBucket(v);
        return r ? "= " + r->place + " " + joined(r->written) : r.error().message;
    };
    struct ReaderCase {
        std::string (*read)(const nlohmann::json&);
        Case c;
    };
    const ReaderCase cases[] = {
        {removed, {R"({"written": [], "folder": "D:\\Backups"})", "= D:\\Backups "}},
        {removed, {R"(["D:\\Backups", []])", "= D:\\Backups "}},
        {removed,
         {R"({"folder":"/srv/b","written":["a.db","b.db"],"x":1})", "= /srv/b [a.db][b.db]"}},
        {removed,
         {R"(["D:\\Backups"])", "invalid length 1, expected struct Removed with 2 elements"}},
        {removed, {"[]", "invalid length 0, expected struct Removed with 2 elements"}},
        {removed, {R"(["f",[],1])", "invalid length 3, expected fewer elements in array"}},
        {removed,
         {R"({"folder": "D:\\Backups", "written": null})",
          "invalid type: null, expected a sequence"}},
        {removed,
         {R"({"folder": 5, "written": []})", "invalid type: integer `5`, expected path string"}},
        {removed,
         {R"({"folder": null, "written": []})", "invalid type: null, expected path string"}},
        {removed, {R"({"written": []})", "missing field `folder`"}},
        {removed,
         {R"({"folder": "f", "written": [1]})", "invalid type: integer `1`, expected a string"}},
        {removed, {R"("f")", "invalid type: string \"f\", expected struct Removed"}},
        {bucket,
         {R"({"place": 5, "written": []})", "invalid type: integer `5`, expected a string"}},
        {bucket, {R"({"place": "s3.example.net/b"})", "missing field `written`"}},
        {bucket, {R"(["s3.example.net/b", ["k"]])", "= s3.example.net/b [k]"}},
        {bucket, {R"(["p"])", "invalid length 1, expected struct RemovedBucket with 2 elements"}},
        {bucket, {"7", "invalid type: integer `7`, expected struct RemovedBucket"}},
    };
    for (const auto& rc : cases)
        EXPECT_EQ(rc.read(*json::parse_json(rc.c.text)), rc.c.outcome) << rc.c.text;
    EXPECT_EQ(json::read_json_text(R"({"folder":"a","folder":"a","written":[]})", &read_Removed)
                  .error()
                  .message,
              "duplicate field `folder`");
}

std::string show(const json::ReadResult<Single>& r) {
    if (!r)
        return r.error().message;
    return "= " + (r->folder ? r->folder->native() : std::string("-")) + " " +
           (r->last_copy ? format_datetime_utc(*r->last_copy) : std::string("-")) + " " +
           (r->failed ? "failed" : "ok") + " " + joined(r->written);
}

TEST(SingleReader, EveryFieldDefaulted) {
    const Case cases[] = {
        {"{}", "= - - ok "},
        {"[]", "= - - ok "},
        {"[null, null, true]", "= - - failed "},
        {R"({"folder":"/srv/b","last_copy":"2025-03-01T09:15:30+01:00","failed":false,)"
         R"("written":["a"]})",
         "= /srv/b 2025-03-01T08:15:30Z ok [a]"},
        {R"(["/srv/b", "2025-03-01T08:15:30.5Z", false, ["a"]])",
         "= /srv/b 2025-03-01T08:15:30.500Z ok [a]"},
        {R"({"folder":null,"last_copy":null})", "= - - ok "},
        {R"({"failed": null})", "invalid type: null, expected a boolean"},
        {R"({"written": null})", "invalid type: null, expected a sequence"},
        {R"({"folder": 1})", "invalid type: integer `1`, expected path string"},
        {R"({"last_copy": "2025-03-01"})",
         "invalid value: string \"2025-03-01\", expected an RFC 3339 date-time string"},
        {R"([null, null, false, [], 1])", "invalid length 5, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct Single"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(read_Single(*json::parse_json(c.text))), c.outcome) << c.text;
}

TEST(FolderStateValues, KeysInByteOrder) {
    EXPECT_EQ(json::write_json_value_compact(Removed_to_value({"/srv/b", {}}).value()),
              R"({"folder":"/srv/b","written":[]})");
    EXPECT_EQ(json::write_json_value_compact(RemovedBucket_to_value({"s3/b", {"k"}})),
              R"({"place":"s3/b","written":["k"]})");
    EXPECT_EQ(json::write_json_value_compact(Single_to_value({}).value()),
              R"({"failed":false,"folder":null,"last_copy":null,"written":[]})");
    const FolderEntry entry{"place-1", "/srv/b", sys_days{2025y / 3 / 1} + 123456us, true, {"a"}};
    EXPECT_EQ(json::write_json_value_compact(FolderEntry_to_value(entry).value()),
              R"({"failed":true,"folder":"/srv/b","id":"place-1",)"
              R"("last_copy":"2025-03-01T00:00:00.123456Z","written":["a"]})");

    // A path that is no Unicode text cannot be written without changing the folder.
    const std::filesystem::path bad = "/srv/b\xFF";
    EXPECT_EQ(Removed_to_value({bad, {}}).error().message,
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(Single_to_value({bad, {}, false, {}}).error().message,
              "path contains invalid UTF-8 characters");
    BackupFolderState state;
    state.destinations.push_back(FolderEntry{"p", bad, {}, false, {}});
    EXPECT_EQ(BackupFolderState_to_value(state).error().message,
              "path contains invalid UTF-8 characters");
}

TEST(FolderStateDocument, LeftOutKeysAndReadBack) {
    BackupFolderState empty;
    EXPECT_EQ(json::write_json_value_compact(BackupFolderState_to_value(empty).value()),
              R"({"destinations":[],"removed":[]})");

    BackupFolderState state;
    state.computer = "desk-7f3a";
    state.destinations.push_back(FolderEntry{"place-1", "/srv/b", {}, false, {}});
    BucketEntry bucket;
    bucket.id = "place-2";
    bucket.bucket = {"https://s3.example.net", "eu", "b", "", false, "AK", false};
    bucket.computer = "c";
    state.destinations.push_back(bucket);
    state.removed.push_back({"/old", {"x.db"}});
    state.removed_buckets.push_back({"s3.example.net/b", {}});
    const auto value = BackupFolderState_to_value(state).value();
    EXPECT_EQ(json::write_json_value_compact(value).substr(0, 60),
              R"({"computer":"desk-7f3a","destinations":[{"failed":false,"fol)");
    EXPECT_EQ(json::write_json_value_compact(value["removed_buckets"]),
              R"([{"place":"s3.example.net/b","written":[]}])");

    // Every destination reads back as what it was written from.
    ASSERT_EQ(value["destinations"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(read_destination_entry(value["destinations"][i]).value(), state.destinations[i]);
    EXPECT_EQ(read_Removed(value["removed"][0]).value(), state.removed[0]);
}

TEST(DestinationReader, BucketFirstThenFolder) {
    struct DestCase {
        const char* text;
        const char* outcome;  // "= folder", "= bucket" or the refusal
    };
    const DestCase cases[] = {
        {R"({"id":"p","folder":"/srv/b"})", "= folder"},
        {R"(["p","/srv/b",null])", "= folder"},
        {R"(["p","/srv/b","2025-03-01T00:00:00Z",true,["a"]])", "= folder"},
        {R"({"id":"p","kind":"bucket","computer":"c","bucket":["e","r","b","",true,"k",false]})",
         "= bucket"},
        {R"({"id":"p","folder":"/srv/b","failed":"true"})",
         "data did not match any variant of untagged enum Destination"},
        {R"(["p","/srv/b"])", "data did not match any variant of untagged enum Destination"},
        {R"(["p","/srv/b",null,false,[],1])",
         "data did not match any variant of untagged enum Destination"},
        // A bucket whose key does not decode is not loaded as a folder either.
        {R"({"id":"p","kind":"bucket","computer":"c","public_key":"x",)"
         R"("bucket":["e","r","b","",true,"k",false]})",
         "data did not match any variant of untagged enum Destination"},
    };
    for (const auto& c : cases) {
        const auto r = read_destination_entry(*json::parse_json(c.text));
        const std::string shown =
            !r ? r.error().message
               : (std::holds_alternative<FolderEntry>(*r) ? "= folder" : "= bucket");
        EXPECT_EQ(shown, c.outcome) << c.text;
    }
    const auto folder = read_FolderEntry(*json::parse_json(R"({"id":"p","folder":"/srv/b"})"));
    EXPECT_EQ(folder.value(), (FolderEntry{"p", "/srv/b", {}, false, {}}));
    EXPECT_EQ(read_FolderEntry(*json::parse_json(R"(["p","/srv/b"])")).error().message,
              "invalid length 2, expected struct FolderEntry with 5 elements");
}

TEST(RemovedEntries, SameFolderBySameComponents) {
    const Removed a{"/srv/backups", {}};
    EXPECT_TRUE(names_same_folder(a, {"/srv/backups/", {"x"}}));
    EXPECT_TRUE(names_same_folder(a, {"/srv//backups", {}}));
    EXPECT_TRUE(names_same_folder(a, {"/srv/./backups", {}}));
    EXPECT_FALSE(names_same_folder(a, {"/srv/Backups", {}}));
    EXPECT_FALSE(names_same_folder(a, {"srv/backups", {}}));
    EXPECT_FALSE(names_same_folder(a, {"/srv/other/../backups", {}}));
    EXPECT_TRUE(names_same_bucket({"s3/b", {}}, {"s3/b", {"k"}}));
    EXPECT_FALSE(names_same_bucket({"s3/b", {}}, {"s3/B", {}}));
}

}  // namespace
}  // namespace nt::records
