#include "platform/desktop_files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/system_facts.hpp"

extern char** environ;

namespace nt::platform {

namespace {

constexpr std::string_view k_mime_package = R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/vnd.noral.list+json">
    <comment>Noral Tac list</comment>
    <sub-class-of type="application/json"/>
    <glob pattern="*.ntac"/>
  </mime-type>
</mime-info>
)";

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

std::string system_text(int error) {
    return std::strerror(error);
}

// Replaces path through a temporary beside it, so a reader never sees half an entry.
// Answers whether the file changed; an identical file is left untouched.
TextResult<bool> write_if_changed(const std::filesystem::path& path, std::string_view content) {
    if (auto old = read_text_if_present(path); old && *old && **old == content)
        return false;
    if (auto ec = create_private_folders(path.parent_path()))
        return text_error("cannot create the folder " + path.parent_path().string() + ": " +
                          ec.message());
    auto temp = path;
    temp += ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return text_error("cannot write " + temp.string() + ": " + system_text(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return text_error("cannot write " + temp.string() + ": " + system_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return text_error("cannot write " + path.string() + ": " + system_text(error));
    }
    return true;
}

TextResult<bool> remove_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return text_error("cannot remove " + path.string() + ": " + system_text(errno));
}

// Runs a desktop cache tool found on PATH, quietly, and waits for it. A missing tool or
// its failure leaves the caches as they are; the desktop then reads the entries later.
void run_cache_tool(const char* tool, const std::filesystem::path& folder) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return;
    for (int fd : {0, 1, 2})
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                           0);
    std::string folder_text = folder.native();
    char* argv[] = {const_cast<char*>(tool), folder_text.data(), nullptr};
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

TextResult<std::string> entry_text(const std::filesystem::path& program,
                                   std::string_view exec_arguments, std::string_view extra_lines) {
    auto quoted = quote_exec_argument(program.native());
    if (!quoted)
        return text_error("the program path " + utf8::to_valid(program.native()) +
                          " cannot be written into a desktop entry");
    std::string out =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Noral Tac\n"
        "Exec=";
    out += *quoted;
    out += ' ';
    out += exec_arguments;
    out += "\nTerminal=false\n";
    out += extra_lines;
    return out;
}

// The key file's own boolean form: "true" or "false", nothing else.
bool marked_hidden(std::string_view entry) {
    bool in_main_group = false;
    std::istringstream lines{std::string(entry)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto key = std::string_view(line).substr(0, eq);
        auto value = std::string_view(line).substr(eq + 1);
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (key == "Hidden")
            return value == "true";
    }
    return false;
}

}  // namespace

std::optional<DesktopPlaces> desktop_places() {
    const auto home = home_folder();
    auto data = absolute_env("XDG_DATA_HOME");
    auto config = absolute_env("XDG_CONFIG_HOME");
    if ((!data || !config) && !home)
        return std::nullopt;
    if (!data)
        data = *home / ".local" / "share";
    if (!config)
        config = *home / ".config";
    DesktopPlaces p;
    p.handler_entry = *data / "applications" / k_desktop_file_name;
    p.mime_folder = *data / "mime";
    p.mime_package = p.mime_folder / "packages" / k_mime_package_file_name;
    p.autostart_entry = *config / "autostart" / k_desktop_file_name;
    return p;
}

namespace {

// The characters that make the desktop entry format ask for quotes.
bool reserved_in_exec(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> quote_exec_argument(std::string_view argument) {
    if (!utf8::is_valid(argument))
        return std::nullopt;
    // A plain path goes bare: simple launchers (xdg-open without a desktop session among
    // them) take the first word of Exec as the program, quotes and all.
    if (!argument.empty() && std::ranges::none_of(argument, reserved_in_exec)) {
        std::string out;
        for (char c : argument) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F)
                return std::nullopt;
            out += c;
            if (c == '%')
                out += '%';
        }
        return out;
    }
    std::string out = "\"";
    for (char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return std::nullopt;
        switch (c) {
            // Inside double quotes these four take a backslash; the key file then asks for
            // every backslash to be doubled, as it reads escapes before the Exec quoting.
            case '"':
            case '`':
            case '$':
                out += "\\\\";
                out += c;
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            // Not a field code.
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

TextResult<std::string> handler_entry_text(const std::filesystem::path& program) {
    std::string extra = "MimeType=x-scheme-handler/noraltac;";
    extra += k_list_media_type;
    extra += ";\n";
    return entry_text(program, "%u", extra);
}

TextResult<std::string> autostart_entry_text(const std::filesystem::path& program) {
    return entry_text(program, "--autostart", "");
}

std::string_view list_mime_package_text() {
    return k_mime_package;
}

TextResult<std::filesystem::path> running_program_path() {
    if (const auto image = absolute_env("APPIMAGE")) {
        struct stat st;
        if (::stat(image->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return *image;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return text_error("cannot find the running program: " + ec.message());
    // Replaced while running (an update): the new file under the old name is the one to
    // start next time.
    constexpr std::string_view deleted = " (deleted)";
    const std::string& text = exe.native();
    if (text.ends_with(deleted)) {
        std::filesystem::path original(text.substr(0, text.size() - deleted.size()));
        if (std::filesystem::is_regular_file(original, ec))
            return original;
    }
    return exe;
}

TextResult<void> install_link_handler(const std::filesystem::path& program) {
    const auto places = desktop_places();
    if (!places)
        return text_error("cannot find the home folder");
    auto entry = NT_TRY(handler_entry_text(program));
    auto entry_changed = NT_TRY(write_if_changed(places->handler_entry, entry));
    auto mime_changed = NT_TRY(write_if_changed(places->mime_package, k_mime_package));
    if (entry_changed)
        run_cache_tool("update-desktop-database", places->handler_entry.parent_path());
    if (mime_changed)
        run_cache_tool("update-mime-database", places->mime_folder);
    return {};
}

TextResult<void> remove_link_handler() {
    const auto places = desktop_places();
    if (!places)
        return text_error("cannot find the home folder");
    auto entry_removed = remove_if_present(places->handler_entry);
    auto mime_removed = remove_if_present(places->mime_package);
    if (entry_removed.value_or(true))
        run_cache_tool("update-desktop-database", places->handler_entry.parent_path());
    if (mime_removed.value_or(true))
        run_cache_tool("update-mime-database", places->mime_folder);
    if (!entry_removed)
        return std::unexpected(entry_removed.error());
    if (!mime_removed)
        return std::unexpected(mime_removed.error());
    return {};
}

TextResult<bool> autostart_enabled() {
    const auto places = desktop_places();
    if (!places)
        return false;
    auto content = read_text_if_present(places->autostart_entry);
    if (!content) {
        // An entry that is not UTF-8 is still there and still started by the desktop.
        if (content.error() == std::errc::illegal_byte_sequence)
            return true;
        return text_error("cannot read " + places->autostart_entry.string() + ": " +
                          content.error().message());
    }
    return content->has_value() && !marked_hidden(**content);
}

TextResult<void> set_autostart_enabled(bool enabled, const std::filesystem::path& program) {
    const auto places = desktop_places();
    if (!places)
        return text_error("cannot find the home folder");
    if (!enabled) {
        NT_TRY(remove_if_present(places->autostart_entry));
        return {};
    }
    auto entry = NT_TRY(autostart_entry_text(program));
    NT_TRY(write_if_changed(places->autostart_entry, entry));
    return {};
}

std::expected<bool, CommandError> get_autostart() {
    auto enabled = autostart_enabled();
    if (!enabled)
        return std::unexpected(internal_error(std::move(enabled.error().message)));
    return *enabled;
}

std::expected<void, CommandError> set_autostart(bool enabled) {
    std::filesystem::path program;
    if (enabled) {
        auto found = running_program_path();
        if (!found)
            return std::unexpected(internal_error(std::move(found.error().message)));
        program = std::move(*found);
    }
    auto done = set_autostart_enabled(enabled, program);
    if (!done)
        return std::unexpected(internal_error(std::move(done.error().message)));
    return {};
}

}  // namespace nt::platform
