/*
 * Turns a JSON update feed into an optional newer build, downloads that build's package and puts
 * it in place of the running AppImage. make_http_updater refuses unusable settings before any
 * request is made, then hands out an HttpUpdater that keeps nothing but those settings, so the
 * caller carries the Update from check to download and the bytes from download to install. check
 * leaves the judging of the answer to read_update_feed, and download returns bytes only after
 * check_package_signature accepted them. install verifies nothing itself, so its argument must be
 * what download returned.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "updates/minisign.hpp"
#include "updates/version.hpp"

namespace nt::updates {

namespace {

using nlohmann::json;

// An update package is one program file; anything far larger is not one of ours.
constexpr std::uint64_t k_max_package_bytes = 1024ull * 1024 * 1024;
// The feed is parsed from one string in memory, so its size is capped at 1 MiB, far below the cap
// for packages.
constexpr std::uint64_t k_max_feed_bytes = 1024 * 1024;

// The std::unexpected it returns converts to any std::expected with UpdaterError as its error, so
// functions with different value types can all return it directly.
std::unexpected<UpdaterError> fail(UpdaterErrorKind kind, std::string message) {
    return std::unexpected(UpdaterError{kind, std::move(message)});
}
std::unexpected<UpdaterError> unreadable_feed(std::string what) {
    return fail(UpdaterErrorKind::other, "the update feed is unreadable: " + what);
}

bool is_https(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (address.size() <= scheme.size())
        return false;
    // std::tolower is undefined for negative values, and a non-ASCII byte may be negative as a
    // plain char, hence the cast.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i])
            return false;
    return true;
}

// A member that must be text when present; null counts as absent.
std::expected<std::optional<std::string>, UpdaterError> optional_text(const json& object,
                                                                      std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return unreadable_feed("`" + std::string(key) + "` is not text");
    return it->get<std::string>();
}

struct BuildEntry {
    std::string url;
    std::string signature;
};

// Both members are required here although optional_text lets each be absent: a missing or null one
// is an error that names `where`, while one of the wrong type returns early through NT_TRY.
std::expected<BuildEntry, UpdaterError> read_entry(const json& object, std::string_view where) {
    auto url = NT_TRY(optional_text(object, "url"));
    auto signature = NT_TRY(optional_text(object, "signature"));
    if (!url || !signature)
        return unreadable_feed(std::string(where) + " lacks `url` or `signature`");
    if (!is_https(*url))
        return unreadable_feed("the download address is not https: " + *url);
    return BuildEntry{std::move(*url), std::move(*signature)};
}

class HttpUpdater final : public Updater {
  public:
    explicit HttpUpdater(UpdateSettings settings) : settings_(std::move(settings)) {}

    std::expected<std::optional<Update>, UpdaterError> check() override {
        http::Request request;
        request.url = settings_.feed_address;
        request.headers = {"Accept: application/json"};
        request.timeout = settings_.request_timeout;
        request.total_timeout = settings_.request_timeout;
        request.max_body_bytes = k_max_feed_bytes;
        request.ca_file = settings_.ca_file;
        auto response = http::get(request);
        // Every transport failure counts as network here; download sorts them by kind instead.
        if (!response)
            return fail(UpdaterErrorKind::network, response.error().message);
        return read_update_feed(response->status, response->body, settings_);
    }

    std::expected<std::string, UpdaterError> download(const Update& update,
                                                      const DownloadChunk& on_chunk,
                                                      std::stop_token stop) override {
        // read_entry already checked this address, but the Update comes in from the caller, so it
        // is checked again before use.
        if (!is_https(update.download_url))
            return fail(UpdaterErrorKind::other,
                        "the download address is not https: " + update.download_url);
        http::Request request;
        request.url = update.download_url;
        // Unlike in check, total_timeout keeps its default here.
        request.timeout = settings_.request_timeout;
        request.max_body_bytes = k_max_package_bytes;
        request.ca_file = settings_.ca_file;
        request.stop = std::move(stop);
        // An empty std::function throws when called, so the hook is set only for a real callback.
        // It captures on_chunk by reference, which holds because the request does not outlive this
        // call.
        if (on_chunk) {
            request.on_chunk = [&on_chunk](std::string_view chunk,
                                           std::optional<std::uint64_t> total) {
                on_chunk(chunk.size(), total);
            };
        }
        auto response = http::get(request);
        if (!response) {
            // The kind decides what the user is told: problem_of turns network into no_connection,
            // and other into a plain failure.
            const auto kind = response.error().kind;
            const bool network = kind == http::ErrorKind::connection ||
                                 kind == http::ErrorKind::timeout ||
                                 kind == http::ErrorKind::too_many_redirects;
            return fail(network ? UpdaterErrorKind::network : UpdaterErrorKind::other,
                        response.error().message);
        }
        if (response->status < 200 || response->status > 299) {
            return fail(UpdaterErrorKind::network,
                        "the download server answered HTTP " + std::to_string(response->status));
        }
        // NT_TRY returns the error from here, so a body that fails verification never reaches the
        // caller.
        NT_TRY(check_package_signature(settings_, update, response->body));
        return std::move(response->body);
    }

    std::expected<void, UpdaterError> install(std::string_view package) override {
        if (!settings_.appimage_path) {
            return fail(UpdaterErrorKind::other,
                        "this copy does not update itself: it does not run as an AppImage");
        }
        if (auto ok = replace_file_atomically(*settings_.appimage_path, package); !ok)
            return fail(UpdaterErrorKind::other, ok.error());
        return {};
    }

  private:
    // Set once by the constructor; check, download and install only read it.
    UpdateSettings settings_;
};

// Reads errno at the moment of the call, so it describes the latest failed system call.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::expected<std::optional<Update>, UpdaterError> read_update_feed(
    long status, std::string_view body, const UpdateSettings& settings) {
    if (status == 204)
        return std::nullopt;
    if (status < 200 || status > 299)
        return fail(UpdaterErrorKind::other,
                    "the update server answered HTTP " + std::to_string(status));
    auto parsed = nt::json::parse_json(body);
    if (!parsed)
        return unreadable_feed(parsed.error().message);
    const json& feed = *parsed;
    if (!feed.is_object())
        return unreadable_feed("it is not a JSON object");

    auto version_text = optional_text(feed, "version");
    if (!version_text)
        return std::unexpected(version_text.error());
    // An absent or null `version` falls back to `name`; a `version` that is present but not text
    // has already been refused above.
    if (!*version_text) {
        version_text = optional_text(feed, "name");
        if (!version_text)
            return std::unexpected(version_text.error());
    }
    if (!*version_text)
        return unreadable_feed("it names no `version`");
    // These two are read before the versions are compared, so a malformed member makes the feed an
    // error even when it offers nothing newer. `pub_date` is checked for its type and then
    // dropped.
    auto notes = NT_TRY(optional_text(feed, "notes"));
    NT_TRY(optional_text(feed, "pub_date"));

    const auto offered = parse_version(**version_text);
    if (!offered)
        return unreadable_feed("`" + **version_text + "` is not a semantic version");
    const auto running = parse_version(settings.running_version);
    if (!running) {
        return fail(UpdaterErrorKind::other,
                    "the running version is not a semantic version: " + settings.running_version);
    }
    // Only a strictly greater version counts: running 1.4.0 with 1.4.0 or 1.3.9 offered yields no
    // update. The builds are looked up after this, so no_build_for_system can arise only when a
    // newer version exists.
    if (compare_versions(*offered, *running) != std::strong_ordering::greater)
        return std::nullopt;

    // A placeholder, since std::expected needs a value or an error; both branches below overwrite
    // it.
    std::expected<BuildEntry, UpdaterError> entry = std::unexpected(UpdaterError{});
    const auto platforms = feed.find("platforms");
    if (platforms != feed.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return unreadable_feed("`platforms` is not an object");
        // The more specific key wins. With the settings `linux`, `x86_64` and `appimage`, the feed
        // is searched for `linux-x86_64-appimage` first and then for `linux-x86_64`.
        const std::string base = settings.system_name + "-" + settings.processor_name;
        const std::string full = base + "-" + settings.installer_kind;
        auto it = platforms->find(full);
        if (it == platforms->end())
            it = platforms->find(base);
        if (it == platforms->end()) {
            return fail(UpdaterErrorKind::no_build_for_system,
                        "the update feed names no build for " + full + " or " + base);
        }
        if (!it->is_object())
            return unreadable_feed("the build entry `" + it.key() + "` is not an object");
        entry = read_entry(*it, "the build entry `" + it.key() + "`");
    } else {
        // Without `platforms`, or with a null one, the feed describes a single build and carries
        // `url` and `signature` at its top level.
        entry = read_entry(feed, "the feed");
    }
    if (!entry)
        return std::unexpected(entry.error());
    // The version is passed on as the feed spelled it, because check_package_signature compares it
    // as text.
    return Update{**version_text, std::move(notes), std::move(entry->url),
                  std::move(entry->signature)};
}

std::expected<void, UpdaterError> check_package_signature(const UpdateSettings& settings,
                                                          const Update& update,
                                                          std::string_view package) {
    // An unreadable key is a fault of the settings and not of the package, so it is reported as
    // other; every later failure in this function is bad_signature.
    auto key = parse_minisign_public_key(settings.public_key);
    if (!key)
        return fail(UpdaterErrorKind::other, key.error());
    const auto signature_file = decode_base64(update.signature);
    if (!signature_file)
        return fail(UpdaterErrorKind::bad_signature, "the signature is not base64 text");
    auto comment = verify_minisign(*key, *signature_file, package);
    if (!comment)
        return fail(UpdaterErrorKind::bad_signature, comment.error().message);
    // A valid signature proves who signed the bytes, not which release they are: an older signed
    // package listed under a newer number would pass without this step. The comparison is on exact
    // text, so `1.4.0` and `1.4.0+1` differ.
    if (settings.require_signed_version) {
        const auto signed_version = trusted_comment_field(*comment, "version");
        if (!signed_version)
            return fail(UpdaterErrorKind::bad_signature, "the signature names no version");
        if (*signed_version != update.version) {
            return fail(UpdaterErrorKind::bad_signature, "the signature is for version " +
                                                             std::string(*signed_version) +
                                                             ", not for " + update.version);
        }
    }
    return {};
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::string_view bytes) {
    // The target must already exist, since its mode is copied to the new file further down.
    struct stat old_file;
    if (::stat(target.c_str(), &old_file) != 0)
        return std::unexpected(errno_text("cannot read", target));
    const std::filesystem::path folder = target.parent_path();
    // rename cannot cross file systems, so the temporary file lives beside the target. mkstemp
    // writes the unique name over the X characters, after which `temp` holds the real path used
    // below.
    std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return std::unexpected(errno_text("cannot create a file beside", target));
    // The message is built as the argument, before this body runs, so close and unlink cannot
    // change the errno it reports.
    const auto give_up = [&](std::string message) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(message));
    };
    // write may accept fewer bytes than asked. If 4096 of 10000 are taken, `done` becomes 4096 and
    // the next call offers the remaining 5904. A call interrupted by a signal is simply repeated.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return give_up(errno_text("cannot write", temp));
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file readable and writable by its owner only, so without this step the
    // new program could not be executed. The mask keeps the permission, set-id and sticky bits and
    // drops the file type.
    if (::fchmod(fd, old_file.st_mode & 07777) != 0)
        return give_up(errno_text("cannot set the permissions of", temp));
    // The data must be on disk before the rename; otherwise a power loss could leave the target's
    // name on a file with missing contents.
    if (::fsync(fd) != 0)
        return give_up(errno_text("cannot flush", temp));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(errno_text("cannot close", temp));
    }
    // The descriptor is closed by now, so give_up, which would close it again, is not used. The
    // message is taken before unlink can change errno.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::string message = errno_text("cannot replace", target);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(message));
    }
    // The rename itself must survive a power loss too.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The rename has already taken effect, so failing to open or flush the folder is not reported.
    // A target without a folder part uses the current directory.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The key and the running version are parsed only to prove that they can be, and the results are
// dropped; check_package_signature and read_update_feed parse them again when needed.
std::expected<std::unique_ptr<Updater>, UpdaterError> make_http_updater(UpdateSettings settings) {
    if (settings.feed_address.empty())
        return fail(UpdaterErrorKind::other, "this build has no update feed address");
    if (!is_https(settings.feed_address)) {
        return fail(UpdaterErrorKind::other,
                    "the update feed address is not https: " + settings.feed_address);
    }
    if (settings.public_key.empty())
        return fail(UpdaterErrorKind::other, "this build has no update signing key");
    auto key = parse_minisign_public_key(settings.public_key);
    if (!key)
        return fail(UpdaterErrorKind::other, key.error());
    if (!parse_version(settings.running_version)) {
        return fail(UpdaterErrorKind::other,
                    "the running version is not a semantic version: " + settings.running_version);
    }
    return std::make_unique<HttpUpdater>(std::move(settings));
}

}  // namespace nt::updates
