#include "platform/system_facts.hpp"

#include <gio/gio.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace nt::platform {
namespace {

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One value of an os-release line: a shell-like word, quoted or not, with the escapes of
// the format undone.
std::string unquote_os_release_value(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'')
            return std::string(value);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
            ++i;
        }
        out += value[i];
    }
    return out;
}

std::optional<std::string> settings_text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    if (value == nullptr)
        return std::nullopt;
    std::string text(value);
    g_free(value);
    return text;
}

}  // namespace

std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::optional<std::string> distribution_from_os_release(std::string_view text) {
    std::optional<std::string> pretty, name, version;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim_white_space(text.substr(start, end - start));
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        std::string value = unquote_os_release_value(line.substr(equals + 1));
        if (value.empty() || !utf8::is_valid(value))
            continue;
        if (key == "PRETTY_NAME")
            pretty = std::move(value);
        else if (key == "NAME")
            name = std::move(value);
        else if (key == "VERSION")
            version = std::move(value);
    }
    if (pretty)
        return pretty;
    if (name)
        return version ? *name + " " + *version : *name;
    return std::nullopt;
}

SystemRelease read_system_release() {
    SystemRelease release;
    auto text = read_small_file("/etc/os-release");
    if (!text)
        text = read_small_file("/usr/lib/os-release");
    if (text)
        release.distribution = distribution_from_os_release(*text);
    utsname names{};
    if (::uname(&names) == 0 && names.release[0] != '\0' && utf8::is_valid(names.release))
        release.kernel = names.release;
    return release;
}

std::string describe_system(const SystemRelease& release, std::string_view architecture) {
    std::string line = release.distribution.value_or("Linux");
    if (release.kernel)
        line += " (kernel " + *release.kernel + ")";
    line += ", ";
    line += architecture;
    return line;
}

std::string describe_this_system() {
    return describe_system(read_system_release(), build_architecture());
}

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

bool desktop_uses_proxy_auto_config() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return false;
    // Looked up first: creating settings of a schema that is not installed aborts.
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (schema == nullptr)
        return false;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    const auto mode = settings_text(settings, "mode");
    const auto address = settings_text(settings, "autoconfig-url");
    g_object_unref(settings);
    return mode == "auto" && address && !trim_white_space(*address).empty();
}

std::string computer_name_from_host_name(std::string_view host_name) {
    if (!utf8::is_valid(host_name))
        host_name = {};
    std::string_view name = trim_white_space(host_name);
    while (name.ends_with(".local"))
        name.remove_suffix(6);
    while (name.ends_with(".lan"))
        name.remove_suffix(4);
    return name.empty() ? std::string("Computer") : std::string(name);
}

std::string computer_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        buffer[0] = '\0';
    return computer_name_from_host_name(buffer);
}

}  // namespace nt::platform
