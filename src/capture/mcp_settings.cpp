/*
 * Stores and reads the assistants' access level in the library's settings and builds the texts
 * that connect an assistant application to the tool server. Readers go through one helper that
 * drops errors, so a failed read ends in a default, while the writer reports its errors. The setup
 * texts start from the server path, which is derived from the running executable.
 */
#include "capture/mcp_settings.hpp"

#include <system_error>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "store/settings.hpp"

namespace nt::capture {

namespace fs = std::filesystem;

namespace {

// A failed read comes back as nullopt; the error goes no further, and callers fall back to their
// default.
std::optional<std::string> read_optional_setting(db::Connection& connection, std::string_view key) {
    auto value = store::read_app_setting_value(connection, key);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

}  // namespace

// An early return from NT_TRY skips the commit, so the two settings change together or not at all.
// Saving off leaves mcp_mode alone, which therefore still names the last level that was not off.
db::DbResult<void> save_mcp_access_setting(db::Connection& connection, Access access) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    const std::string_view name = mcp_tools::access_name(access);
    NT_TRY(store::upsert_app_setting(connection, "mcp_access", name));
    if (access != Access::off)
        NT_TRY(store::upsert_app_setting(connection, "mcp_mode", name));
    return tx.commit();
}

Access read_mcp_access(db::Connection& connection) {
    const auto stored = read_optional_setting(connection, "mcp_access");
    if (!stored)
        return Access::off;
    // A stored name that matches no access level counts as off too.
    return mcp_tools::access_from_name(*stored).value_or(Access::off);
}

McpStatus load_mcp_status(db::Connection& connection) {
    const Access access = read_mcp_access(connection);
    const auto mode = read_optional_setting(connection, "mcp_mode");
    const auto last_client = read_optional_setting(connection, "mcp_last_client");
    const auto last_at = read_optional_setting(connection, "mcp_last_at");
    return records::assistant::mcp_status_from_settings(
        mcp_tools::access_name(access),
        mode ? std::optional<std::string_view>(*mode) : std::nullopt,
        last_client ? std::optional<std::string_view>(*last_client) : std::nullopt,
        last_at ? std::optional<std::string_view>(*last_at) : std::nullopt);
}

std::expected<fs::path, std::string> mcp_server_exe_path() {
    std::error_code ec;
    // On Linux this link names the real executable, so a start through a symbolic link still finds
    // the folder where the program lies.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(ec.message());
    const fs::path folder = self.parent_path();
    if (folder.empty())
        return std::unexpected(std::string("the app has no folder"));
    return folder / std::string(k_mcp_server_program);
}

std::string quote_path_for_shell(std::string_view path) {
    // /opt/my app becomes "/opt/my app", while /opt/$x goes on to the single quotes below.
    if (path.find_first_of("\"$`\\!") == std::string_view::npos)
        return "\"" + std::string(path) + "\"";
    std::string out = "'";
    for (const char c : path) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: a$b'c becomes 'a$b'\''c'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

records::McpSetup build_mcp_setup(const fs::path& server) {
    records::McpSetup setup;
    setup.server = utf8::to_valid(server.native());
    std::error_code ec;
    // Tests the path as given, not the text made valid above. An error gives false, so a missing
    // program reads as not installed.
    setup.installed = fs::is_regular_file(server, ec);
    const std::string quoted = quote_path_for_shell(setup.server);
    setup.claude_code =
        "claude mcp add --scope user " + std::string(k_mcp_server_name) + " -- " + quoted;
    setup.codex = "codex mcp add " + std::string(k_mcp_server_name) + " -- " + quoted;
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("mcpServers").begin_object();
    w.key(k_mcp_server_name).begin_object();
    // JSON takes the bare path; shell quotes would become part of the file name here.
    w.key("command").string(setup.server);
    w.end_object();
    w.end_object();
    w.end_object();
    setup.json = w.take();
    return setup;
}

}  // namespace nt::capture
