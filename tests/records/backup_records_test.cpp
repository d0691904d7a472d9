#include "records/backup_records.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace nt::records {
namespace {

using namespace std::chrono;

TEST(BackupCopyRecord, WrittenCompactWithNullBookmarks) {
    const std::vector<BackupCopy> copies = {
        {"noraltac.auto-20250301-081530.db", BackupKind::automatic, "2025-03-01T08:15:30.000Z",
         4096, 12},
        {"noraltac.before-v15.db", BackupKind::before_update, "2025-03-02T00:00:00.000Z", 1, {}},
        {"noraltac.before-restore.db", BackupKind::before_restore, "2025-03-03T00:00:00.000Z",
         18446744073709551615ull, 4294967295u},
        {"x.db", BackupKind::other, "2025-03-04T00:00:00.000Z", 0, 0},
    };
    EXPECT_EQ(respond_backup_copies(copies),
              R"([{"file_name":"noraltac.auto-20250301-081530.db","kind":"automatic",)"
              R"("created_at":"2025-03-01T08:15:30.000Z","bytes":4096,"bookmarks":12},)"
              R"({"file_name":"noraltac.before-v15.db","kind":"before_update",)"
              R"("created_at":"2025-03-02T00:00:00.000Z","bytes":1,"bookmarks":null},)"
              R"({"file_name":"noraltac.before-restore.db","kind":"before_restore",)"
              R"("created_at":"2025-03-03T00:00:00.000Z","bytes":18446744073709551615,)"
              R"("bookmarks":4294967295},)"
              R"({"file_name":"x.db","kind":"other","created_at":"2025-03-04T00:00:00.000Z",)"
              R"("bytes":0,"bookmarks":0}])");
    EXPECT_EQ(respond_backup_copies({}), "[]");
}

Manifest sample_manifest() {
    Manifest m;
    m.app_version = "2.29.0";
    m.computer = {"c-1", "Desk \"A\""};
    m.created_at = sys_days{2025y / 3 / 1} + 8h + 15min + 30s;
    return m;
}

TEST(ManifestRecord, PrettyLayoutAndRoundTrip) {
    Manifest empty = sample_manifest();
    EXPECT_EQ(serialize_Manifest(empty),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"app_version\": \"2.29.0\",\n"
              "  \"computer\": {\n"
              "    \"id\": \"c-1\",\n"
              "    \"name\": \"Desk \\\"A\\\"\"\n"
              "  },\n"
              "  \"created_at\": \"2025-03-01T08:15:30Z\",\n"
              "  \"files\": []\n"
              "}");

    Manifest full = sample_manifest();
    full.created_at += 250ms;
    full.files = {{"library/noraltac.db", 8192, std::string(64, 'a')},
                  {"offline/1/article.html", 0, std::string(64, '0')}};
    const std::string text = serialize_Manifest(full);
    EXPECT_NE(text.find("\"created_at\": \"2025-03-01T08:15:30.250Z\""), std::string::npos);
    EXPECT_NE(text.find("  \"files\": [\n    {\n      \"path\": \"library/noraltac.db\",\n"
                        "      \"size\": 8192,\n"),
              std::string::npos);
    for (const Manifest& m : {empty, full})
        EXPECT_EQ(parse_json_Manifest(serialize_Manifest(m)).value(), m);

    // The array form, and a time given with an offset, held in UTC.
    const auto from_array = parse_json_Manifest(
        R"([1, "2.29.0", ["c-1", "Desk \"A\""], "2025-03-01T09:15:30+01:00", []])");
    EXPECT_EQ(from_array.value(), empty);
}

// A digest is held compactly only when it is the canonical text; any other text is held as it
// stands, read and written back unchanged, and equals no digest.
TEST(ManifestRecord, DigestTextsHeldAndWrittenBack) {
    const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string upper = lower;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string texts[] = {lower, upper, "", "abc", lower.substr(1), lower + "0", std::string(64, 'g'),
                                 std::string(64, '0')};
    for (const auto& text : texts) {
        Manifest m = sample_manifest();
        m.files = {{"offline/1/a.html", 3, text}};
        const auto back = parse_json_Manifest(serialize_Manifest(m)).value();
        EXPECT_EQ(back.files[0].sha256.text(), text);
        EXPECT_EQ(back, m) << text;
        EXPECT_EQ(back.files[0].sha256 == Sha256Text(lower), text == lower) << text;
        Sha256Text copy;
        copy = back.files[0].sha256;
        EXPECT_EQ(copy.text(), text);
    }
    EXPECT_NE(Sha256Text(upper), Sha256Text(lower));
    EXPECT_EQ(Sha256Text(), Sha256Text(""));
}

struct TextCase {
    const char* text;
    const char* refusal;
};

TEST(ManifestRecord, Refusals) {
    const TextCase cases[] = {
        {R"({"schema":1,"app_version":"a","computer":{"id":"c"},"created_at":"x","files":[]})",
         "missing field `name` at line 1 column 80"},
        {R"({"schema":1,"app_version":"a","computer":["c","n"],"created_at":"2025-03-01","files":[]})",
         "invalid value: string \"2025-03-01\", expected an RFC 3339 date-time string at line 1 "
         "column 88"},
        {R"({"schema":-1,"app_version":"a","computer":["c","n"],"created_at":"2025-03-01T00:00:00Z","files":[]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 99"},
        {R"([1,"a",["c","n"],"2025-03-01T00:00:00Z"])",
         "invalid length 4, expected struct Manifest with 5 elements at line 1 column 40"},
        {R"([1,"a",["c","n"],"2025-03-01T00:00:00Z",[["p",1]]])",
         "invalid length 2, expected struct ManifestFile with 3 elements at line 1 column 50"},
        {R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_Manifest(c.text).error().message, c.refusal) << c.text;
}

UploadState sample_upload() {
    return {1,
            "https://s3.example.net",
            "books",
            "c-1/noraltac-desk-20250301T081530Z.zip",
            1 << 20,
            1740816930123456789ull,
            5 << 20,
            "upl-7",
            {{1, "\"e1\""}, {65535, "\"e2\""}}};
}

TEST(UploadStateRecord, PrettyLayoutAndRoundTrip) {
    const UploadState s = sample_upload();
    EXPECT_EQ(serialize_UploadState(s),
              "{\n"
              "  \"version\": 1,\n"
              "  \"endpoint\": \"https://s3.example.net\",\n"
              "  \"bucket\": \"books\",\n"
              "  \"key\": \"c-1/noraltac-desk-20250301T081530Z.zip\",\n"
              "  \"size\": 1048576,\n"
              "  \"modified_ns\": 1740816930123456789,\n"
              "  \"part_size\": 5242880,\n"
              "  \"upload_id\": \"upl-7\",\n"
              "  \"parts\": [\n"
              "    {\n"
              "      \"number\": 1,\n"
              "      \"etag\": \"\\\"e1\\\"\"\n"
              "    },\n"
              "    {\n"
              "      \"number\": 65535,\n"
              "      \"etag\": \"\\\"e2\\\"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(parse_json_UploadState(serialize_UploadState(s)).value(), s);

    // A later version's extra key is skipped.
    const auto extra = parse_json_UploadState(
        R"({"version":1,"endpoint":"e","bucket":"b","key":"k","size":1,"modified_ns":0,)"
        R"("part_size":1,"upload_id":"u","parts":[[2,"t"]],"checksum":"crc"})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->parts, (std::vector<DonePart>{{2, "t"}}));
}

TEST(UploadStateRecord, Refusals) {
    const TextCase cases[] = {
        {R"([1,"e","b","k",1,0,1,"u"])",
         "invalid length 8, expected struct UploadState with 9 elements at line 1 column 25"},
        {R"([1,"e","b","k",1,0,1,"u",[],null])",
         "invalid length 10, expected fewer elements in array at line 1 column 33"},
        {R"([1,"e","b","k",1,0,1,"u",[[70000,"t"]]])",
         "invalid value: integer `70000`, expected u16 at line 1 column 39"},
        {R"([1,"e","b","k",1,0,1,"u",[{"number":1}]])", "missing field `etag` at line 1 column 40"},
        {R"([1,"e","b","k",-1,0,1,"u",[]])",
         "invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"([4294967296,"e","b","k",1,0,1,"u",[]])",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
        {R"({"version":1})", "missing field `endpoint` at line 1 column 13"},
        {"",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
         "a literal at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_UploadState(c.text).error().message, c.refusal) << c.text;
}

TEST(WrappedKeyRecord, PrettyLayoutRoundTripAndRefusals) {
    WrappedKey k;
    k.id = "630dcd2966c43366";
    k.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    k.kdf = {"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA=="};
    k.nonce = "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j";
    k.private_key = "cHJpdmF0ZQ==";
    const std::string text = serialize_WrappedKey(k);
    EXPECT_EQ(text,
              "{\n"
              "  \"format\": \"noraltac-key/1\",\n"
              "  \"id\": \"630dcd2966c43366\",\n"
              "  \"public\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\n"
              "  \"kdf\": {\n"
              "    \"name\": \"argon2id\",\n"
              "    \"version\": 19,\n"
              "    \"memory_kib\": 65536,\n"
              "    \"iterations\": 3,\n"
              "    \"parallelism\": 4,\n"
              "    \"salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\"\n"
              "  },\n"
              "  \"nonce\": \"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j\",\n"
              "  \"private\": \"cHJpdmF0ZQ==\"\n"
              "}");
    EXPECT_EQ(parse_json_WrappedKey(text).value(), k);

    const TextCase cases[] = {
        {R"({"format":"f","id":"i","public":"p","nonce":"n","private":"s",)"
         R"("kdf":{"name":"argon2id","version":19,"memory_kib":1,"iterations":1,"parallelism":1}})",
         "missing field `salt` at line 1 column 147"},
        {R"(["f","i","p",["argon2id",19,1,1,1],"n","s"])",
         "invalid length 5, expected struct Kdf with 6 elements at line 1 column 43"},
        {R"(["f","i","p",["argon2id",19,1,1,1,"s"],"n"])",
         "invalid length 5, expected struct WrappedKey with 6 elements at line 1 column 43"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_WrappedKey(c.text).error().message, c.refusal) << c.text;
}

}  // namespace
}  // namespace nt::records
