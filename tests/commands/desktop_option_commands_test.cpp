// The desktop options through the dispatcher, with a desktop that records what it is asked
// to open, show or hide (the real opener is tested on a private session bus in
// tests/testhost/opener_test.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands_fixture.hpp"
#include "shell/desktop.hpp"

namespace nt::commands {
namespace {

using nlohmann::json;
using testing::CommandsFixture;

// Stands in for the desktop. The calls that open, show or hide go through note(), which logs them
// as the kind, a space and the value. The window query, the exit request, the focus call and the
// tray texts leave no trace, so a comparison with take() never sees them.
class RecordingDesktop final : public shell::Desktop {
  public:
    std::optional<bool> main_window_decorated() override { return true; }
    void show_and_focus_main_window() override {}
    bool request_exit(int) override { return true; }
    std::expected<void, std::string> set_tray_texts(const shell::TrayLabels&) override {
        return {};
    }
    // There is no value here, so the entry is "hide " with its trailing space, which the tests
    // compare literally.
    std::expected<void, std::string> hide_main_window() override { return note("hide", ""); }
    std::expected<void, std::string> open_link(std::string_view url) override {
        return note("link", std::string(url));
    }
    std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
        return note("folder", folder.string());
    }
    std::expected<void, std::string> show_file_selected(
        const std::filesystem::path& file) override {
        return note("show", file.string());
    }

    // Empties the log as it hands it over, so each comparison sees only the calls made since the
    // last take().
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // While this is empty the noted calls succeed; any other text is the error of each later one
    // until it is changed.
    std::string failure;

  private:
    // Logs before looking at failure, so a refused call still stands in the log.
    std::expected<void, std::string> note(const char* what, std::string value) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::string(what) + " " + value);
        if (!failure.empty())
            return std::unexpected(failure);
        return {};
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class DesktopOptionCommandsTest : public CommandsFixture {
  protected:
    // The base goes first: it creates the folder and the library file that the Library below
    // points at, and the DbState. The desktop and the states have to be in place before a test
    // calls a command.
    void SetUp() override {
        CommandsFixture::SetUp();
        services->set_desktop(desktop);
        library = std::make_shared<shell::Library>(folder / "noraltac.db");
        states->manage(library);
        states->manage(last);
    }
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<shell::Library> library;
    // Shared with the registry, so a test can write the path that the command then reads.
    std::shared_ptr<shell::LastExport> last = std::make_shared<shell::LastExport>();
};

TEST_F(DesktopOptionCommandsTest, LinksOpenInTheirCheckedSerialisation) {
    // Outer spaces go, scheme and host become lower case, the default port 80 is dropped and the
    // inner space becomes %20.
    EXPECT_EQ(ok("open_url_external", R"({"url":" HTTP://Example.COM:80/a b "})"), nullptr);
    EXPECT_EQ(desktop->take(), std::vector<std::string>{"link http://example.com/a%20b"});
    EXPECT_EQ(
        failed("open_url_external", R"({"url":"mailto:a@b.example"})"),
        error("invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url"));
    EXPECT_EQ(failed("open_url_external", R"({"url":"not a link"})"),
              error("invalid_request", "Not a valid link", "invalid_url"));
    // The log was emptied after the first link, so this shows that neither refused link reached
    // the desktop.
    EXPECT_TRUE(desktop->take().empty());
    desktop->failure = "no browser";
    // The link is valid, so the error is the desktop's own: its text becomes the message, with no
    // detail key.
    EXPECT_EQ(failed("open_url_external", R"({"url":"https://a.example/"})"),
              error("internal", "no browser"));
}

TEST_F(DesktopOptionCommandsTest, HidingStoresTheExplanationFirst) {
    EXPECT_EQ(ok("hide_to_background"), nullptr);
    EXPECT_EQ(desktop->take(), std::vector<std::string>{"hide "});
    EXPECT_TRUE(db->background_explained.load());
    // A failed write leaves the window where it is.
    db->background_explained.store(false);
    // A TEMP trigger belongs to the connection that creates it, so it must go through sql(), which
    // uses the library connection the command writes with.
    sql("CREATE TEMP TRIGGER no_writes BEFORE UPDATE ON app_settings BEGIN SELECT "
        "RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(run("hide_to_background").back().answer.resolved);
    // This proves the order: had the window been hidden before the write, "hide " would be logged.
    EXPECT_TRUE(desktop->take().empty());
    EXPECT_FALSE(db->background_explained.load());
    // Without a desktop there is no window to hide, which is no error.
    sql("DROP TRIGGER no_writes");
    services->set_desktop(nullptr);
    EXPECT_EQ(ok("hide_to_background"), nullptr);
}

TEST_F(DesktopOptionCommandsTest, ThePlacesOfTheLibraryOpen) {
    // Removed first, so that finding the directory below proves the command created it.
    std::filesystem::remove_all(folder / "backups");
    ok("reveal_library_place", R"({"place":"data"})");
    ok("reveal_library_place", R"({"place":"backups"})");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "backups"));
    ok("reveal_library_place", R"({"place":"backup"})");
    ok("reveal_offline_folder");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "offline"));
    EXPECT_EQ(desktop->take(), (std::vector<std::string>{
                                   "folder " + folder.string(),
                                   "folder " + (folder / "backups").string(),
                                   "folder " + (folder / "backups").string(),
                                   "folder " + (folder / "offline").string(),
                               }));
    // This payload is a bare JSON string, not the object with code and message that error()
    // builds.
    EXPECT_EQ(failed("reveal_library_place", R"({"place":"elsewhere"})").is_string(), true);
}

TEST_F(DesktopOptionCommandsTest, TheLastExportIsShownSelected) {
    EXPECT_EQ(failed("reveal_export"),
              error("not_found", "Nothing was exported yet", "nothing_exported"));
    **last->path.lock() = folder / "export.json";
    // The test never writes export.json; the recording desktop only notes the path and does not
    // look at the disk.
    EXPECT_EQ(ok("reveal_export"), nullptr);
    EXPECT_EQ(desktop->take(),
              std::vector<std::string>{"show " + (folder / "export.json").string()});
    desktop->failure = "no file manager";
    EXPECT_EQ(failed("reveal_export"), error("internal", "no file manager"));
    // The path stays for the next try.
    EXPECT_EQ(**last->path.lock(), folder / "export.json");
}

}  // namespace
}  // namespace nt::commands
