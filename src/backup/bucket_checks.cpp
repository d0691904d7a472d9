/*
 * Tests a bucket with a write and a delete, lists the key files and archives it holds, and turns
 * S3 failures into command errors. run_bucket_test and run_archive_listing follow the same path: a
 * client, then a handle made from settings and secret, then the requests, then a JSON answer. The
 * first step that fails ends the path, and its error is the answer. The parsing, sorting and
 * serializing functions do no I/O and work on plain values.
 */
#include "backup/bucket_checks.hpp"

#include <algorithm>
#include <utility>

#include "backup/destinations.hpp"
#include "backup/s3_objects.hpp"
#include "core/json_write.hpp"
#include "core/time.hpp"
#include "records/backup_name_filters.hpp"

namespace nt::backup {

namespace {

std::unexpected<CommandError> bucket_failure(const S3Error& error) {
    return std::unexpected(s3_error_to_command_error(error));
}

TextResult<std::shared_ptr<const BucketHttpClient>> client_or_new(
    std::shared_ptr<const BucketHttpClient> client) {
    // A client passed in is used as it is; only an empty pointer leads to a new one, so building
    // can fail only in that case.
    if (client)
        return client;
    return build_bucket_http_client();
}

}  // namespace

CommandError s3_error_to_command_error(const S3Error& error) {
    // The reasons that share ErrorCode::network go through this lambda. The two address problems
    // below use invalid_request instead, because the settings have to change before a retry can
    // help.
    const auto network = [&](ErrorReason reason) {
        return command_error_with_reason(ErrorCode::network, reason, error.text());
    };
    switch (error.kind) {
        case S3ErrorKind::WrongKeys:
            return network(ErrorReason::bucket_wrong_keys);
        case S3ErrorKind::NoBucket:
            return network(ErrorReason::bucket_missing);
        case S3ErrorKind::Offline:
            return network(ErrorReason::bucket_offline);
        case S3ErrorKind::Refused:
        case S3ErrorKind::BadAnswer:
            return network(ErrorReason::bucket_refused);
        case S3ErrorKind::PlainHttp:
            return command_error_with_reason(ErrorCode::invalid_request,
                                             ErrorReason::bucket_plain_http, error.text());
        case S3ErrorKind::BadEndpoint:
            return command_error_with_reason(ErrorCode::invalid_request,
                                             ErrorReason::bucket_bad_endpoint, error.text());
        case S3ErrorKind::LocalFile:
            break;
    }
    // Reached by LocalFile, which breaks out of the switch: a failure on this computer's own disk
    // is internal and carries no bucket reason.
    return CommandError{error.text(), ErrorCode::internal, {}};
}

boost::asio::awaitable<S3Result<void>> test_bucket_connection(const BucketHandle& handle) {
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(std::move(pass.error()));
    // A new UUID in each name keeps two tests of the same bucket, even at the same moment, from
    // overwriting or deleting each other's object.
    const std::string name = std::string(k_test_object_prefix) + new_uuid_string();
    // The put is given the full key with the place's prefix, while the delete below is given the
    // name alone. With prefix "pc/" the put gets "pc/" plus the name.
    std::string key = handle.prefix + name;
    auto put = co_await put_bucket_object(handle, *pass, std::move(key),
                                          std::string(k_test_object_body));
    if (!put)
        co_return std::unexpected(std::move(put.error()));
    // The delete's result is the result of the whole test, so keys that may write but not delete
    // fail it.
    co_return co_await delete_bucket_object(handle, name);
}

boost::asio::awaitable<S3Result<std::vector<std::string>>> list_bucket_key_files(
    const BucketHandle& handle) {
    auto listed = co_await list_bucket_objects(handle, "keys/");
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    std::vector<std::string> names;
    for (auto& object : *listed)
        if (object.name.ends_with(".json"))
            names.push_back(std::move(object.name));
    co_return names;
}

std::vector<ListedArchive> archives_of_listing(
    const std::vector<std::pair<std::string, std::uint64_t>>& listed) {
    std::vector<ListedArchive> out;
    for (const auto& [name, size] : listed) {
        // Names that do not parse as archive keys are skipped without an error, so a bucket may
        // hold key files and foreign objects beside its archives.
        auto parsed = records::parse_bucket_archive_key(name);
        if (!parsed)
            continue;
        out.push_back(ListedArchive{name, std::move(parsed->name.computer),
                                    std::move(parsed->computer_id), parsed->name.created_at, size,
                                    parsed->name.sealed});
    }
    // Times 5, 9 and 5 with keys b, c and a come out as c, a, b: the newest first, then the two
    // equal times by key. The order therefore does not depend on the listing's order.
    std::ranges::stable_sort(out, [](const ListedArchive& a, const ListedArchive& b) {
        if (a.created_at != b.created_at)
            return a.created_at > b.created_at;
        return a.key < b.key;
    });
    return out;
}

std::string serialize_listed_archives(const std::vector<ListedArchive>& archives) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& a : archives) {
        w.begin_object();
        w.key("key").string(a.key);
        w.key("computer").string(a.computer);
        w.key("computer_id").string(a.computer_id);
        w.key("created_at").string(format_datetime_utc(a.created_at));
        w.key("size").unsigned_integer(a.size);
        w.key("sealed").boolean(a.sealed);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string serialize_bucket_test_answer(bool key_exists) {
    return key_exists ? R"({"key_exists":true})" : R"({"key_exists":false})";
}

boost::asio::awaitable<std::expected<std::string, CommandError>> run_bucket_test(
    records::BucketSettings settings, std::string secret,
    std::shared_ptr<const BucketHttpClient> client) {
    // Normalized before the handle is made, as add_backup_bucket also does, so the test and the
    // later addition work on the same form of the settings.
    settings = normalize_bucket_settings(std::move(settings));
    auto built = client_or_new(std::move(client));
    if (!built)
        co_return std::unexpected(CommandError{std::move(built.error().message), ErrorCode::internal, {}});
    auto handle = make_bucket_handle(settings, std::move(secret), std::move(*built));
    if (!handle)
        co_return bucket_failure(handle.error());
    auto tested = co_await test_bucket_connection(*handle);
    if (!tested)
        co_return bucket_failure(tested.error());
    auto keys = co_await list_bucket_key_files(*handle);
    if (!keys)
        co_return bucket_failure(keys.error());
    // The answer is true as soon as one ".json" name is listed under "keys/". The files are not
    // opened, so it says nothing about whether a passphrase fits them.
    co_return serialize_bucket_test_answer(!keys->empty());
}

boost::asio::awaitable<std::expected<std::string, CommandError>> run_archive_listing(
    std::shared_ptr<BackupFolderState> state, BucketRef ref,
    std::shared_ptr<const BucketHttpClient> client) {
    auto loaded = load_bucket_settings_and_secret(*state, ref);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    auto built = client_or_new(std::move(client));
    if (!built)
        co_return std::unexpected(CommandError{std::move(built.error().message), ErrorCode::internal, {}});
    auto handle = make_bucket_handle(loaded->settings, std::move(loaded->secret), std::move(*built));
    if (!handle)
        co_return bucket_failure(handle.error());
    auto listed = co_await list_bucket_objects(*handle, "");
    if (!listed)
        co_return bucket_failure(listed.error());
    // The empty prefix above asks for all of the place's objects. They are reduced to name and
    // size pairs here, the form archives_of_listing takes, and that function does the filtering.
    std::vector<std::pair<std::string, std::uint64_t>> names;
    names.reserve(listed->size());
    for (auto& object : *listed)
        names.emplace_back(std::move(object.name), object.size);
    co_return serialize_listed_archives(archives_of_listing(names));
}

}  // namespace nt::backup
