/*
 * Checks the S3 client from its settings up to its request and answer bodies, almost entirely
 * without a network. Padded settings are turned into a bucket handle, which the endpoint check and
 * the upload then take; both run on a small runtime while the test thread waits on a future. The
 * remaining tests feed text to the error, upload-state and XML functions and compare exact
 * results. The state tests use a temporary directory, because reading back and replacing the file
 * is part of what they check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "backup/s3_client.hpp"
#include "backup/s3_objects.hpp"
#include "backup/s3_upload_state.hpp"
#include "backup/s3_xml.hpp"
#include "core/runtime_asio.hpp"
#include "support/https_server.hpp"

namespace nt::backup {
namespace {

// The blanks are deliberate. The region is all blanks and the bucket and key id are padded, so
// every handle built from these settings also goes through trimming and the fallback region.
records::BucketSettings settings(std::string endpoint, bool path_style = true,
                                 bool plain_http_ok = false) {
    records::BucketSettings s;
    s.endpoint = std::move(endpoint);
    s.region = "  ";
    s.bucket = " books ";
    s.prefix = "backups/";
    s.path_style = path_style;
    s.key_id = " AKID ";
    s.plain_http_ok = plain_http_ok;
    return s;
}

std::shared_ptr<const BucketHttpClient> client() {
    return std::make_shared<BucketHttpClient>();
}

TEST(S3ErrorTest, TextsOfEveryKind) {
    EXPECT_EQ(s3_error(S3ErrorKind::WrongKeys).text(), "the bucket refused the keys");
    EXPECT_EQ(s3_error(S3ErrorKind::NoBucket).text(), "no such bucket");
    EXPECT_EQ(s3_error(S3ErrorKind::Offline).text(), "the bucket cannot be reached");
    EXPECT_EQ(refused_error(500).text(), "the bucket refused the request (HTTP 500)");
    EXPECT_EQ(s3_error(S3ErrorKind::PlainHttp).text(),
              "plain http is allowed only to this computer or the local network, after the warning");
    EXPECT_EQ(s3_error(S3ErrorKind::BadEndpoint).text(), "the endpoint is not a usable address");
    EXPECT_EQ(s3_error(S3ErrorKind::BadAnswer).text(),
              "the bucket sent an answer that could not be read");
    EXPECT_EQ(local_file_error("No space left on device").text(),
              "local file: No space left on device");
}

// The code in the answer decides before the status does: 404 with NoSuchBucket means a missing
// bucket, while 404 with NoSuchKey is a plain refusal that keeps both status and code. With no
// code, the text falls back to the HTTP status.
TEST(S3ErrorTest, AnswersJudgedByTheirCode) {
    EXPECT_EQ(error_of_answer(403, "SignatureDoesNotMatch").kind, S3ErrorKind::WrongKeys);
    EXPECT_EQ(error_of_answer(403, "InvalidAccessKeyId").kind, S3ErrorKind::WrongKeys);
    EXPECT_EQ(error_of_answer(404, "NoSuchBucket").kind, S3ErrorKind::NoBucket);
    const S3Error other = error_of_answer(404, "NoSuchKey");
    EXPECT_EQ(other.kind, S3ErrorKind::Refused);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.code, "NoSuchKey");
    EXPECT_EQ(error_of_answer(500, std::nullopt).text(), "the bucket refused the request (HTTP 500)");
}

TEST(S3ErrorTest, ErrorCodesReadWithoutAParser) {
    struct Case {
        std::string body;
        std::optional<std::string> code;
    };
    // Blanks around a code are trimmed, but a blank or an exclamation mark inside it rejects it. A
    // Code element before Error is ignored. The closing Code tag is required and the closing Error
    // tag is not, so a body cut off after the code still reads. The longest code accepted has 64
    // characters.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>", "NoSuchKey"},
        {"<Error>\n <Code>\n SignatureDoesNotMatch \n</Code>", "SignatureDoesNotMatch"},
        {"<Code>Early</Code><Error><Code>Late</Code>", "Late"},
        {"<Error><Code>bad code</Code></Error>", std::nullopt},
        {"<Error><Code>Bad!</Code></Error>", std::nullopt},
        {"<Error><Code></Code></Error>", std::nullopt},
        {"<Error><Code>" + std::string(65, 'A') + "</Code></Error>", std::nullopt},
        {"<Error><Code>" + std::string(64, 'A') + "</Code></Error>", std::string(64, 'A')},
        {"<Error><Code>v1.2</Code>", "v1.2"},
        {"<Error><Code>NoEnd", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_s3_error_code(c.body), c.code) << c.body;
}

TEST(S3ClientTest, ContentMd5) {
    // The 16 raw digest bytes are encoded, which gives 24 characters with two padding signs.
    // Encoding the digest's hexadecimal text would give 44.
    EXPECT_EQ(content_md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(content_md5_base64("hello\n"), "sZRqySSS0jR8YjW00mERhA==");
}

TEST(S3ClientTest, UserAgentIsTheProductAndVersionOnly) {
    auto built = build_bucket_http_client();
    ASSERT_TRUE(built);
    // The version is written out here, so this line has to change together with the client's
    // version.
    EXPECT_EQ((*built)->user_agent, "NoralTac/2.29.0");
    EXPECT_EQ((*built)->connect_timeout, std::chrono::seconds(10));
}

TEST(S3ClientTest, BaseAddresses) {
    struct Case {
        std::string endpoint;
        bool path_style;
        std::string base;
        std::string endpoint_text;
    };
    // Path style adds the bucket after any path of the endpoint; the other style puts it in front
    // of the host and leaves the path as it is. The base ends in a slash, ready for a key to
    // follow. The endpoint text is normalized without the bucket: the host goes to lower case and
    // port 443 is dropped as the https default, while port 9000 stays.
    const Case cases[] = {
        {"https://s3.example", true, "https://s3.example/books/", "https://s3.example/"},
        {"https://s3.example", false, "https://books.s3.example/", "https://s3.example/"},
        {" https://s3.example/storage ", true, "https://s3.example/storage/books/",
         "https://s3.example/storage"},
        {"https://s3.example/storage", false, "https://books.s3.example/storage/",
         "https://s3.example/storage"},
        {"http://127.0.0.1:9000", true, "http://127.0.0.1:9000/books/", "http://127.0.0.1:9000/"},
        {"https://S3.Example:443/", true, "https://s3.example/books/", "https://s3.example/"},
    };
    for (const auto& c : cases) {
        auto h = make_bucket_handle(settings(c.endpoint, c.path_style), "secret", client());
        ASSERT_TRUE(h) << c.endpoint;
        EXPECT_EQ(h->base_address, c.base) << c.endpoint;
        EXPECT_EQ(h->endpoint_text, c.endpoint_text);
        // Comes from a region of two blanks, which counts as not set.
        EXPECT_EQ(h->region, "us-east-1");
        EXPECT_EQ(h->bucket, "books");
        EXPECT_EQ(h->key_id, "AKID");
        EXPECT_EQ(h->prefix, "backups/");
        // 16 x 1024 x 1024 bytes, or 16 MiB.
        EXPECT_EQ(h->part_size, 16'777'216u);
    }
}

TEST(S3ClientTest, EndpointsThatAreNotUsable) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"not an address", true},
        {"ftp://s3.example", true},
        {"file:///tmp", true},
        {"mailto:someone@example.com", true},
        {"http://127.0.0.1:9000", false},  // no host name to put the bucket in front of
        {"http://[::1]:9000", false},
    };
    for (const auto& [endpoint, path_style] : cases) {
        auto h = make_bucket_handle(settings(endpoint, path_style), "s", client());
        ASSERT_FALSE(h) << endpoint;
        EXPECT_EQ(h.error().kind, S3ErrorKind::BadEndpoint) << endpoint;
    }
    auto empty_bucket = settings("https://s3.example");
    // Nothing is left of this name after trimming.
    empty_bucket.bucket = "  ";
    EXPECT_FALSE(make_bucket_handle(empty_bucket, "s", client()));
    auto capitals = settings("https://s3.example", false);
    // Host names do not distinguish case, so a bucket with capitals cannot be told apart when it
    // is part of the host.
    capitals.bucket = "Books";
    EXPECT_FALSE(make_bucket_handle(capitals, "s", client()));
}

TEST(S3ClientTest, PathStyleBucketNamesAreEncoded) {
    auto s = settings("https://s3.example");
    s.bucket = "my bucket+é";
    auto h = make_bucket_handle(s, "s", client());
    ASSERT_TRUE(h);
    // Encoding works on UTF-8 bytes, so the accented letter becomes two escapes. The plus is
    // escaped as well, and the blank becomes %20.
    EXPECT_EQ(h->base_address, "https://s3.example/my%20bucket%2B%C3%A9/");
}

TEST(S3ClientTest, LocalAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"10.1.2.3", true},      {"100.64.0.1", true},     {"100.127.255.255", true},
        {"100.128.0.1", false},  {"127.0.0.1", true},      {"169.254.1.1", true},
        {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.1.20", true},  {"192.169.0.1", false},   {"0.0.0.0", false},
        {"8.8.8.8", false},      {"::1", true},            {"::", false},
        {"fc00::1", true},       {"fdff::1", true},        {"fe80::1", true},
        {"febf::1", true},       {"fec0::1", false},       {"2001:db8::1", false},
        {"::ffff:10.0.0.2", true}, {"::ffff:8.8.8.8", false},
    };
    for (const auto& [text, local] : cases) {
        const auto ip = url::parse_ip_address(text);
        ASSERT_TRUE(ip) << text;
        EXPECT_EQ(is_local_bucket_address(*ip), local) << text;
    }
}

// Runs the endpoint check on one worker thread and waits for its answer before stopping the
// runtime. The settings must be good enough to make a handle, since the handle is used right after
// the expectation.
S3Result<EndpointPass> check(const records::BucketSettings& s) {
    Runtime runtime(1);
    auto h = make_bucket_handle(s, "s", client());
    EXPECT_TRUE(h);
    auto f = spawn_future(runtime, check_bucket_endpoint(*h));
    auto r = f.get();
    runtime.stop_and_join();
    return *r;
}

TEST(S3ClientTest, EndpointCheckWithoutLookups) {
    // Plain http needs both a local address and the consent flag. The next call differs in the
    // flag alone and is refused.
    EXPECT_TRUE(check(settings("http://192.168.1.20:9000", true, true)));
    const auto refused = check(settings("http://192.168.1.20:9000", true, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "plain http is allowed only to this computer or the local network, after the warning");
    // The name is recognized despite its capitals and the closing dot, and it also sets the
    // loopback flag.
    const auto localhost = check(settings("http://LOCALHOST.:9000", true, true));
    ASSERT_TRUE(localhost);
    EXPECT_TRUE(localhost->loopback_only);
    EXPECT_TRUE(check(settings("http://books.localhost:9000", true, true)));
    EXPECT_TRUE(check(settings("http://[::ffff:10.0.0.2]", true, true)));
    EXPECT_EQ(check(settings("http://100.128.0.1", true, true)).error().kind, S3ErrorKind::PlainHttp);
    EXPECT_EQ(check(settings("http://0.0.0.0", true, true)).error().kind, S3ErrorKind::PlainHttp);
    // https is never looked up, whatever the consent.
    const auto https = check(settings("https://s3.example.invalid", false, false));
    // The .invalid domain is reserved and has no addresses, so a check that depended on a lookup
    // could not succeed here.
    ASSERT_TRUE(https);
    EXPECT_FALSE(https->pinned);
}

// ---- Upload state ----

UploadState sample_state() {
    // An upload caught halfway: 33,554,433 bytes are two parts of 16,777,216 and one byte more, so
    // a third part is still to come. The modification time is too large for a double to hold
    // exactly, and the etags carry their quotes so that escaping is exercised.
    UploadState s;
    s.endpoint = "http://127.0.0.1:9000/";
    s.bucket = "books";
    s.key = "backups/a b.zip";
    s.size = 33'554'433;
    s.modified_ns = 1'700'000'000'123'456'789u;
    s.part_size = 16'777'216;
    s.upload_id = "2~abc";
    s.parts = {{1, "\"e1\""}, {2, "\"e2\""}};
    return s;
}

TEST(UploadStateTest, WrittenIndentedInMemberOrder) {
    UploadState s = sample_state();
    s.parts.clear();
    // The whole text is compared, so a change of member order, indentation or the form of an empty
    // list shows up here.
    EXPECT_EQ(upload_state_text(s),
              "{\n  \"version\": 1,\n  \"endpoint\": \"http://127.0.0.1:9000/\",\n"
              "  \"bucket\": \"books\",\n  \"key\": \"backups/a b.zip\",\n"
              "  \"size\": 33554433,\n  \"modified_ns\": 1700000000123456789,\n"
              "  \"part_size\": 16777216,\n  \"upload_id\": \"2~abc\",\n  \"parts\": []\n}");
    s = sample_state();
    // The quotes belonging to the etag are escaped inside the JSON string. The final comma shows
    // that a second part follows.
    EXPECT_NE(upload_state_text(s).find("  \"parts\": [\n    {\n      \"number\": 1,\n"
                                        "      \"etag\": \"\\\"e1\\\"\"\n    },"),
              std::string::npos);
}

TEST(UploadStateTest, FilesThatAreNoSavedUpload) {
    test::TempDir dir;
    const auto path = dir.path() / "a.upload.json";
    // A missing file reads as no saved upload.
    EXPECT_FALSE(read_saved_upload_state(path));
    ASSERT_TRUE(write_upload_state(path, sample_state()));
    const auto read = read_saved_upload_state(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sample_state());

    const std::string good = upload_state_text(sample_state());
    // Changes the first match in a copy of the good text. The searched text must occur in it, or
    // replace throws.
    auto replaced = [&](std::string from, std::string to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // In order: another version, a missing member, a part number out of range, a number given as a
    // string, a negative size, a member named twice, and then text that is not JSON, not an object
    // or empty. Each must count as no saved upload, not as one that is partly filled in.
    const std::string unreadable[] = {
        replaced("\"version\": 1", "\"version\": 2"),
        replaced("  \"part_size\": 16777216,\n", ""),
        replaced("\"number\": 1", "\"number\": 70000"),
        replaced("\"size\": 33554433", "\"size\": \"33554433\""),
        replaced("\"size\": 33554433", "\"size\": -1"),
        replaced("\"bucket\": \"books\"", "\"bucket\": \"books\", \"bucket\": \"other\""),
        "not json",
        "[]",
        "",
    };
    for (const auto& text : unreadable) {
        test::write_file(path, text);
        EXPECT_FALSE(read_saved_upload_state(path)) << text;
    }
    // An extra member reads and goes at the next write.
    test::write_file(path, replaced("\"version\": 1", "\"version\": 1, \"later\": [1, 2]"));
    const auto extra = read_saved_upload_state(path);
    ASSERT_TRUE(extra);
    ASSERT_TRUE(write_upload_state(path, *extra));
    EXPECT_EQ(test::read_file(path), good);
    // No temporary is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

// ---- XML answers ----

TEST(S3XmlTest, ListPagesDecodeKeysAndKeepWhatReads) {
    // The url encoding type makes keys decode as form text: a plus becomes a blank, %2B a plus and
    // %C3%A9 the accented letter. The continuation token is left as it came. An object without a
    // size or with an unreadable date stays in the list, with size 0 and no date.
    const auto page = read_list_objects_page(
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<EncodingType>url</EncodingType>"
        "<Contents><Key>backups/a+b%2Bc%C3%A9</Key><Size>12</Size><ETag>&quot;x&quot;</ETag>"
        "<LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents>"
        "<Contents><Key>backups/nosize</Key><LastModified>yesterday</LastModified></Contents>"
        "<CommonPrefixes><Prefix>backups/x/</Prefix></CommonPrefixes>"
        "<NextContinuationToken>t+1</NextContinuationToken></ListBucketResult>");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 2u);
    EXPECT_EQ(page->objects[0].key, "backups/a b+cé");
    EXPECT_EQ(page->objects[0].size, 12u);
    EXPECT_EQ(page->objects[0].etag, "\"x\"");
    EXPECT_TRUE(page->objects[0].modified);
    EXPECT_EQ(page->objects[1].size, 0u);
    EXPECT_FALSE(page->objects[1].modified);
    EXPECT_EQ(page->next_token, "t+1");

    // With no encoding type the key is taken literally, escapes included.
    const auto plain = read_list_objects_page(
        "<ListBucketResult><Contents><Key>a+b%2B</Key></Contents></ListBucketResult>");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->objects[0].key, "a+b%2B");
    // A document that is cut off, has another root or gives a negative size is refused as a whole,
    // unlike the missing size above.
    EXPECT_FALSE(read_list_objects_page("<ListBucketResult><Contents><Key>a</Contents>"));
    EXPECT_FALSE(read_list_objects_page("<Error><Code>x</Code></Error>"));
    EXPECT_FALSE(read_list_objects_page(
        "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>"));
    EXPECT_FALSE(read_list_objects_page(std::string(k_max_xml_body + 1, ' ')));
}

TEST(S3XmlTest, UploadIdsAndPartPages) {
    EXPECT_EQ(read_upload_id("<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                             "</InitiateMultipartUploadResult>"),
              "u-1");
    // An empty id counts as no id, because the requests for the parts have to name the upload.
    EXPECT_FALSE(read_upload_id("<InitiateMultipartUploadResult><UploadId></UploadId>"
                                "</InitiateMultipartUploadResult>"));
    EXPECT_FALSE(read_upload_id("<Other><UploadId>u</UploadId></Other>"));

    const auto page = read_list_parts_page(
        "<ListPartsResult><Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag><Size>5</Size></Part>"
        "<IsTruncated>true</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker>"
        "</ListPartsResult>");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->parts.size(), 1u);
    EXPECT_EQ(page->parts[0].number, 2u);
    EXPECT_EQ(page->parts[0].etag, "\"b\"");
    EXPECT_EQ(page->next_marker, 2u);
    // A truncated page must say where the next one starts. A marker that is missing or 0 would
    // send the listing back to the beginning, so both are refused. A page that is not truncated
    // needs no marker.
    EXPECT_FALSE(read_list_parts_page(
        "<ListPartsResult><IsTruncated>true</IsTruncated></ListPartsResult>"));
    EXPECT_FALSE(read_list_parts_page("<ListPartsResult><IsTruncated>true</IsTruncated>"
                                      "<NextPartNumberMarker>0</NextPartNumberMarker></ListPartsResult>"));
    EXPECT_TRUE(read_list_parts_page("<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>"));
}

TEST(S3XmlTest, CompletionBodyListsPartsInOrder) {
    // Etags are escaped as XML text, so the quotes and the ampersand come out as entities.
    EXPECT_EQ(complete_upload_body({{1, "\"a\""}, {2, "b&c"}}),
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Part><ETag>&quot;a&quot;</ETag><PartNumber>1</PartNumber></Part>"
              "<Part><ETag>b&amp;c</ETag><PartNumber>2</PartNumber></Part>"
              "</CompleteMultipartUpload>");
    // S3 can report a failed completion in the body of an answer with status 200, so the body has
    // to be searched for an error.
    EXPECT_EQ(read_complete_error("<?xml?>\n<Error><Code>InvalidPart</Code></Error>"), "InvalidPart");
    EXPECT_FALSE(read_complete_error("<CompleteMultipartUploadResult/>"));
}

// The size given is 10,000 parts of 16,777,216 bytes plus one byte, and S3 allows at most 10,000
// parts. The source file does not exist, so the message about size shows that the limit is tested
// before the file is opened.
TEST(S3UploadTest, TooManyPartsFailBeforeAnyRequest) {
    test::TempDir dir;
    const auto state = dir.path() / "big.upload.json";
    // This is not a readable upload state. Finding it unchanged at the end shows that the refusal
    // neither replaces nor deletes the file.
    test::write_file(state, "left alone");
    auto h = make_bucket_handle(settings("http://127.0.0.1:9", true, true), "s", client());
    ASSERT_TRUE(h);
    Runtime runtime(1);
    EndpointPass pass;
    auto at_limit = spawn_future(
        runtime, upload_file_in_parts(*h, pass, "k", dir.path() / "missing", state,
                                      167'772'160'001u, 0));
    auto r = at_limit.get();
    runtime.stop_and_join();
    // There are two layers: the outer one tells whether the task delivered an answer, the inner
    // one holds the upload's own result.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "local file: the file is too large for one upload");
    EXPECT_EQ(test::read_file(state), "left alone");
}

}  // namespace
}  // namespace nt::backup
