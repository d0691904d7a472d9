/*
 * Runs the bucket client against a local server with prepared answers, to check how key files are
 * fetched, how failures are classified and that a cancelled request stops. Helpers build the raw
 * HTTP answers and a signed handle for the server. Tasks run on a Runtime with its own threads
 * while the test thread waits for their results.
 */
#include "backup/bucket_uploads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "archive/key_file.hpp"
#include "core/runtime_asio.hpp"
#include "support/canned_server.hpp"

namespace nt::backup {
namespace {

using test::CannedServer;
using namespace std::chrono;

// Every entry in headers must end with its own line break, because the blank line that closes the
// header block follows directly.
std::string answer(std::string_view status, std::string_view headers, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Sends no total length, so a reader can only notice the size while receiving. "1000" is
// hexadecimal for the 4096 bytes of each piece and must change with it. The size is rounded up to
// whole pieces: 1 << 20 gives 256.
std::string chunked(std::size_t size) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string piece(4096, 'x');
    for (std::size_t sent = 0; sent < size; sent += piece.size())
        out += "1000\r\n" + piece + "\r\n";
    return out + "0\r\n\r\n";
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one.
BucketHandle handle_for(const CannedServer& server) {
    records::BucketSettings settings{server.base(), "", "bk", "", true, "key", true};
    auto client = build_bucket_http_client();
    EXPECT_TRUE(client.has_value());
    auto handle = make_bucket_handle(settings, "secret", *client);
    EXPECT_TRUE(handle.has_value());
    return *handle;
}

// Blocks the calling thread until the task ends, so it must be called from the test and not from
// inside a task of the same runtime.
template <typename T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto result = spawn_future(runtime, std::move(task)).get();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

TEST(FetchBucketKeyFile, ReadsAKeyFileAndRefusesWhatIsNone) {
    const auto key = archive::generate_archive_key_pair();
    const auto file = archive::wrap_archive_key(key.pair, key.public_key, "pass");
    const std::string text = records::serialize_WrappedKey(file);
    const std::string error =
        R"(<?xml version="1.0"?><Error><Code>NoSuchKey</Code><Message>m</Message></Error>)";
    // The paths begin with the bucket name "bk", since the requests carry it in the path.
    // long.json is one byte over 64 KiB and declares its length, endless.json sends 1 MiB without
    // declaring it, and junk.json is valid JSON that lacks the fields of a key file.
    CannedServer server({
        {"/bk/keys/good.json", CannedServer::text(answer("200 OK", "", text))},
        {"/bk/keys/missing.json", CannedServer::text(answer("404 Not Found", "", error))},
        {"/bk/keys/denied.json",
         CannedServer::text(answer("403 Forbidden", "",
                                   R"(<Error><Code>SignatureDoesNotMatch</Code></Error>)"))},
        {"/bk/keys/long.json", CannedServer::text(answer("200 OK", "", std::string(65'537, ' ')))},
        {"/bk/keys/endless.json", CannedServer::text(chunked(1 << 20))},
        {"/bk/keys/junk.json", CannedServer::text(answer("200 OK", "", R"({"format": 1})"))},
    });
    Runtime runtime(2);
    const auto handle = handle_for(server);
    const auto fetch = [&](std::string name) {
        return run(runtime, fetch_bucket_key_file(handle, "keys/" + std::move(name)));
    };
    auto good = fetch("good.json");
    ASSERT_TRUE(good.has_value()) << fmt_bucket_archive_error(good.error());
    EXPECT_EQ(*good, file);

    auto missing = fetch("missing.json");
    ASSERT_FALSE(missing.has_value());
    // An absent key has its own error, apart from storage failures, so callers can tell it from a
    // bucket that cannot be used.
    EXPECT_TRUE(std::holds_alternative<bucket_error::KeyNotInBucket>(missing.error()));

    auto denied = fetch("denied.json");
    ASSERT_FALSE(denied.has_value());
    ASSERT_TRUE(std::holds_alternative<bucket_error::Storage>(denied.error()));
    // A 403 whose code names a bad signature points to the keys and not to a general refusal.
    EXPECT_EQ(std::get<bucket_error::Storage>(denied.error()).error.kind, S3ErrorKind::WrongKeys);

    // Too long, unbounded and malformed files must all end in the same error.
    for (const char* name : {"long.json", "endless.json", "junk.json"}) {
        auto refused = fetch(name);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(fmt_bucket_archive_error(refused.error()), "unreadable key file: not a key file") << name;
        EXPECT_EQ(archive_error_to_backup_error(refused.error()).detail, ErrorReason::archive_damaged);
    }
}

// A request that loses a race (the removal check of an upload) ends at once instead of
// waiting for its answer.
TEST(BucketRequests, ALostRaceEndsTheRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Holds the connection for 3 seconds without answering, well past the limit checked at the
    // end.
    CannedServer server({
        {"/bk/stall", [](int) { std::this_thread::sleep_for(seconds(3)); }},
    });
    Runtime runtime(2);
    const auto handle = handle_for(server);
    // The coroutine uses the lambda's captures after it suspends, so the lambda must outlive it.
    // It does, because run() waits for the end.
    const auto race = [&]() -> boost::asio::awaitable<std::size_t> {
        auto pass = co_await check_bucket_endpoint(handle);
        EXPECT_TRUE(pass.has_value());
        BucketRequest request;
        request.method = "GET";
        request.address = presign_bucket_request(handle, "GET", "stall", {}, {}, system_clock::now());
        // The index tells which side finished first: 0 for the request, 1 for the timer. The
        // operator cancels the loser and waits for it to end, so a request that ignored
        // cancellation would hold up the result.
        auto raced = co_await (send_bucket_request(handle, *pass, std::move(request)) ||
                               sleep_for(milliseconds(200)));
        co_return raced.index();
    };
    const auto started = steady_clock::now();
    EXPECT_EQ(run(runtime, race()), 1u);
    // The timer wins after 200 ms. Waiting for the stalled answer would take 3 seconds and break
    // this limit.
    EXPECT_LT(steady_clock::now() - started, seconds(2));
}

}  // namespace
}  // namespace nt::backup
