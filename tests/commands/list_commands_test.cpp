// The list commands' own answers that the test host cannot reach: a save after an earlier
// holder of the remembered export path failed inside its lock.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "commands/commands_fixture.hpp"
#include "shell/desktop.hpp"

namespace nt::commands {
namespace {

using testing::CommandsFixture;

// Answers the save dialog at once with a fixed path, so save_list runs through with no window. The
// fixture installs it beside a LastExport that it keeps a pointer to; the test poisons that object
// first, then saves and checks the answer, the file and the remembered path.
class SavingDesktop final : public shell::Desktop {
  public:
    explicit SavingDesktop(std::filesystem::path path) : path_(std::move(path)) {}
    std::optional<bool> main_window_decorated() override { return true; }
    void show_and_focus_main_window() override {}
    bool request_exit(int) override { return true; }
    std::expected<void, std::string> set_tray_texts(const shell::TrayLabels&) override { return {}; }
    std::expected<shell::FileChoice, std::string> choose_file(const shell::FileDialog&) override {
        return shell::FileChoice(path_);
    }

  private:
    std::filesystem::path path_;
};

class ListCommandsTest : public CommandsFixture {
  protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        services->set_desktop(std::make_shared<SavingDesktop>(folder / "saved.ntac"));
        // The test and the command must share this one object, or poisoning it would not touch the
        // lock the save meets.
        states->manage(last);
    }
    std::shared_ptr<shell::LastExport> last = std::make_shared<shell::LastExport>();
};

TEST_F(ListCommandsTest, PoisonedLastExportStillAnswersSaved) {
    try {
        auto guard = last->path.lock();
        ASSERT_TRUE(guard);
        // Unwinding destroys guard while the exception is in flight, and that leaves the lock
        // poisoned; an ordinary release would not.
        throw std::runtime_error("a holder fails inside the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(last->path.is_poisoned());
    const std::string text =
        R"({"format":"noral","app":"tac","kind":"list","version":"1.0","title":"T","items":[{"type":"link","url":"https://e.example/"}]})";
    const auto answer = ok("save_list", nlohmann::json{{"text", text}, {"id", "t"}}.dump());
    EXPECT_EQ(answer, (nlohmann::json{{"outcome", "saved"}, {"file_name", "saved.ntac"}, {"count", 1}}));
    std::ifstream in(folder / "saved.ntac", std::ios::binary);
    // The file must match the sent text byte for byte: parsed JSON dumped again with sorted keys
    // would put app before format and fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    // The path was still remembered.
    EXPECT_EQ(*last->path.lock_ignoring_poison(), folder / "saved.ntac");
}

}  // namespace
}  // namespace nt::commands
