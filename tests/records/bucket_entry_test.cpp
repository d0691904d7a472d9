#include "records/bucket_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;

constexpr const char* k_zero_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* k_settings =
    R"({"endpoint":"https://s3.example.net","region":"eu","bucket":"b","prefix":"",)"
    R"("path_style":false,"key_id":"AK","plain_http_ok":false})";

TEST(ArchivePublicKeyText, WrittenAndReadBack) {
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(encode_archive_public_key(zero), k_zero_key);
    std::array<std::uint8_t, 32> counting{};
    for (std::size_t i = 0; i < 32; ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(encode_archive_public_key(counting), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(archive_key_id(zero), "66687aadf862bd77");
    EXPECT_EQ(archive_key_id(counting), "630dcd2966c43366");

    struct Case {
        std::string text;
        const char* outcome;
    };
    const Case cases[] = {
        {k_zero_key, "= 66687aadf862bd77"},
        {std::string(" \t") + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
         "= 630dcd2966c43366"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "public key is not 32 bytes"},  // 31
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "public key is not 32 bytes"},  // 33
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "public key is not base64"},     // no "="
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "public key is not base64"},  // stray bits
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_",
         "public key is not base64"},  // url alphabet
        {"AAAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAA=", "public key is not base64"},
        {"", "public key is not 32 bytes"},
    };
    for (const auto& c : cases) {
        const auto r = decode_archive_public_key(c.text);
        EXPECT_EQ(r ? "= " + r->id : r.error().message, c.outcome) << c.text;
    }
}

BucketEntry full_entry() {
    BucketEntry e;
    e.id = "place-2";
    e.bucket = {"https://s3.example.net", "eu", "b", "", false, "AK", false};
    e.computer = "c-1";
    e.public_key = decode_archive_public_key(k_zero_key).value();
    e.last_copy = sys_days{2025y / 3 / 1} + 8h + 15min + 30s + 120ms;
    e.size = 0;
    e.failed = true;
    e.problem = BucketProblem::offline;
    e.written = {"c-1/noraltac-desk-20250301T081530Z.nta"};
    e.fingerprint = std::string(64, 'f');
    e.checked = sys_days{2025y / 3 / 2};
    return e;
}

TEST(BucketEntryValue, AllTwelveKeysAndRoundTrip) {
    BucketEntry bare;
    bare.id = "place-1";
    bare.bucket = full_entry().bucket;
    bare.computer = "c-1";
    EXPECT_EQ(json::write_json_value_compact(BucketEntry_to_value(bare)),
              std::string(R"({"bucket":{"bucket":"b","endpoint":"https://s3.example.net",)"
                          R"("key_id":"AK","path_style":false,"plain_http_ok":false,"prefix":"",)"
                          R"("region":"eu"},"checked":null,"computer":"c-1","failed":false,)"
                          R"("fingerprint":null,"id":"place-1","kind":"bucket","last_copy":null,)"
                          R"("problem":null,"public_key":null,"size":null,"written":[]})"));
    const auto full = full_entry();
    const auto value = BucketEntry_to_value(full);
    EXPECT_EQ(value["public_key"], k_zero_key);
    EXPECT_EQ(value["last_copy"], "2025-03-01T08:15:30.120Z");
    EXPECT_EQ(value["checked"], "2025-03-02T00:00:00Z");
    EXPECT_EQ(value["problem"], "offline");
    for (const auto& e : {bare, full})
        EXPECT_EQ(read_BucketEntry(BucketEntry_to_value(e)).value(), e);
}

TEST(BucketEntryReader, DefaultsAndRefusals) {
    struct Case {
        std::string text;
        const char* outcome;  // "=" for an entry that reads, else the refusal
    };
    const std::string s = k_settings;
    const std::string head = R"({"id":"p","kind":"bucket","bucket":)" + s + R"(,"computer":"c")";
    const Case cases[] = {
        {head + "}", "="},
        {head + R"(,"public_key":" )" + k_zero_key + R"( ","extra":[1]})", "="},
        {head + R"(,"problem":null,"size":0})", "="},
        {R"(["p","bucket",)" + s + R"(,"c"])", "="},
        {R"(["p",{"bucket":null},)" + s + R"(,"c",null,null,5,true])", "="},
        {R"(["p","bucket",)" + s + "]",
         "invalid length 3, expected struct BucketEntry with 12 "
         "elements"},
        {R"(["p","bucket",)" + s + R"(,"c",null,null,null,false,null,[],null,null,1])",
         "invalid length 13, expected fewer elements in array"},
        {head + R"(,"failed":null})", "invalid type: null, expected a boolean"},
        {head + R"(,"written":null})", "invalid type: null, expected a sequence"},
        {R"({"id":"p","bucket":)" + s + R"(,"computer":"c"})", "missing field `kind`"},
        {R"({"id":"p","kind":"folder","bucket":)" + s + R"(,"computer":"c"})",
         "unknown variant `folder`, expected `bucket`"},
        {head + R"(,"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})",
         "public key is not 32 bytes"},
        {head + R"(,"public_key":"not a key"})", "public key is not base64"},
        {head + R"(,"problem":"Offline"})",
         "unknown variant `Offline`, expected one of `wrong_keys`, `no_bucket`, `offline`, "
         "`refused`, `keyring`"},
        {head + R"(,"problem":{"refused":null}})", "="},
        {head + R"(,"size":-1})", "invalid value: integer `-1`, expected u64"},
        {head + R"(,"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {head + R"(,"checked":"soon"})",
         "invalid value: string \"soon\", expected an RFC 3339 date-time string"},
        {R"({"id":"p","kind":"bucket","bucket":{"endpoint":"e"},"computer":"c"})",
         "missing field `region`"},
        {"true", "invalid type: boolean `true`, expected struct BucketEntry"},
    };
    for (const auto& c : cases) {
        const auto r = read_BucketEntry(*json::parse_json(c.text));
        EXPECT_EQ(r ? std::string("=") : r.error().message, c.outcome) << c.text;
    }

    const auto minimal = read_BucketEntry(*json::parse_json(head + "}")).value();
    EXPECT_FALSE(minimal.failed);
    EXPECT_TRUE(minimal.written.empty());
    EXPECT_FALSE(minimal.public_key || minimal.last_copy || minimal.size || minimal.problem ||
                 minimal.fingerprint || minimal.checked);
    const auto trimmed =
        read_BucketEntry(*json::parse_json(head + R"(,"public_key":" )" + k_zero_key + " \"}"));
    EXPECT_EQ(trimmed->public_key->id, "66687aadf862bd77");
}

}  // namespace
}  // namespace nt::records
