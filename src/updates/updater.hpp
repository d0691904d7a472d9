#pragma once

// The updater: reads the update feed, downloads a package and checks its minisign
// signature, and installs it. All calls block (network, disk); run them on the blocking
// pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updates/update_settings.hpp"

namespace nt::updates {

// What a check found: a build newer than the running one.
struct Update {
    std::string version;
    // Release notes as plain text.
    std::optional<std::string> notes;
    std::string download_url;
    // The base64 text of the package's minisign signature file.
    std::string signature;
    friend bool operator==(const Update&, const Update&) = default;
};

enum class UpdaterErrorKind : std::uint8_t {
    // The feed lists builds, but none for this system.
    no_build_for_system,
    // The server could not be reached, the transfer broke, or the answer was unsuccessful.
    network,
    // The package's signature does not verify, cannot be decoded, or names no version or
    // another one than the feed announced.
    bad_signature,
    other,
};

struct UpdaterError {
    UpdaterErrorKind kind = UpdaterErrorKind::other;
    // The updater's own description, for diagnostics.
    std::string message;
    friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

// Told about every piece of a download: its length and the announced total, if any.
using DownloadChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
  public:
    virtual ~Updater() = default;

    // No update (nothing newer for this system), an update, or an error.
    virtual std::expected<std::optional<Update>, UpdaterError> check() = 0;
    // The package, once its signature checked out. A stop request abandons the transfer.
    virtual std::expected<std::string, UpdaterError> download(const Update& update,
                                                              const DownloadChunk& on_chunk,
                                                              std::stop_token stop) = 0;
    // Puts the package in place of the running program. Returns when that failed, or when
    // the program keeps running after it.
    virtual std::expected<void, UpdaterError> install(std::string_view package) = 0;
};

using UpdaterFactory = std::function<std::expected<std::unique_ptr<Updater>, UpdaterError>()>;

// Reads the feed's answer: 204 is no update; any other unsuccessful status, or a body that
// is not a feed, is an error. An update is answered only for a version above the running
// one, and only with the build entry for this system.
std::expected<std::optional<Update>, UpdaterError> read_update_feed(long status,
                                                                    std::string_view body,
                                                                    const UpdateSettings& settings);

// Checks the downloaded package against the signature and, when the settings ask for it,
// the version the signature names.
std::expected<void, UpdaterError> check_package_signature(const UpdateSettings& settings,
                                                          const Update& update,
                                                          std::string_view package);

// Replaces the file at target with bytes through a temporary file in the same folder,
// keeping the old file's permissions, so that target names the old or the new program,
// never a part of one.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::string_view bytes);

// The updater over HTTPS; refuses settings without an https feed address, a readable
// public key or a semantic running version.
std::expected<std::unique_ptr<Updater>, UpdaterError> make_http_updater(UpdateSettings settings);

}  // namespace nt::updates
