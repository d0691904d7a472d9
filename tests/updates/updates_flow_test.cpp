/*
 * Drives the whole update flow, from check through download to install, with a scripted updater in
 * place of the network and the installer. A test writes its script into FakeState, calls Updates
 * from the test thread, and the work runs on the fixture's runtime and pool. Statuses and log
 * lines come back through the context's callbacks into lists that the tests inspect or wait on.
 * Two mutexes split the shared data: the one in FakeState covers script and counters, the
 * fixture's covers the recorded output. The script must be in place before the call that uses it.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/runtime_asio.hpp"
#include "update_test_support.hpp"

namespace nt::updates {
namespace {

using namespace std::chrono_literals;
using namespace update_state;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A fixed clock, so that statuses carrying a check time can be compared whole.
const Clock::time_point k_now = Clock::time_point(std::chrono::seconds(1'790'000'000));

// An updater whose answers the test sets; it counts what it was asked.
struct FakeState {
    // FakeUpdater takes this mutex around its uses of the fields below. Tests take it to change
    // the script while an updater may be running, and wait on changed for the counters to move.
    std::mutex mutex;
    std::condition_variable changed;
    // Left empty, it means that the feed has no update.
    std::function<std::expected<std::optional<Update>, UpdaterError>()> check;
    // Pieces of the download: length, announced total, a pause after it.
    std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::chrono::milliseconds>>
        chunks;
    // Makes a download hang after its chunks until its stop token fires, which gives a test time
    // to cancel it.
    bool block_until_stopped = false;
    std::expected<std::string, UpdaterError> download_answer = std::string("package");
    // A default value is success, so an install works unless a test sets an error here.
    std::expected<void, UpdaterError> install_answer;
    int checks = 0;
    int downloads = 0;
    int stops_seen = 0;
    std::vector<std::string> installed;
    std::optional<Update> downloaded;
};

// The code under test owns the updater and decides when it goes away. The state is therefore
// shared, and a test can still read the counters afterwards.
class FakeUpdater final : public Updater {
  public:
    explicit FakeUpdater(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

    std::expected<std::optional<Update>, UpdaterError> check() override {
        std::function<std::expected<std::optional<Update>, UpdaterError>()> answer;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->checks;
            // The answer is copied out and called after the lock is released. An answer may block,
            // as in the test that holds back the re-check, and must not keep the mutex while it
            // does.
            answer = state_->check;
        }
        return answer ? answer() : std::optional<Update>();
    }

    std::expected<std::string, UpdaterError> download(const Update& update,
                                                      const DownloadChunk& on_chunk,
                                                      std::stop_token stop) override {
        // The script is copied under the lock so that the callbacks and pauses below run without
        // it. A test can then read or change the state while a download is under way.
        decltype(state_->chunks) chunks;
        bool block = false;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->downloads;
            state_->downloaded = update;
            chunks = state_->chunks;
            block = state_->block_until_stopped;
        }
        // Tells a waiting test that downloads has gone up, before the first chunk is reported.
        state_->changed.notify_all();
        for (const auto& [length, total, pause] : chunks) {
            on_chunk(length, total);
            std::this_thread::sleep_for(pause);
        }
        if (block) {
            std::unique_lock lock(state_->mutex);
            std::condition_variable_any cv;
            // The condition is never true, so the wait ends just when a stop is requested, or at
            // once if that has already happened. It needs condition_variable_any, since the plain
            // condition variable takes no stop token. The mutex is free during the wait.
            cv.wait(lock, stop, [] { return false; });
            ++state_->stops_seen;
            state_->changed.notify_all();
            return std::unexpected(UpdaterError{UpdaterErrorKind::other, "stopped"});
        }
        std::lock_guard lock(state_->mutex);
        return state_->download_answer;
    }

    std::expected<void, UpdaterError> install(std::string_view package) override {
        std::lock_guard lock(state_->mutex);
        // Stores a copy, because the view need not outlive the call.
        state_->installed.emplace_back(package);
        state_->changed.notify_all();
        return state_->install_answer;
    }

  private:
    std::shared_ptr<FakeState> state_;
};

class UpdatesFlowTest : public testing::Test {
  protected:
    // The callbacks point back into the fixture, so an Updates made from this context must not
    // outlive it. They run on worker threads as well, hence the locks. Periodic checks are off so
    // that the check counter shows nothing but what a test caused.
    UpdatesContext context() {
        UpdatesContext c;
        c.runtime = &runtime_;
        c.pool = &pool_;
        c.make_updater = [state =
                              fake_]() -> std::expected<std::unique_ptr<Updater>, UpdaterError> {
            return std::make_unique<FakeUpdater>(state);
        };
        c.emit = [this](const UpdateStatus& s) {
            std::lock_guard lock(mutex_);
            emitted_.push_back(s);
            changed_.notify_all();
        };
        c.write_line = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        c.utc_now = [] { return k_now; };
        c.channel_marker = dir_.path() / "channel";
        c.changelog_address = "https://example.test/tac/changelog/";
        c.periodic_checks = false;
        return c;
    }

    // Runs the check on the runtime and blocks the test thread until it is done. Statuses emitted
    // by the check are then already recorded.
    UpdateStatus check(Updates& updates) {
        auto result = spawn_future(runtime_, updates.check_for_updates()).get();
        EXPECT_TRUE(result);
        return result.value_or(UpdateStatus{});
    }

    // Waits until a status satisfying pred has been emitted; a generous bound keeps a broken
    // flow from hanging the test run.
    template <typename Pred>
    bool wait_for_status(Pred pred) {
        // Looks through the full history and not just the latest status, so a short-lived state is
        // not missed. It also means an older match satisfies the wait at once; call forget_emitted
        // first when the wanted status has been shown before. pred runs with mutex_ held and must
        // not call emitted() or lines().
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] {
            for (const auto& s : emitted_)
                if (pred(s))
                    return true;
            return false;
        });
    }
    bool wait_for_state(const UpdateStatus& wanted) {
        return wait_for_status([&](const UpdateStatus& s) { return s == wanted; });
    }
    // Installing is shown before the task hands the install to the blocking pool. A test that
    // ends there must wait for the install itself, or the pool goes away while the task still
    // posts to it.
    bool wait_for_installs(std::size_t count) {
        std::unique_lock lock(fake_->mutex);
        return fake_->changed.wait_for(lock, 30s, [&] { return fake_->installed.size() >= count; });
    }
    std::vector<UpdateStatus> emitted() {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void forget_emitted() {
        std::lock_guard lock(mutex_);
        emitted_.clear();
    }
    // The answer stays in force for later checks until it is replaced. That includes the re-check
    // an install makes.
    void set_check(std::expected<std::optional<Update>, UpdaterError> answer) {
        std::lock_guard lock(fake_->mutex);
        fake_->check = [answer] { return answer; };
    }
    Available available_of(const Update& u) {
        return make_available_status(u, "https://example.test/tac/changelog/");
    }

    nt::test::TempDir dir_;
    std::shared_ptr<FakeState> fake_ = std::make_shared<FakeState>();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UpdateStatus> emitted_;
    std::vector<std::string> lines_;
    // Declared last so that their tasks end before what they report into goes away.
    Runtime runtime_{2};
    BlockingPool pool_{2};

    // The notes mix two bullet styles and two line endings; they should reach the status as
    // "Faster" and "Safer".
    const Update update_{"1.2.0", "- Faster\r\n* Safer", "https://h/p", "sig"};
    const Update newer_{"1.3.0", std::nullopt, "https://h/q", "sig2"};
};

TEST(ReleaseNotes, BulletsAndBlankLinesAreTakenOff) {
    EXPECT_EQ(
        release_note_lines("- First text\r\n\n * \u2022 Second text\n---\n  \u2022 Third text  "),
        (std::vector<std::string>{"First text", "\u2022 Second text", "Third text"}));
    EXPECT_EQ(release_note_lines(""), std::vector<std::string>{});
    EXPECT_EQ(release_note_lines("<script>alert(1)</script>\n\u3000**-x"),
              (std::vector<std::string>{"<script>alert(1)</script>", "x"}));
    // The notes address is the changelog address with "#" and the version added. Missing notes
    // become an empty list.
    const auto a = make_available_status({"2.0.0", std::nullopt, "u", "s"}, "https://h/c/");
    EXPECT_EQ(a, (Available{"2.0.0", {}, "https://h/c/#2.0.0"}));
}

TEST(PeriodicChecks, DueOnceADayOld) {
    // Exactly 24 hours is due and one minute less is not. No earlier check is due, and so is a
    // check time in the future, which could otherwise put off the next check for long after the
    // clock was set back.
    const std::pair<std::optional<Clock::time_point>, bool> cases[] = {
        {std::nullopt, true}, {k_now - 23h - 59min, false},
        {k_now - 24h, true},  {k_now - 48h, true},
        {k_now, false},       {k_now + 1h, true},
    };
    for (const auto& [last, due] : cases)
        EXPECT_EQ(periodic_check_due(last, k_now), due);
}

TEST_F(UpdatesFlowTest, MarkerFileMakesAPackageManagerCopy) {
    const fs::path marker = dir_.path() / "channel";
    // The text must be "aur" in lower case once outer spaces are taken off, Unicode ones included.
    // A stray byte, an inner space or a missing file means an ordinary copy.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {" aur \n", true}, {"aur", true},   {"\u00a0aur\u2003", true}, {"AUR", false},
        {"aur1", false},   {"a ur", false}, {"aur\xff", false},        {std::nullopt, false},
    };
    for (const auto& [text, expected] : cases) {
        // Removed first, so that the case without text finds no file from the round before.
        fs::remove(marker);
        if (text)
            nt::test::write_file(marker, *text);
        EXPECT_EQ(is_aur_copy(marker), expected) << text.value_or("(absent)");
    }

    // The marker has to exist before the checks start. Such a copy then reports Pacman from the
    // beginning, answers a check without asking the updater, and has nothing to install.
    nt::test::write_file(marker, "aur\n");
    set_check(update_);
    auto updates = start_update_checks(context());
    EXPECT_EQ(updates->get_update_status(), UpdateStatus(Pacman{}));
    EXPECT_EQ(check(*updates), UpdateStatus(Pacman{}));
    EXPECT_EQ(fake_->checks, 0);
    const auto install = updates->install_update();
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), invalid_request_error("No update to install"));
}

TEST_F(UpdatesFlowTest, ChecksMoveThroughTheStates) {
    auto updates = start_update_checks(context());
    EXPECT_EQ(updates->get_update_status(), UpdateStatus(Unknown{}));

    set_check(update_);
    EXPECT_EQ(check(*updates), UpdateStatus(available_of(update_)));
    EXPECT_EQ(emitted(), (std::vector<UpdateStatus>{Checking{}, available_of(update_)}));
    EXPECT_EQ(updates->pending_update(), update_);
    EXPECT_EQ(updates->last_check(), k_now);
    EXPECT_EQ(std::get<Available>(updates->get_update_status()).notes,
              (std::vector<std::string>{"Faster", "Safer"}));

    // A failed check while an update is shown keeps it, shows no checking, and says it again.
    set_check(std::unexpected(UpdaterError{UpdaterErrorKind::network, "offline"}));
    EXPECT_EQ(check(*updates), UpdateStatus(available_of(update_)));
    // The first check emitted two statuses, Checking and Available. The failed one adds a single
    // entry, the repeated Available.
    EXPECT_EQ(emitted().size(), 3u);
    EXPECT_EQ(emitted().back(), UpdateStatus(available_of(update_)));
    EXPECT_EQ(lines().back(), "Noral Tac: the update check failed: offline");

    // No build for this system counts as up to date and forgets the pending update.
    set_check(std::unexpected(UpdaterError{UpdaterErrorKind::no_build_for_system, "none here"}));
    EXPECT_EQ(check(*updates), UpdateStatus(UpToDate{k_now}));
    EXPECT_EQ(lines().back(), "Noral Tac: no update for this system: none here");
    EXPECT_EQ(updates->pending_update(), std::nullopt);

    set_check(std::unexpected(UpdaterError{UpdaterErrorKind::other, "bad feed"}));
    EXPECT_EQ(check(*updates), UpdateStatus(CheckFailed{k_now}));
    set_check(std::optional<Update>());
    EXPECT_EQ(check(*updates), UpdateStatus(UpToDate{k_now}));
    const auto all = emitted();
    // With no update on show, a check goes through Checking again, so the last two entries are
    // Checking and UpToDate.
    EXPECT_EQ(all[all.size() - 2], UpdateStatus(Checking{}));
    // One for each answer set above: an update, offline, no build, a bad feed and an empty feed.
    EXPECT_EQ(fake_->checks, 5);
}

TEST_F(UpdatesFlowTest, BusyStatesAnswerAtOnceWithoutAsking) {
    auto updates = start_update_checks(context());
    set_check(update_);
    const UpdateStatus busy[] = {Checking{}, Downloading{"1.2.0", 5, std::nullopt},
                                 Installing{"1.2.0"}};
    for (const auto& s : busy) {
        // Puts the state in place directly, without real work behind it. The check must hand back
        // the same status and leave both the counter and the last check time alone.
        updates->set_update_status(s);
        EXPECT_EQ(check(*updates), s);
    }
    EXPECT_EQ(fake_->checks, 0);
    EXPECT_EQ(updates->last_check(), std::nullopt);
}

TEST_F(UpdatesFlowTest, InstallDownloadsOnceAndInstallsThePackage) {
    auto updates = start_update_checks(context());
    EXPECT_EQ(updates->install_update().error(), invalid_request_error("No update to install"));
    updates->cancel_update();  // nothing runs: still fine

    set_check(update_);
    check(*updates);
    {
        std::lock_guard lock(fake_->mutex);
        // Lengths are per piece, so the received count should go from 3 to 3 + 4 = 7. Neither
        // piece announces a total.
        fake_->chunks = {{3, std::nullopt, 200ms}, {4, std::nullopt, 0ms}};
    }
    ASSERT_TRUE(updates->install_update());
    // A second request during a running install succeeds but starts nothing new, which the
    // download count below confirms.
    ASSERT_TRUE(updates->install_update());
    // Entries 0 and 1 come from the check. The empty Downloading status is read without waiting,
    // so it must be emitted before install_update returns.
    EXPECT_EQ(emitted()[2], UpdateStatus(Downloading{"1.2.0", 0, std::nullopt}));
    ASSERT_TRUE(wait_for_state(Installing{"1.2.0"}));
    // Installing has already been seen by now; this finds the earlier progress entry in the
    // history.
    EXPECT_TRUE(wait_for_state(Downloading{"1.2.0", 7, std::nullopt}));
    ASSERT_TRUE(wait_for_installs(1));
    std::lock_guard lock(fake_->mutex);
    EXPECT_EQ(fake_->downloads, 1);
    EXPECT_EQ(fake_->installed, std::vector<std::string>{"package"});
    for (const auto& s : emitted()) {
        if (const auto* d = std::get_if<Downloading>(&s)) {
            EXPECT_EQ(d->total, std::nullopt);
        }
    }
}

TEST_F(UpdatesFlowTest, TheInstallTakesTheFeedsNewestUpdate) {
    auto updates = start_update_checks(context());
    set_check(update_);
    check(*updates);
    // The feed changes after 1.2.0 was offered. The install asks it again and takes 1.3.0, which
    // also becomes the pending update.
    set_check(newer_);
    ASSERT_TRUE(updates->install_update());
    ASSERT_TRUE(wait_for_state(Installing{"1.3.0"}));
    ASSERT_TRUE(wait_for_installs(1));
    EXPECT_EQ(fake_->downloaded, newer_);
    EXPECT_EQ(updates->pending_update(), newer_);
}

TEST_F(UpdatesFlowTest, AFeedWithoutOurBuildTurnsTheInstallIntoUpToDate) {
    for (const auto& answer : {std::expected<std::optional<Update>, UpdaterError>(std::nullopt),
                               std::expected<std::optional<Update>, UpdaterError>(std::unexpected(
                                   UpdaterError{UpdaterErrorKind::no_build_for_system, "gone"}))}) {
        auto updates = start_update_checks(context());
        set_check(update_);
        check(*updates);
        set_check(answer);
        ASSERT_TRUE(updates->install_update());
        // In the second round the history still holds UpToDate from the first. The test on the
        // pending update keeps that old entry from ending the wait before this round has dropped
        // its own.
        ASSERT_TRUE(wait_for_status([&](const UpdateStatus& s) {
            return s == UpdateStatus(UpToDate{k_now}) && updates->pending_update() == std::nullopt;
        }));
        EXPECT_EQ(fake_->downloads, 0);
    }
}

TEST_F(UpdatesFlowTest, CancelReturnsToAvailableAndTheInstallCanStartAgain) {
    auto updates = start_update_checks(context());
    set_check(update_);
    check(*updates);
    {
        std::lock_guard lock(fake_->mutex);
        fake_->block_until_stopped = true;
    }
    // The check has already emitted this Available status. Without clearing it, the wait after the
    // cancel would succeed at once and prove nothing.
    forget_emitted();
    ASSERT_TRUE(updates->install_update());
    {
        std::unique_lock lock(fake_->mutex);
        // Waits until the download has begun, so that the cancel hits a running download and not
        // the re-check before it.
        ASSERT_TRUE(fake_->changed.wait_for(lock, 30s, [&] { return fake_->downloads == 1; }));
    }
    updates->cancel_update();
    ASSERT_TRUE(wait_for_state(available_of(update_)));
    {
        std::unique_lock lock(fake_->mutex);
        // The blocked download must have seen its stop before the flag is cleared for the second
        // attempt.
        ASSERT_TRUE(fake_->changed.wait_for(lock, 30s, [&] { return fake_->stops_seen == 1; }));
        fake_->block_until_stopped = false;
    }
    EXPECT_EQ(updates->get_update_status(), UpdateStatus(available_of(update_)));
    EXPECT_EQ(updates->pending_update(), update_);
    for (const auto& s : emitted())
        EXPECT_FALSE(std::holds_alternative<Installing>(s));

    ASSERT_TRUE(updates->install_update());
    ASSERT_TRUE(wait_for_state(Installing{"1.2.0"}));
    ASSERT_TRUE(wait_for_installs(1));
    // One cancelled download and one complete one; a cancel must not leave a stop behind that ends
    // the next install.
    EXPECT_EQ(fake_->downloads, 2);
}

TEST_F(UpdatesFlowTest, ACancelBeforeTheDownloadWaitsStillStopsIt) {
    auto updates = start_update_checks(context());
    set_check(update_);
    check(*updates);
    // The re-check is held back until the cancel has come.
    std::promise<void> release;
    // Shared because the answer is kept in a std::function, which needs a copyable callable; a
    // plain future can't be copied.
    auto released = release.get_future().share();
    {
        std::lock_guard lock(fake_->mutex);
        fake_->check = [released,
                        u = update_]() -> std::expected<std::optional<Update>, UpdaterError> {
            released.wait();
            return u;
        };
    }
    forget_emitted();
    ASSERT_TRUE(updates->install_update());
    updates->cancel_update();
    // Comes after the cancel, so the re-check finds an update when the install has already been
    // called off. The flow must remember the cancel and go back to Available.
    release.set_value();
    ASSERT_TRUE(wait_for_state(available_of(update_)));
    EXPECT_EQ(fake_->installed.size(), 0u);
}

TEST_F(UpdatesFlowTest, FailuresNameTheirProblem) {
    struct Case {
        std::expected<std::string, UpdaterError> download;
        std::expected<void, UpdaterError> install;
        UpdateProblem problem;
        std::string line;
    };
    // Three rows fail in the download and never get to the installer, so their install answer
    // stays at success. The last one downloads well and fails on install, which has its own log
    // text but the same problem as the third.
    const Case cases[] = {
        {std::unexpected(UpdaterError{UpdaterErrorKind::network, "refused"}),
         {},
         UpdateProblem::no_connection,
         "Noral Tac: the update download failed: refused"},
        {std::unexpected(UpdaterError{UpdaterErrorKind::bad_signature, "forged"}),
         {},
         UpdateProblem::bad_signature,
         "Noral Tac: the update download failed: forged"},
        {std::unexpected(UpdaterError{UpdaterErrorKind::other, "disk"}),
         {},
         UpdateProblem::failed,
         "Noral Tac: the update download failed: disk"},
        {std::string("package"), std::unexpected(UpdaterError{UpdaterErrorKind::other, "no"}),
         UpdateProblem::failed, "Noral Tac: the installer did not start: no"},
    };
    for (const auto& c : cases) {
        // The last two rows end in equal Failed statuses, so the wait in the fourth round would
        // otherwise be met by the third round's entry.
        forget_emitted();
        auto updates = start_update_checks(context());
        set_check(update_);
        check(*updates);
        {
            std::lock_guard lock(fake_->mutex);
            fake_->download_answer = c.download;
            fake_->install_answer = c.install;
        }
        ASSERT_TRUE(updates->install_update());
        ASSERT_TRUE(wait_for_state(Failed{"1.2.0", c.problem})) << c.line;
        // Read straight after the status shows up, so the flow has to write its log line before it
        // emits Failed.
        EXPECT_EQ(lines().back(), c.line);
        // A failed update stays pending and can be tried again.
        EXPECT_EQ(updates->pending_update(), update_);
    }
}

}  // namespace
}  // namespace nt::updates
