#pragma once

// The bucket operations besides the multipart upload: list, download into a file, delete,
// store a small object, abort an upload, and clear a saved upload that will not go on; and
// the upload of a file, in one request or in parts with its resume state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/s3_client.hpp"

namespace nt::backup {

struct BucketObject {
    // The key with the handle's prefix removed.
    std::string name;
    std::optional<std::string> etag;
    std::uint64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modified;
};

// A listing that goes on past this many entries (or pages) is not believed.
inline constexpr std::size_t k_most_listed_objects = 1'000'000;
inline constexpr std::size_t k_most_list_pages = 20'000;

// A listing also ends (BadAnswer) once it has taken the client's listing limit.
boost::asio::awaitable<S3Result<std::vector<BucketObject>>> list_bucket_objects(
    const BucketHandle& handle, std::string sub_prefix);

// The target's name with ".part" appended, in the target's folder.
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// Streams the object into the target. The body ends at its declared length, else at `most`
// bytes (more is BadAnswer); an answer that receives nothing for the client's stall limit
// is Offline.
boost::asio::awaitable<S3Result<void>> download_bucket_object_to_file(
    const BucketHandle& handle, std::string name, std::filesystem::path target,
    std::optional<std::uint64_t> most = std::nullopt);

boost::asio::awaitable<S3Result<void>> delete_bucket_object(const BucketHandle& handle,
                                                            std::string name);

// `key` is the full object key; the caller has run the endpoint check.
boost::asio::awaitable<S3Result<void>> put_bucket_object(const BucketHandle& handle,
                                                         const EndpointPass& pass, std::string key,
                                                         std::string bytes);

// Keeps the error's code (NoSuchUpload matters to callers).
boost::asio::awaitable<S3Result<void>> abort_bucket_upload(const BucketHandle& handle,
                                                           const EndpointPass& pass,
                                                           std::string key, std::string upload_id);

boost::asio::awaitable<S3Result<void>> abort_saved_upload(const BucketHandle& handle,
                                                          std::filesystem::path state_path);

// ---- Uploads ----

inline constexpr std::uint32_t k_most_upload_parts = 10'000;

boost::asio::awaitable<S3Result<void>> upload_file_to_bucket(const BucketHandle& handle,
                                                             std::string name,
                                                             std::filesystem::path file,
                                                             std::filesystem::path state_path);

boost::asio::awaitable<S3Result<void>> upload_file_in_parts(
    const BucketHandle& handle, const EndpointPass& pass, std::string key,
    std::filesystem::path file, std::filesystem::path state_path, std::uint64_t size,
    std::uint64_t modified_ns);

// Removes the state file when the error's code says the upload cannot go on.
void forget_upload_on_code(const S3Error& error, const std::filesystem::path& state_path);
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace nt::backup
