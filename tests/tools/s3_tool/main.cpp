// Runs the storage-bucket client's operations from the command line, for the scripted checks
// that hold it against S3 servers, botocore's signer and awscli.
//
//   nt-s3-tool SETTINGS check
//   nt-s3-tool SETTINGS list SUB_PREFIX          (one JSON object per line: name, size, etag)
//   nt-s3-tool SETTINGS get NAME TARGET [MOST_BYTES]
//   nt-s3-tool SETTINGS delete NAME
//   nt-s3-tool SETTINGS put KEY FILE             (the full key, in one request)
//   nt-s3-tool SETTINGS upload NAME FILE STATE
//   nt-s3-tool SETTINGS abort-saved STATE
//   nt-s3-tool presign                           (JSON lines on standard input, one address
//                                                 per line on standard output)
//   nt-s3-tool presign-rate COUNT                (addresses per second)
//
// SETTINGS is a JSON object: the bucket settings (endpoint, region, bucket, prefix,
// path_style, key_id, plain_http_ok), and secret, optionally ca (a CA file), timeout_ms and
// the shorter bounds of tests: retry_wait_ms, stall_ms, listing_ms.
// Success prints "ok"; a failure prints "error KIND CODE: TEXT" and exits with 1; bad use
// exits with 2.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/s3_client.hpp"
#include "backup/s3_objects.hpp"
#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"

using namespace nt::backup;
namespace asio = boost::asio;

namespace {

std::string_view kind_name(S3ErrorKind kind) {
    switch (kind) {
        case S3ErrorKind::WrongKeys:
            return "WrongKeys";
        case S3ErrorKind::NoBucket:
            return "NoBucket";
        case S3ErrorKind::Offline:
            return "Offline";
        case S3ErrorKind::Refused:
            return "Refused";
        case S3ErrorKind::PlainHttp:
            return "PlainHttp";
        case S3ErrorKind::BadEndpoint:
            return "BadEndpoint";
        case S3ErrorKind::BadAnswer:
            return "BadAnswer";
        case S3ErrorKind::LocalFile:
            return "LocalFile";
    }
    return "?";
}

int report(const S3Error& e) {
    std::cout << "error " << kind_name(e.kind) << " " << e.code.value_or("-") << ": " << e.text()
              << "\n";
    return 1;
}

nt::records::BucketSettings settings_of(const nlohmann::json& j) {
    nt::records::BucketSettings s;
    s.endpoint = j.value("endpoint", "");
    s.region = j.value("region", "");
    s.bucket = j.value("bucket", "");
    s.prefix = j.value("prefix", "");
    s.path_style = j.value("path_style", false);
    s.key_id = j.value("key_id", "");
    s.plain_http_ok = j.value("plain_http_ok", false);
    return s;
}

int presign_lines() {
    auto client = std::make_shared<BucketHttpClient>();
    // Lines with the same settings share one handle, so its day's signing key is used again
    // and derived anew when the day changes.
    std::map<std::string, BucketHandle> handles;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto j = nlohmann::json::parse(line);
        const std::string id = j["settings"].dump() + j.value("secret", "");
        auto found = handles.find(id);
        if (found == handles.end()) {
            auto made = make_bucket_handle(settings_of(j["settings"]), j.value("secret", ""), client);
            if (!made) {
                std::cout << "error " << kind_name(made.error().kind) << "\n";
                continue;
            }
            found = handles.emplace(id, std::move(*made)).first;
        }
        const BucketHandle* handle = &found->second;
        std::vector<QueryParam> params;
        for (const auto& p : j.value("params", nlohmann::json::array()))
            params.push_back({p[0].get<std::string>(), p[1].get<std::string>()});
        std::vector<QueryParam> headers;
        for (const auto& h : j.value("headers", nlohmann::json::array()))
            headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
        const auto time = std::chrono::system_clock::time_point(
            std::chrono::seconds(j["time"].get<std::int64_t>()));
        std::cout << presign_bucket_request(*handle, j["method"].get<std::string>(),
                                            j["key"].get<std::string>(), params, headers, time)
                  << "\n";
    }
    return 0;
}

int presign_rate(long count) {
    auto client = std::make_shared<BucketHttpClient>();
    nt::records::BucketSettings s;
    s.endpoint = "https://s3.example.com";
    s.region = "eu-central-1";
    s.bucket = "library-backups";
    s.prefix = "noraltac/";
    s.key_id = "AKIAIOSFODNN7EXAMPLE";
    auto handle = make_bucket_handle(s, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", client);
    std::vector<QueryParam> params{{"partNumber", "17"}, {"uploadId", "2~abcdefghijklmnop"}};
    std::vector<QueryParam> headers{{"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};
    std::size_t total = 0;
    // CPU time beside wall time: on a shared machine the wall clock counts other work too.
    timespec cpu_start{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        total += presign_bucket_request(*handle, "PUT", "computer/archive-" + std::to_string(i),
                                        params, headers, std::chrono::system_clock::now())
                     .size();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timespec cpu_end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    const double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                       static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    std::printf("%.0f addresses/s by the wall clock, %.0f per CPU second (%zu bytes)\n",
                static_cast<double>(count) / seconds, static_cast<double>(count) / cpu, total);
    return 0;
}

asio::awaitable<S3Result<std::string>> run(const BucketHandle& handle, std::string verb,
                                           std::vector<std::string> args) {
    if (verb == "check") {
        auto pass = co_await check_bucket_endpoint(handle);
        if (!pass)
            co_return std::unexpected(pass.error());
        co_return std::string("ok");
    }
    if (verb == "list" && args.size() == 1) {
        auto listed = co_await list_bucket_objects(handle, args[0]);
        if (!listed)
            co_return std::unexpected(listed.error());
        std::string out;
        for (const auto& o : *listed) {
            nlohmann::json j{{"name", o.name}, {"size", o.size}, {"etag", o.etag.value_or("")},
                             {"modified", o.modified.has_value()}};
            out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        co_return out + "ok";
    }
    if (verb == "get" && (args.size() == 2 || args.size() == 3)) {
        std::optional<std::uint64_t> most;
        if (args.size() == 3)
            most = std::stoull(args[2]);
        auto done = co_await download_bucket_object_to_file(handle, args[0], args[1], most);
        if (!done)
            co_return std::unexpected(done.error());
        co_return std::string("ok");
    }
    if (verb == "delete" && args.size() == 1) {
        auto done = co_await delete_bucket_object(handle, args[0]);
        if (!done)
            co_return std::unexpected(done.error());
        co_return std::string("ok");
    }
    if (verb == "put" && args.size() == 2) {
        auto pass = co_await check_bucket_endpoint(handle);
        if (!pass)
            co_return std::unexpected(pass.error());
        std::FILE* f = std::fopen(args[1].c_str(), "rb");
        std::string bytes;
        if (f) {
            char buffer[65536];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                bytes.append(buffer, n);
            std::fclose(f);
        }
        auto done = co_await put_bucket_object(handle, *pass, args[0], std::move(bytes));
        if (!done)
            co_return std::unexpected(done.error());
        co_return std::string("ok");
    }
    if (verb == "upload" && args.size() == 3) {
        auto done = co_await upload_file_to_bucket(handle, args[0], args[1], args[2]);
        if (!done)
            co_return std::unexpected(done.error());
        co_return std::string("ok");
    }
    if (verb == "abort-saved" && args.size() == 1) {
        auto done = co_await abort_saved_upload(handle, args[0]);
        if (!done)
            co_return std::unexpected(done.error());
        co_return std::string("ok");
    }
    co_return std::unexpected(s3_error(S3ErrorKind::BadEndpoint));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "presign")
        return presign_lines();
    if (argc == 3 && std::string_view(argv[1]) == "presign-rate")
        return presign_rate(std::stol(argv[2]));
    if (argc < 3) {
        std::cerr << "usage: nt-s3-tool SETTINGS VERB ARGS...\n";
        return 2;
    }
    const auto j = nlohmann::json::parse(argv[1], nullptr, false);
    if (j.is_discarded()) {
        std::cerr << "SETTINGS is not JSON\n";
        return 2;
    }
    auto client = std::make_shared<BucketHttpClient>();
    client->user_agent = bucket_user_agent();
    if (j.contains("ca"))
        client->ca_file = j["ca"].get<std::string>();
    if (j.contains("timeout_ms"))
        client->timeout_cap = std::chrono::milliseconds(j["timeout_ms"].get<long>());
    if (j.contains("retry_wait_ms"))
        client->first_retry_wait = std::chrono::milliseconds(j["retry_wait_ms"].get<long>());
    if (j.contains("stall_ms"))
        client->stall_limit = std::chrono::milliseconds(j["stall_ms"].get<long>());
    if (j.contains("listing_ms"))
        client->listing_limit = std::chrono::milliseconds(j["listing_ms"].get<long>());
    nt::Runtime runtime(2);
    nt::BlockingPool pool(2);
    client->pool = &pool;
    auto handle = make_bucket_handle(settings_of(j), j.value("secret", ""), client);
    if (!handle)
        return report(handle.error());
    std::vector<std::string> args(argv + 3, argv + argc);
    auto future = nt::spawn_future(runtime, run(*handle, argv[2], std::move(args)));
    auto result = future.get();
    runtime.stop_and_join();
    if (!result) {
        std::cout << "error task " << result.error().message << "\n";
        return 1;
    }
    if (!*result)
        return report(result->error());
    std::cout << **result << "\n";
    return 0;
}
