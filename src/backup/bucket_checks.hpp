#pragma once

// The checks the bucket dialogs rest on: a write and a delete with the given keys, the key
// files of sealed archives, and the archives a bucket holds; with the answers of the
// commands built on them and the command error of a bucket failure.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/bucket_places.hpp"
#include "backup/s3_client.hpp"
#include "core/error.hpp"
#include "records/backup_values.hpp"

namespace nt::backup {

// The command error of a bucket failure: its own text, code and reason by its kind.
CommandError s3_error_to_command_error(const S3Error& error);

inline constexpr std::string_view k_test_object_prefix = ".noraltac-test-";
inline constexpr std::string_view k_test_object_body = "Noral Tac connection test\n";

// Stores a fresh test object under the place's prefix and deletes it again.
boost::asio::awaitable<S3Result<void>> test_bucket_connection(const BucketHandle& handle);

// The listed names under "keys/" that end in ".json", in listing order.
boost::asio::awaitable<S3Result<std::vector<std::string>>> list_bucket_key_files(
    const BucketHandle& handle);

// One archive a bucket holds, as list_archives answers it.
struct ListedArchive {
    std::string key;
    std::string computer;
    std::string computer_id;
    records::UtcTime created_at{};
    std::uint64_t size = 0;
    bool sealed = false;
    friend bool operator==(const ListedArchive&, const ListedArchive&) = default;
};

// The archives among listed names (name, size), newest first, equal times by key.
std::vector<ListedArchive> archives_of_listing(
    const std::vector<std::pair<std::string, std::uint64_t>>& listed);

// [{"key","computer","computer_id","created_at","size","sealed"},...]
std::string serialize_listed_archives(const std::vector<ListedArchive>& archives);
// {"key_exists":true}
std::string serialize_bucket_test_answer(bool key_exists);

// The bodies of test_backup_bucket and list_archives: the JSON answer or the command error.
// `client` none: a fresh one of build_bucket_http_client.
boost::asio::awaitable<std::expected<std::string, CommandError>> run_bucket_test(
    records::BucketSettings settings, std::string secret,
    std::shared_ptr<const BucketHttpClient> client = nullptr);
boost::asio::awaitable<std::expected<std::string, CommandError>> run_archive_listing(
    std::shared_ptr<BackupFolderState> state, BucketRef ref,
    std::shared_ptr<const BucketHttpClient> client = nullptr);

}  // namespace nt::backup
