#include "platform/desktop_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace nt::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points HOME and the XDG folders at a temporary folder and puts them back afterwards.
class DesktopFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("nt-desktop-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("APPIMAGE");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(root);
    }

    fs::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(ExecQuoting, KeepsEveryPathIntactThroughBothEscapeLevels) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/usr/bin/noraltac", "/usr/bin/noraltac"},
        {"/opt/100%/noraltac", "/opt/100%%/noraltac"},
        {"/opt/Noral Tac/noraltac", R"("/opt/Noral Tac/noraltac")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x %u", R"("/100%%/x %%u")"},
        {"/it's;&|<>~*?#()", R"x("/it's;&|<>~*?#()")x"},
        {"/Müsli/noraltac", "/Müsli/noraltac"},
        {"/Müsli noraltac", R"("/Müsli noraltac")"},
        {"/a\nb", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\x7f", std::nullopt},
        {"/a\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_exec_argument(c.path), c.want) << c.path;
}

TEST(DesktopEntries, HaveTheExactContent) {
    const auto handler = handler_entry_text("/opt/Noral Tac/noraltac");
    ASSERT_TRUE(handler);
    EXPECT_EQ(*handler,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Noral Tac\n"
              "Exec=\"/opt/Noral Tac/noraltac\" %u\n"
              "Terminal=false\n"
              "MimeType=x-scheme-handler/noraltac;application/vnd.noral.list+json;\n");
    const auto login = autostart_entry_text("/usr/bin/noraltac");
    ASSERT_TRUE(login);
    EXPECT_EQ(*login,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Noral Tac\n"
              "Exec=/usr/bin/noraltac --autostart\n"
              "Terminal=false\n");
    EXPECT_EQ(list_mime_package_text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
              "  <mime-type type=\"application/vnd.noral.list+json\">\n"
              "    <comment>Noral Tac list</comment>\n"
              "    <sub-class-of type=\"application/json\"/>\n"
              "    <glob pattern=\"*.ntac\"/>\n"
              "  </mime-type>\n"
              "</mime-info>\n");
    EXPECT_FALSE(autostart_entry_text("/bad\npath"));
}

TEST_F(DesktopFilesTest, PlacesFollowTheXdgFoldersAndIgnoreRelativeOnes) {
    auto p = desktop_places();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->handler_entry, root / "data/applications/noraltac.desktop");
    EXPECT_EQ(p->mime_package, root / "data/mime/packages/noraltac.xml");
    EXPECT_EQ(p->autostart_entry, root / "config/autostart/noraltac.desktop");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    p = desktop_places();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->handler_entry, root / "home/.local/share/applications/noraltac.desktop");
    EXPECT_EQ(p->autostart_entry, root / "home/.config/autostart/noraltac.desktop");
}

TEST_F(DesktopFilesTest, InstallsAndRemovesTheLinkHandler) {
    ASSERT_TRUE(install_link_handler("/opt/noraltac"));
    const auto entry = root / "data/applications/noraltac.desktop";
    const auto mime = root / "data/mime/packages/noraltac.xml";
    EXPECT_EQ(read_file(entry), *handler_entry_text("/opt/noraltac"));
    EXPECT_EQ(read_file(mime), list_mime_package_text());
    // Where the desktop's tool is installed, it has taken the media type into its database.
    if (::system("command -v update-mime-database >/dev/null 2>&1") == 0) {
        EXPECT_NE(
            read_file(root / "data/mime/globs2").find("application/vnd.noral.list+json:*.ntac"),
            std::string::npos);
    }
    // Installed again for another program, the entry follows it.
    ASSERT_TRUE(install_link_handler("/usr/bin/noraltac"));
    EXPECT_EQ(read_file(entry), *handler_entry_text("/usr/bin/noraltac"));
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

    ASSERT_TRUE(remove_link_handler());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(mime));
    EXPECT_TRUE(remove_link_handler());  // nothing left to remove
}

TEST_F(DesktopFilesTest, TurnsTheLoginStartOnAndOff) {
    const auto entry = root / "config/autostart/noraltac.desktop";
    EXPECT_EQ(autostart_enabled(), false);
    ASSERT_TRUE(set_autostart_enabled(true, "/opt/Noral Tac/noraltac"));
    EXPECT_EQ(read_file(entry), *autostart_entry_text("/opt/Noral Tac/noraltac"));
    struct stat st {};
    ASSERT_EQ(::stat(entry.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // a folder made for the user alone
    EXPECT_EQ(autostart_enabled(), true);

    // The desktop's own switch marks the entry hidden instead of removing it.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(autostart_enabled(), false);
    std::ofstream(entry) << "[Other]\nHidden=true\n[Desktop Entry]\nHidden = false\n";
    EXPECT_EQ(autostart_enabled(), true);

    ASSERT_TRUE(set_autostart_enabled(false, {}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart_enabled(), false);
    EXPECT_TRUE(set_autostart_enabled(false, {}));
}

TEST_F(DesktopFilesTest, CommandsWriteTheRunningProgram) {
    EXPECT_EQ(get_autostart(), false);
    ASSERT_TRUE(set_autostart(true));
    const auto program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(read_file(root / "config/autostart/noraltac.desktop"),
              *autostart_entry_text(program));
    EXPECT_EQ(get_autostart(), true);
    ASSERT_TRUE(set_autostart(false));
    EXPECT_EQ(get_autostart(), false);

    // An AppImage is started again through its image, not through its passing mount.
    std::ofstream(root / "Noral.AppImage") << "x";
    ::setenv("APPIMAGE", (root / "Noral.AppImage").c_str(), 1);
    EXPECT_EQ(running_program_path(), root / "Noral.AppImage");
}

// The desktop's own launcher reads our entry back into the same program path and arguments.
TEST_F(DesktopFilesTest, ADesktopLauncherStartsTheQuotedProgram) {
    if (::system("command -v gio >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gio is not installed";
    const auto folder = root / "odd $HOME `x` \"q\" b\\s 'y'";
    fs::create_directories(folder);
    const auto program = folder / "prog";
    const auto out = root / "argv";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string()
                           << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    struct Case {
        std::string entry;
        std::string argument;
        std::string want_args;
    };
    const Case cases[] = {
        {*autostart_entry_text(program), "", "--autostart\n"},
        {*handler_entry_text(program), "noraltac://import?url=https%3A%2F%2Fa.example%2F",
         "noraltac://import?url=https%3A%2F%2Fa.example%2F\n"},
    };
    for (const auto& c : cases) {
        fs::remove(out);
        std::ofstream(root / "t.desktop") << c.entry;
        const std::string command = "gio launch '" + (root / "t.desktop").string() + "' " +
                                    (c.argument.empty() ? "" : "'" + c.argument + "'") +
                                    " >/dev/null 2>&1";
        ASSERT_EQ(::system(command.c_str()), 0) << c.entry;
        // The launcher does not wait for the program; the file appears once it has run.
        for (int i = 0; i < 1000 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(out), program.string() + "\n" + c.want_args) << c.entry;
    }
}

}  // namespace
}  // namespace nt::platform
