/*
 * Drives the four update commands through the dispatcher and compares their JSON answers, with an
 * updater whose check result is set by the test and whose download fails. The fixture starts the
 * update checks with callbacks that collect status changes and log lines under one mutex, then
 * registers the state where the commands look it up. A command may answer before its work on the
 * pool has ended, so a test that installs waits for the final status. The last test runs the
 * application's own start-up wiring instead of the fixture's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_core.hpp"
#include "shell/dispatch_support.hpp"
#include "shell/managed_states.hpp"
#include "shell/update_checks.hpp"
#include "updates/update_settings.hpp"
#include "updates/update_status.hpp"

namespace nt::shell {
namespace {

using namespace std::chrono_literals;
using testing::DispatchFixture;
using updates::Update;
using updates::UpdaterError;

// A fixed clock makes the checked_at text in the answers predictable.
constexpr std::chrono::system_clock::time_point k_now{1'700'000'000s};

// Checks answer what the test set; nothing is ever downloaded or installed.
class CheckOnlyUpdater final : public updates::Updater {
  public:
    explicit CheckOnlyUpdater(std::expected<std::optional<Update>, UpdaterError> answer)
        : answer_(std::move(answer)) {}
    std::expected<std::optional<Update>, UpdaterError> check() override { return answer_; }
    std::expected<std::string, UpdaterError> download(const Update&, const updates::DownloadChunk&,
                                                      std::stop_token) override {
        // The network kind is what later shows up as the problem no_connection in the failed
        // status; another kind would break the install test's expectation.
        return std::unexpected(UpdaterError{updates::UpdaterErrorKind::network, "offline"});
    }
    std::expected<void, UpdaterError> install(std::string_view) override {
        return std::unexpected(UpdaterError{updates::UpdaterErrorKind::other, "no installer"});
    }

  private:
    std::expected<std::optional<Update>, UpdaterError> answer_;
};

class UpdateCommandTest : public DispatchFixture {
  protected:
    BlockingPool pool{1};
    // Guards both lines and emitted, which the callbacks may fill from a pool thread while the
    // test reads them.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::condition_variable changed;
    std::vector<updates::UpdateStatus> emitted;

    // The download runs on the pool; a test that starts one waits for its end, so the pool
    // is not torn down under it.
    bool wait_for_emitted(const updates::UpdateStatus& wanted) {
        // Searching the whole history, not just the newest entry, makes the wait succeed at once
        // when the status came before the call. The 30 seconds only bound a hang; on a timeout the
        // result is false and the caller's assertion fails.
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 30s, [&] { return std::ranges::find(emitted, wanted) != emitted.end(); });
    }

    // Registers update state whose checks answer `answer`; no factory means the settings
    // built into this program.
    std::shared_ptr<Updates> register_updates(
        std::optional<std::expected<std::optional<Update>, UpdaterError>> answer = {}) {
        // The callbacks capture the fixture by pointer, so they are valid only as long as the
        // fixture is. The updater factory holds its own copy of the answer and can therefore be
        // called repeatedly, each time giving a new updater with the same result.
        updates::UpdatesContext c;
        c.runtime = &runtime;
        c.pool = &pool;
        if (answer)
            c.make_updater =
                [a = *answer]() -> std::expected<std::unique_ptr<updates::Updater>, UpdaterError> {
                return std::make_unique<CheckOnlyUpdater>(a);
            };
        else
            c.make_updater = updates::built_in_updater_factory();
        c.emit = [this](const updates::UpdateStatus& status) {
            const std::lock_guard lock(mutex);
            emitted.push_back(status);
            changed.notify_all();
        };
        c.write_line = [this](std::string_view line) {
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        c.utc_now = [] { return k_now; };
        // The marker path does not exist, so a channel file on the machine running the tests
        // cannot influence the result.
        c.channel_marker = "/nonexistent-noraltac-test-folder/channel";
        c.changelog_address = "https://example.test/tac/changelog/";
        // With periodic checks on, a check of its own could add log lines and statuses; the test
        // below counts on exactly one line for one command.
        c.periodic_checks = false;
        auto state = updates::start_update_checks(std::move(c));
        // The commands find the state through the registry, while the returned pointer lets a test
        // look at it directly.
        states->manage(state);
        return state;
    }
};

TEST_F(UpdateCommandTest, IdleCommandsAnswerWithoutChangingTheStatus) {
    auto updates = register_updates();
    struct Case {
        const char* command;
        Answer expected;
    };
    const Case cases[] = {
        {"get_update_status", Answer::resolve(R"({"state":"unknown"})")},
        {"cancel_update", Answer::resolve("null")},
        {"install_update",
         Answer::reject(R"({"code":"invalid_request","message":"No update to install"})")},
        // A second cancel is as harmless as the first.
        {"cancel_update", Answer::resolve("null")},
        {"get_update_status", Answer::resolve(R"({"state":"unknown"})")},
    };
    // The cases share one state and run in table order, so the last status query also shows that
    // the cancels and the refused install left it at unknown.
    for (const auto& c : cases)
        EXPECT_EQ(answer_of(c.command), c.expected) << c.command;
    EXPECT_FALSE(updates->pending_update());
}

TEST_F(UpdateCommandTest, CheckWithTheBuiltInSettingsReportsTheFailedCheck) {
    // With a key and an https feed the check could reach a real server, and its outcome could not
    // be predicted here.
    if (const auto s = updates::built_in_update_settings();
        !s.public_key.empty() && s.feed_address.starts_with("https://"))
        GTEST_SKIP() << "this build carries release update settings";
    register_updates();
    const std::string expected =
        R"({"state":"check_failed","checked_at":")" + updates::format_checked_at(k_now) + R"("})";
    EXPECT_EQ(answer_of("check_for_updates"), Answer::resolve(expected));
    EXPECT_EQ(answer_of("get_update_status"), Answer::resolve(expected));
    // Taken only after the commands have answered: write_line and emit lock the same mutex, which
    // is not recursive, so holding it across a command could deadlock.
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Noral Tac: the update check failed: ")) << lines[0];
}

TEST_F(UpdateCommandTest, CheckThatFindsAnUpdateMakesItInstallable) {
    auto updates = register_updates(
        std::optional<Update>(Update{"9.1.0", "- faster\n", "https://x/p", "sig"}));
    // The Markdown bullet "- faster" becomes the plain note "faster". The notes link is the
    // changelog address plus "#9.1.0", not the address the update itself carries.
    const std::string available = R"({"state":"available","version":"9.1.0","notes":["faster"],)"
                                  R"("notes_url":"https://example.test/tac/changelog/#9.1.0"})";
    EXPECT_EQ(answer_of("check_for_updates"), Answer::resolve(available));
    // The null answer says only that the install was started; its failure arrives later as an
    // emitted status.
    EXPECT_EQ(answer_of("install_update"), Answer::resolve("null"));
    ASSERT_TRUE(wait_for_emitted(
        updates::update_state::Failed{"9.1.0", updates::UpdateProblem::no_connection}));
    EXPECT_EQ(answer_of("get_update_status"),
              Answer::resolve(R"({"state":"failed","version":"9.1.0","problem":"no_connection"})"));
    // A failed download does not discard the found update, so it is still pending afterwards.
    EXPECT_TRUE(updates->pending_update());
}

TEST_F(UpdateCommandTest, CommandsBeforeTheStateIsRegisteredFailInternally) {
    for (const char* command :
         {"get_update_status", "check_for_updates", "install_update", "cancel_update"}) {
        const Answer a = answer_of(command);
        EXPECT_FALSE(a.resolved) << command;
        // Only the error code is matched, so the wording of the message can change freely.
        EXPECT_NE(a.json.find(R"("code":"internal")"), std::string::npos) << a.json;
    }
}

// The start-up wiring: the state is registered and its status reaches the page.
TEST(StartAppUpdateChecksTest, RegistersTheStateAndEmitsItsStatus) {
    AppCore core(AppCoreOptions{.runtime_threads = 1, .pool_threads = 1});
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    core.services().set_event_sink([&](std::string_view event, std::string_view payload) {
        const std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    });
    auto updates = start_app_update_checks(core, false);
    ASSERT_EQ(core.states().get<Updates>(), updates);
    updates->set_update_status(updates::update_state::Checking{});
    const std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    // Starting the checks may emit statuses of its own, so just the newest event is compared.
    EXPECT_EQ(events.back(),
              (std::pair<std::string, std::string>{"update-status", R"({"state":"checking"})"}));
}

}  // namespace
}  // namespace nt::shell
