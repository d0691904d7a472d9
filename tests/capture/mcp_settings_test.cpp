/*
 * Checks the assistants' access level as kept in the settings table, and the setup texts that tell
 * an assistant program how to start the server. The settings tests save or plant values in a
 * library of their own and compare the status reply as text. The setup tests need no library: they
 * work on paths, a temporary folder and the running program's own location, and let a real shell
 * confirm the quoting.
 */
#include "capture/mcp_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "store/library_test_support.hpp"
#include "store/settings.hpp"

namespace nt::capture {
namespace {

namespace fs = std::filesystem;

class McpSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib.make_folder();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }
    std::string status() { return records::assistant::respond_mcp_status(load_mcp_status(c)); }
    // Writes a key directly, past the save function, so that a test can plant values which a
    // normal save would not produce.
    void store(const char* key, const char* value) {
        ASSERT_TRUE(store::upsert_app_setting(c, key, value).has_value());
    }

    store::testing::LibraryFolder lib;
    db::Connection c;
};

// Access and mode are separate keys. Switching off changes only the access, so the mode still says
// read_and_add and can be offered again.
TEST_F(McpSettingsTest, TheLastLevelChosenIsRemembered) {
    EXPECT_EQ(status(), R"({"access":"off","mode":"read","last_client":null,"last_at":null})");
    ASSERT_TRUE(save_mcp_access_setting(c, Access::read_and_add).has_value());
    ASSERT_TRUE(save_mcp_access_setting(c, Access::off).has_value());
    EXPECT_EQ(status(),
              R"({"access":"off","mode":"read_and_add","last_client":null,"last_at":null})");
    ASSERT_TRUE(save_mcp_access_setting(c, Access::read).has_value());
    EXPECT_EQ(read_mcp_access(c), Access::read);
    EXPECT_EQ(status(), R"({"access":"read","mode":"read","last_client":null,"last_at":null})");
}

// Anything but an exact level closes access: "Read" with a capital counts as off. A mode of "off"
// isn't a level to go back to, so it falls back to read. An empty client becomes null, while an
// empty time is passed through.
TEST_F(McpSettingsTest, DamagedValuesCloseTheAssistantsOut) {
    store("mcp_access", "Read");
    store("mcp_mode", "off");
    store("mcp_last_client", "");
    store("mcp_last_at", "");
    EXPECT_EQ(read_mcp_access(c), Access::off);
    EXPECT_EQ(status(), R"({"access":"off","mode":"read","last_client":null,"last_at":""})");
}

TEST_F(McpSettingsTest, AFailedSaveChangesNeitherKey) {
    // This save must come first: the trigger fires on updates only, so the mcp_mode row has to
    // exist already.
    ASSERT_TRUE(save_mcp_access_setting(c, Access::read).has_value());
    ASSERT_TRUE(c.exec_batch("CREATE TEMP TRIGGER no_mode BEFORE UPDATE ON app_settings WHEN "
                             "new.key = 'mcp_mode' BEGIN SELECT RAISE(ABORT, 'no'); END")
                    .has_value());
    auto failed = save_mcp_access_setting(c, Access::read_and_add);
    ASSERT_FALSE(failed.has_value());
    // The failed save has to end its own transaction, or the new access level would remain half
    // written and the connection unusable for the next one.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(status(), R"({"access":"read","mode":"read","last_client":null,"last_at":null})");
}

// Double quotes serve while the path has nothing that a shell treats specially inside them. A
// dollar sign, backtick, double quote, backslash or exclamation mark switches to single quotes,
// where an apostrophe must close the quotes, stand escaped and open them again: it's becomes
// 'it'\''s'.
TEST(McpSetup, CommandLinesQuoteThePathSafely) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/Noral Tac/noraltac-mcp", "\"/opt/Noral Tac/noraltac-mcp\""},
        {"/home/o'neil/noraltac-mcp", "\"/home/o'neil/noraltac-mcp\""},
        {"/tmp/$HOME/noraltac-mcp", "'/tmp/$HOME/noraltac-mcp'"},
        {"/tmp/a`id`/noraltac-mcp", "'/tmp/a`id`/noraltac-mcp'"},
        {"/tmp/a\"b/noraltac-mcp", "'/tmp/a\"b/noraltac-mcp'"},
        {"/tmp/a\\b/noraltac-mcp", "'/tmp/a\\b/noraltac-mcp'"},
        {"/tmp/hey!/it's/noraltac-mcp", "'/tmp/hey!/it'\\''s/noraltac-mcp'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(quote_path_for_shell(k.path), k.quoted);
        const auto setup = build_mcp_setup(k.path);
        EXPECT_EQ(setup.claude_code, "claude mcp add --scope user noral-tac -- " + k.quoted);
        EXPECT_EQ(setup.codex, "codex mcp add noral-tac -- " + k.quoted);
        // What a shell makes of the command line is the path, unchanged.
        const std::string script = "printf %s " + k.quoted;
        std::string echoed;
        // The script is quoted once more to reach sh as one argument, so two shells unwrap it. If
        // the pipe can't be opened, the text stays empty and the comparison fails.
        if (FILE* p = ::popen(("sh -c " + quote_path_for_shell(script)).c_str(), "r")) {
            char buffer[512];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
                echoed.append(buffer, n);
            ::pclose(p);
        }
        EXPECT_EQ(echoed, k.path);
    }
}

TEST(McpSetup, InstalledOnlyForAFileThere) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("mcp-setup-" + std::to_string(::getpid()));
    fs::create_directories(folder / "noraltac-mcp-folder");
    const fs::path program = folder / "noraltac-mcp";
    EXPECT_FALSE(build_mcp_setup(program).installed);
    EXPECT_FALSE(build_mcp_setup(folder / "noraltac-mcp-folder").installed);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next check. No execute permission is set: being a file is enough.
    std::ofstream(program) << "#!/bin/sh\n";
    const auto setup = build_mcp_setup(program);
    EXPECT_TRUE(setup.installed);
    EXPECT_EQ(setup.server, program.string());
    EXPECT_EQ(setup.json, "{\n  \"mcpServers\": {\n    \"noral-tac\": {\n      \"command\": \"" +
                              program.string() + "\"\n    }\n  }\n}");
    fs::remove_all(folder);
}

TEST(McpSetup, TheProgramIsBesideThisOne) {
    auto path = mcp_server_exe_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->filename(), "noraltac-mcp");
    // On Linux this link names the running executable, so the expected folder doesn't depend on
    // the working directory.
    EXPECT_EQ(path->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace nt::capture
