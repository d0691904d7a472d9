#include "platform/native_messaging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/uid.hpp"

namespace nt::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_chromium_ids[] = {"hfmbakpcojdeingalpfkhcmeobjdnlgi",
                                               "pgjlbnchaoemkdifbpjganhmlcoekfdb"};
constexpr std::string_view k_chromium_roots[] = {"google-chrome", "chromium", "microsoft-edge",
                                                 "BraveSoftware/Brave-Browser"};

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(out).str();
}

std::string errno_text(std::string_view what, const fs::path& path, int error) {
    std::string m(what);
    m += ' ';
    m += path.string();
    m += ": ";
    m += std::strerror(error);
    return m;
}

// The whole text under a temporary name beside the target, then renamed onto it, so a
// browser never reads half a manifest.
TextResult<void> write_replacing(const fs::path& target, std::string_view text) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return text_error("cannot create " + target.parent_path().string() + ": " + ec.message());
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                 new_uuid_v4_text() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return text_error(errno_text("cannot write", temp, errno));
    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return text_error(errno_text("cannot write", temp, error));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return text_error(errno_text("cannot write", temp, error));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return text_error(errno_text("cannot write", target, error));
    }
    return {};
}

bool is_executable_file(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> manifest_host_path(const fs::path& file) {
    auto text = read_whole(file);
    if (!text)
        return std::nullopt;
    auto parsed = json::parse_json(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto path = parsed->find("path");
    if (path == parsed->end() || !path->is_string())
        return std::nullopt;
    return path->get<std::string>();
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

NativeHostPlaces current_native_host_places() {
    NativeHostPlaces places;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        places.program_folder = exe.parent_path();
    const char* home = env("HOME");
    places.home = home != nullptr ? fs::path(home) : fs::path("/");
    const char* config = env("XDG_CONFIG_HOME");
    places.config_home =
        config != nullptr && *config == '/' ? fs::path(config) : places.home / ".config";
    return places;
}

std::vector<ManifestPlace> native_manifest_places(const NativeHostPlaces& places) {
    std::vector<ManifestPlace> out;
    for (const auto root : k_chromium_roots)
        out.push_back({places.config_home / std::string(root) / "NativeMessagingHosts" /
                           std::string(k_native_manifest_file),
                       false});
    out.push_back({places.home / ".mozilla" / "native-messaging-hosts" /
                       std::string(k_native_manifest_file),
                   true});
    return out;
}

std::string native_host_manifest(bool firefox, std::string_view host_path) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    if (firefox) {
        w.key("allowed_extensions").begin_array().string(k_firefox_extension_id).end_array();
    } else {
        w.key("allowed_origins").begin_array();
        for (const auto id : k_chromium_ids)
            w.string("chrome-extension://" + std::string(id) + "/");
        w.end_array();
    }
    w.key("description").string("Noral Tac");
    w.key("name").string(k_native_host_name);
    w.key("path").string(host_path);
    w.key("type").string("stdio");
    w.end_object();
    std::string text = w.take();
    text += '\n';
    return text;
}

std::expected<void, RegistrationError> register_native_host(const NativeHostPlaces& places) {
    if (!places.program_folder)
        return std::unexpected(
            RegistrationError{RegistrationFailure::registration, std::string(k_no_app_folder)});
    const fs::path host = *places.program_folder / std::string(k_native_host_program);
    if (!is_executable_file(host))
        return std::unexpected(RegistrationError{RegistrationFailure::host_missing, host.string()});
    for (const auto& place : native_manifest_places(places)) {
        const std::string text = native_host_manifest(place.firefox, host.string());
        if (auto old = read_whole(place.file); old && *old == text)
            continue;
        if (auto written = write_replacing(place.file, text); !written)
            return std::unexpected(
                RegistrationError{RegistrationFailure::registration, written.error().message});
    }
    return {};
}

TextResult<void> unregister_native_host(const NativeHostPlaces& places) {
    if (!places.program_folder)
        return text_error(std::string(k_no_app_folder));
    const fs::path host = *places.program_folder / std::string(k_native_host_program);
    for (const auto& place : native_manifest_places(places)) {
        // Another installation's manifest (or one this build cannot read) is not ours.
        const auto named = manifest_host_path(place.file);
        if (!named || *named != host.string())
            continue;
        if (::unlink(place.file.c_str()) != 0 && errno != ENOENT)
            return text_error(errno_text("cannot remove", place.file, errno));
    }
    return {};
}

bool host_registration_wanted() {
    const char* wanted = std::getenv("NORALTAC_REGISTER_HOST");
    if (wanted != nullptr && std::string_view(wanted) == "1")
        return true;
    return std::getenv("NORALTAC_DATA_DIR") == nullptr;
}

}  // namespace nt::platform
