/*
 * Runs the backup-folder functions against real directories under the system's temporary folder.
 * The fixture builds a data folder and a chosen folder and loads one shared state. The tests then
 * add folders to that state, feed dated copies through the copy step and compare three views: the
 * names on disk, the names recorded in a snapshot and the events emitted. A folder has to be added
 * before a copy can reach it through the state. Emitted events go into a vector guarded by a
 * mutex, because one test copies from two threads at once.
 */
#include "backup/folder_places.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "store/library_copies.hpp"

namespace nt::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Bare names in a set make comparisons independent of directory order, and an equality check then
// fails on an extra file as well as on a missing one. Subfolders are listed by name but not
// entered.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators take the bytes as they are, blanks and line ends included. A file
    // that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

class FolderPlaces : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests apart when several processes run together.
        // Whatever an earlier run left under the same name is removed before the folders are made.
        root_ = fs::temp_directory_path() /
                ("nt-folder-places-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(data() / "backups");
        fs::create_directories(root_ / "chosen");
        state_ = load_backup_folder_state(data() / "noraltac.db");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path data() const { return root_ / "data"; }
    // The returned function captures this fixture, so it must not be called after the fixture is
    // gone. It keeps the event name and drops the second argument. Without the lock, two copying
    // threads could grow the vector at the same time.
    EmitFn emit() {
        return [this](std::string_view event, std::string_view) {
            const std::lock_guard lock(mutex_);
            events_.emplace_back(event);
        };
    }
    std::expected<std::string, CommandError> add(const fs::path& folder) {
        return add_backup_folder_destination(*state_, emit(), data() / "noraltac.db",
                                             data() / "backups", folder);
    }
    records::FolderEntry place(std::size_t i = 0) {
        // Every call takes a fresh snapshot and returns its own entry, so a value held from before
        // a copy can be compared with a later one. A bad index or a destination of another kind
        // throws, which fails the test.
        return std::get<records::FolderEntry>(snapshot_backup_folder_state(*state_).destinations.at(i));
    }
    // An automatic copy in the backups folder, named for `at`.
    fs::path copy_at(sys_seconds at) {
        // The content repeats the name, so copies of different times differ in their bytes. The
        // temporary stream is closed at the end of its statement, which means the file is complete
        // before its path is returned.
        const auto path = data() / "backups" / store::automatic_copy_name(at);
        std::ofstream(path, std::ios::binary) << "library of " << store::automatic_copy_name(at);
        return path;
    }

    fs::path root_;
    std::shared_ptr<BackupFolderState> state_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(FolderPlaces, ThirtyDaysKeepWhatTheRuleKeepsAndLeaveOtherFilesAlone) {
    const fs::path chosen = root_ / "chosen";
    // Another computer's copy and a file of the person's own.
    std::ofstream(chosen / "noraltac.auto-20200101-000000.db") << "theirs";
    std::ofstream(chosen / "notes.txt") << "mine";
    ASSERT_TRUE(add(chosen));

    // Adding 0 and 12 hours to 08:00 gives copies at 08:00 and 20:00, from 1 January to 30
    // January: 60 in all. With the addition itself that makes the 61 events expected at the end.
    const sys_seconds start = sys_days{2026y / 1 / 1} + 8h;
    std::vector<store::DatedCandidate> sent;
    for (int day = 0; day < 30; ++day) {
        for (const auto hour : {0h, 12h}) {
            const sys_seconds at = start + days(day) + hour;
            // Copies go in one at a time, oldest first, so pruning runs step by step. The end
            // state must still equal a single decision over all 60 dates, which is what the
            // expected set below is built from.
            copy_to_backup_places(*state_, emit(), copy_at(at), std::nullopt);
            sent.push_back({chosen / store::automatic_copy_name(at), at});
        }
    }
    // The answer holds the paths to delete, not the ones to keep, so a copy is expected on disk
    // when its path is absent from it.
    const auto dropped = store::choose_backups_to_keep(sent);
    // The 2020 name has the same form as the library's own copies but was not written through this
    // state. Pruning therefore has to go by recorded names: going by the name's form alone could
    // delete it.
    std::set<std::string> kept{"noraltac.auto-20200101-000000.db", "notes.txt"};
    std::set<std::string> kept_copies;
    for (const auto& c : sent)
        if (std::ranges::find(dropped, c.path) == dropped.end())
            kept_copies.insert(c.path.filename().string());
    kept.insert(kept_copies.begin(), kept_copies.end());
    // A floor on the count, so that the equality below cannot pass with next to nothing kept.
    EXPECT_GE(kept_copies.size(), 7u);
    EXPECT_EQ(names_in(chosen), kept);
    EXPECT_EQ(read_file(chosen / "notes.txt"), "mine");

    const auto p = place();
    EXPECT_FALSE(p.failed);
    ASSERT_TRUE(p.last_copy);
    EXPECT_EQ(std::set<std::string>(p.written.begin(), p.written.end()), kept_copies);
    EXPECT_EQ(events_.size(), 61u);  // the addition, then one per copy
}

TEST_F(FolderPlaces, PartFilesOlderThanAnHourAreCleared) {
    const fs::path chosen = root_ / "chosen";
    const auto now = system_clock::now();
    // Writes a file and then sets its age; the stream must be closed first, since a later write
    // would renew the time. A negative age gives a time in the future.
    const auto part = [&](std::string name, system_clock::duration age) {
        const auto path = chosen / name;
        std::ofstream(path) << "partial";
        // Nanoseconds since the epoch are split into whole seconds and a remainder, as timespec
        // wants them. The pair is given twice, for the access time and the modification time.
        const auto t = duration_cast<nanoseconds>((now - age).time_since_epoch()).count();
        const timespec times[2] = {{t / 1000000000, t % 1000000000}, {t / 1000000000, t % 1000000000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // 59 and 61 minutes stand on either side of the one-hour limit, so only the second of these
    // two may go.
    part("noraltac.auto-20260101-000000.db.aaaa.part", 59min);
    part("noraltac.auto-20260101-000001.db.bbbb.part", 61min);
    part("noraltac.auto-20260101-000002.db.cccc.part", -3h);  // a clock ahead
    part("other.db.dddd.part", 5h);                           // not ours
    // Clearing happens as part of a copy into the folder. This calls the copying function
    // directly, with no place added to the state.
    auto written = copy_into_chosen_folder(chosen, copy_at(sys_days{2026y / 2 / 1}), {});
    ASSERT_TRUE(written);
    EXPECT_EQ(names_in(chosen),
              (std::set<std::string>{"noraltac.auto-20260101-000000.db.aaaa.part",
                                     "noraltac.auto-20260101-000002.db.cccc.part",
                                     "other.db.dddd.part", "noraltac.auto-20260201-000000.db"}));
}

TEST_F(FolderPlaces, AFolderThatIsGoneFailsAndKeepsWhatWasRecorded) {
    const fs::path chosen = root_ / "chosen";
    ASSERT_TRUE(add(chosen));
    copy_to_backup_places(*state_, emit(), copy_at(sys_days{2026y / 3 / 1}), std::nullopt);
    const auto before = place();
    ASSERT_EQ(before.written.size(), 1u);
    fs::remove_all(chosen);
    ::testing::internal::CaptureStderr();
    // Capture has to start before this call, and reading the captured text ends it. The text is
    // compared whole, so a folder path added to the message would fail the test.
    copy_to_backup_places(*state_, emit(), copy_at(sys_days{2026y / 3 / 2}), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Copying the backup to a chosen folder failed: the folder is not there\n");
    const auto after = place();
    EXPECT_TRUE(after.failed);
    // A failed copy sets the flag and leaves the recorded names and time alone, even though the
    // files went with the folder.
    EXPECT_EQ(after.written, before.written);
    EXPECT_EQ(after.last_copy, before.last_copy);

    // Back again: the next copy succeeds, and names whose files went leave the list.
    fs::create_directories(chosen);
    copy_to_backup_places(*state_, emit(), copy_at(sys_days{2026y / 3 / 3}), std::nullopt);
    EXPECT_FALSE(place().failed);
    // The 1 March file vanished with the folder and the 2 March copy never arrived, so only 3
    // March remains.
    EXPECT_EQ(place().written, std::vector<std::string>{"noraltac.auto-20260303-000000.db"});
}

TEST_F(FolderPlaces, OverlappingRunsKeepEachOthersRecords) {
    const fs::path a = root_ / "chosen" / "a";
    const fs::path b = root_ / "chosen" / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    ASSERT_TRUE(add(a));
    ASSERT_TRUE(add(b));
    // Round r uses days 2r and 2r + 1 counted from 1 April, so ten rounds cover 1 to 20 April with
    // no date used twice.
    for (int round = 0; round < 10; ++round) {
        const auto first = copy_at(sys_days{2026y / 4 / 1} + days(2 * round));
        const auto second = copy_at(sys_days{2026y / 4 / 2} + days(2 * round));
        // Both source files exist before either thread starts. The jthreads join at the end of
        // each round, before the paths they refer to are destroyed, so the two runs of a round may
        // overlap but rounds do not.
        std::jthread one([&] { copy_to_backup_places(*state_, emit(), first, std::nullopt); });
        std::jthread two([&] { copy_to_backup_places(*state_, emit(), second, std::nullopt); });
    }
    // These candidates hold bare names instead of full paths, so they can be looked up directly
    // among the names on disk.
    std::vector<store::DatedCandidate> all;
    for (int day = 0; day < 20; ++day) {
        const sys_seconds at = sys_days{2026y / 4 / 1} + days(day);
        all.push_back({store::automatic_copy_name(at), at});
    }
    const auto dropped = store::choose_backups_to_keep(all);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto p = place(i);
        const auto on_disk = names_in(p.folder);
        // Every copy on disk is recorded, whichever run wrote it.
        EXPECT_EQ(std::set<std::string>(p.written.begin(), p.written.end()), on_disk);
        for (const auto& c : all) {
            // A copy the rule keeps must be present. A copy it drops may still be there, within
            // the bound checked after this loop.
            if (std::ranges::find(dropped, c.path) == dropped.end()) {
                EXPECT_TRUE(on_disk.contains(c.path.string())) << c.path;
            }
        }
        // The last two runs prune without seeing each other's copy.
        EXPECT_LE(on_disk.size(), all.size() - dropped.size() + 1);
    }
}

TEST_F(FolderPlaces, AddingRefusesTheLibrarysOwnAndListedFolders) {
    const fs::path chosen = root_ / "chosen";
    fs::create_directories(data() / "sub");
    fs::create_directory_symlink(data(), root_ / "link-to-data");
    fs::create_directory_symlink(chosen, root_ / "link-to-chosen");
    // The data folder, folders inside it and routes through a link or a dot are refused alike, so
    // comparing the typed text would not be enough.
    for (const fs::path& own : {data(), data() / "backups", data() / "sub", root_ / "link-to-data",
                                root_ / "link-to-data" / "backups", data() / "." / "sub"}) {
        auto refused = add(own);
        ASSERT_FALSE(refused) << own;
        EXPECT_EQ(refused.error().message, "The folder is the library's own");
        EXPECT_EQ(refused.error().detail, ErrorReason::backup_folder_in_library);
    }
    ASSERT_TRUE(add(chosen));
    // A trailing slash, a link and a step up and down again all lead to the folder just added, and
    // each counts as a duplicate.
    for (const fs::path& same : {chosen, root_ / "chosen/", root_ / "link-to-chosen",
                                 root_ / "chosen" / ".." / "chosen"}) {
        auto refused = add(same);
        ASSERT_FALSE(refused) << same;
        EXPECT_EQ(refused.error().message, "The folder is in the list already");
        EXPECT_EQ(refused.error().detail, ErrorReason::backup_folder_taken);
    }
    // Letter case makes another folder here.
    fs::create_directories(root_ / "Chosen");
    EXPECT_TRUE(add(root_ / "Chosen"));
    // Two entries, chosen and Chosen: none of the refused calls left anything in the list.
    EXPECT_EQ(snapshot_backup_folder_state(*state_).destinations.size(), 2u);
    EXPECT_NE(folder_compare_key(root_ / "Chosen"), folder_compare_key(chosen));
}

TEST_F(FolderPlaces, RemovingRemembersWrittenNamesForTheSameFolder) {
    const fs::path chosen = root_ / "chosen";
    auto first = add(chosen);
    ASSERT_TRUE(first);
    copy_to_backup_places(*state_, emit(), copy_at(sys_days{2026y / 5 / 1}), std::nullopt);
    auto removed = remove_backup_folder(*state_, emit(), *first, {});
    ASSERT_TRUE(removed);
    // The answer is empty once the only place is removed. Further down, an unknown id gives one
    // entry while one place is listed.
    EXPECT_TRUE(removed->empty());
    auto snap = snapshot_backup_folder_state(*state_);
    ASSERT_EQ(snap.removed.size(), 1u);
    EXPECT_EQ(snap.removed[0].written, std::vector<std::string>{"noraltac.auto-20260501-000000.db"});

    // Added again through a link: a new id, the names back, the record gone.
    fs::create_directory_symlink(chosen, root_ / "again");
    // The match with the removed record must see through the link, or the earlier copy's name
    // would not come back.
    auto second = add(root_ / "again");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(place().written, std::vector<std::string>{"noraltac.auto-20260501-000000.db"});
    EXPECT_TRUE(snapshot_backup_folder_state(*state_).removed.empty());

    // An unknown id still writes and announces.
    const auto events = events_.size();
    auto unknown = remove_backup_folder(*state_, emit(), "no-such-id", {});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->size(), 1u);
    EXPECT_EQ(events_.size(), events + 1);

    // Twenty-one removals of distinct folders keep the newest twenty.
    ASSERT_TRUE(remove_backup_folder(*state_, emit(), *second, {}));
    // Each folder is added and removed before the next one, so records pile up while the list of
    // places stays empty.
    for (int i = 0; i < 21; ++i) {
        const auto folder = root_ / ("f" + std::to_string(i));
        fs::create_directories(folder);
        auto id = add(folder);
        ASSERT_TRUE(id);
        ASSERT_TRUE(remove_backup_folder(*state_, emit(), *id, {}));
    }
    snap = snapshot_backup_folder_state(*state_);
    ASSERT_EQ(snap.removed.size(), 20u);
    // The newest record comes first. f0 and the older record of the chosen folder have made room,
    // which leaves f20 down to f1.
    EXPECT_EQ(snap.removed.front().folder, root_ / "f20");
    EXPECT_EQ(snap.removed.back().folder, root_ / "f1");
}

TEST_F(FolderPlaces, OpeningNeedsAFolderPlace) {
    auto id = add(root_ / "chosen");
    ASSERT_TRUE(id);
    std::vector<fs::path> opened;
    // Stands in for the file manager: it notes each path it is asked to open and reports success.
    const FolderOpener opener = [&](const fs::path& p) -> std::expected<void, std::string> {
        opened.push_back(p);
        return {};
    };
    ASSERT_TRUE(open_backup_folder(*state_, opener, *id));
    EXPECT_EQ(opened, std::vector<fs::path>{root_ / "chosen"});
    auto missing = open_backup_folder(*state_, opener, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such backup folder");
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    // The opener's own text becomes the error message, with the internal code, while an unknown id
    // gives not_found.
    auto failing = open_backup_folder(
        *state_, [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected(std::string("no file manager")); },
        *id);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "no file manager");
    EXPECT_EQ(failing.error().code, ErrorCode::internal);
}

}  // namespace
}  // namespace nt::backup
