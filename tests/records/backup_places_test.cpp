#include "records/backup_places.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

using namespace std::chrono;

BucketEntry bucket_at(std::string endpoint) {
    BucketEntry e;
    e.id = "place-2";
    e.bucket.endpoint = std::move(endpoint);
    e.bucket.bucket = "b";
    e.bucket.prefix = "p/";
    e.computer = "c";
    return e;
}

TEST(BackupPlaceRows, FromFolderAndBucketEntries) {
    const FolderEntry folder{"place-1", "/srv/b\xFF", {}, false, {}};
    EXPECT_EQ(serialize_backup_places(std::vector{destination_to_place_row(folder)}),
              "[{\"id\":\"place-1\",\"kind\":\"folder\",\"path\":\"/srv/b\xEF\xBF\xBD\","
              "\"last_copy_at\":null,\"size\":null,\"unreachable\":false,\"problem\":null,"
              "\"sealed\":null,\"checked_at\":null}]");

    BucketEntry bucket = bucket_at("https://s3.example.net:9000/");
    bucket.public_key = decode_archive_public_key(std::string(43, 'A') + "=").value();
    bucket.problem = BucketProblem::offline;
    bucket.failed = true;
    bucket.size = 123;
    bucket.last_copy = sys_days{2025y / 3 / 1} + 1ns;
    bucket.checked = sys_days{2025y / 3 / 2} + 120ms;
    const auto row = destination_to_place_row(bucket);
    EXPECT_EQ(serialize_backup_places(std::vector{row}),
              R"([{"id":"place-2","kind":"bucket","path":"b/p/ · s3.example.net:9000",)"
              R"("last_copy_at":"2025-03-01T00:00:00.000000001Z","size":123,"unreachable":true,)"
              R"("problem":"offline","sealed":true,"checked_at":"2025-03-02T00:00:00.120Z"}])");
    EXPECT_EQ(serialize_backup_places({}), "[]");

    struct PathCase {
        const char* endpoint;
        const char* path;
        std::optional<bool> sealed;
    };
    const PathCase cases[] = {
        {"https://s3.example.net", "b/p/ \u00b7 s3.example.net", false},
        {"https://s3.example.net:443", "b/p/ \u00b7 s3.example.net", false},  // the scheme's own port
        {"http://[::1]:9000", "b/p/ \u00b7 [::1]:9000", false},
        {"HTTP://MinIO.Local:9000/x", "b/p/ \u00b7 minio.local:9000", false},
        {"s3.example.net", "b/p/ \u00b7 s3.example.net", false},  // no address: shown as given
        {"mailto:x", "b/p/ \u00b7 mailto:x", false},
    };
    for (const auto& c : cases) {
        const auto r = destination_to_place_row(bucket_at(c.endpoint));
        EXPECT_EQ(r.path, c.path) << c.endpoint;
        EXPECT_EQ(r.sealed, c.sealed);
        EXPECT_EQ(r.kind, PlaceKind::bucket);
    }
}

TEST(BucketPlaceKey, NamesTheBucketByAddressNameAndPrefix) {
    const auto key = [](std::string endpoint, std::string bucket = "b", std::string prefix = "p/") {
        BucketSettings s;
        s.endpoint = std::move(endpoint);
        s.bucket = std::move(bucket);
        s.prefix = std::move(prefix);
        s.region = "r";
        s.key_id = "k";
        return bucket_place_key(s);
    };
    EXPECT_EQ(key("https://S3.Example.NET"), "https://s3.example.net|b|p/");
    EXPECT_EQ(key("https://s3.example.net:443"), key("https://s3.example.net"));
    EXPECT_EQ(key("https://s3.example.net/some/path"), key("https://s3.example.net"));
    EXPECT_EQ(key("http://s3.example.net:80"), "http://s3.example.net|b|p/");
    EXPECT_EQ(key("https://s3.example.net:9000"), "https://s3.example.net:9000|b|p/");
    EXPECT_NE(key("http://s3.example.net"), key("https://s3.example.net"));
    EXPECT_EQ(key("S3.Example.NET"), "s3.example.net|b|p/");  // no address: the text, lowered
    EXPECT_NE(key("https://h", "b", ""), key("https://h", "b", "p/"));
    EXPECT_NE(key("https://h", "c"), key("https://h", "b"));
}

}  // namespace
}  // namespace nt::records
