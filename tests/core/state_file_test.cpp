/*
 * Exercises the functions that write, read and set aside state files, using real files in a folder
 * made afresh for each fixture test. A write goes to a temporary name beside the state file and is
 * then renamed over it, and the tests check what that has to guarantee: a failed or killed write
 * leaves the previous version whole. Tests that call the writer cover both the durable and the
 * quick mode, because the two treat leftovers differently. Plain stream helpers prepare and
 * inspect most files, so the expected bytes do not depend on the functions being tested.
 */
#include "core/state_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace nt {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so dir_ is never shared and tests may
// reuse file names.
class StateFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nt-state-XXXXXX").string();
        // mkdtemp fills in the X's in place, so it needs a writable buffer, and pattern holds the
        // real folder name afterwards. If it fails, the assertion leaves SetUp before dir_ is set,
        // and TearDown still runs.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a file system error during cleanup from being thrown out
        // of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Binary mode keeps every byte as stored. A file that cannot be opened also gives an empty
    // string, so an empty result alone does not prove that the file exists.
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put_file(const fs::path& p, std::string_view bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
        // plain 0600 file compares equal to 0600.
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

constexpr WriteMode k_modes[] = {WriteMode::durable, WriteMode::quick};

const char* name_of(WriteMode m) {
    return m == WriteMode::durable ? "durable" : "quick";
}

// Only the last extension is replaced, and .json is put in whatever was there before. So x.txt, x
// and x.json in one folder would all share the temporary x.json.tmp.
TEST(StateFileNames, ReplaceTheLastExtension) {
    EXPECT_EQ(state_temp_path("/d/sync.json"), fs::path("/d/sync.json.tmp"));
    EXPECT_EQ(state_set_aside_path("/d/sync-key.json"), fs::path("/d/sync-key.json.damaged"));
    EXPECT_EQ(state_temp_path("a.b.json"), fs::path("a.b.json.tmp"));
    EXPECT_EQ(state_temp_path("/d/x.txt"), fs::path("/d/x.json.tmp"));
    EXPECT_EQ(state_temp_path("/d/plain"), fs::path("/d/plain.json.tmp"));
}

TEST_F(StateFileTest, WritesReplacesAndCreatesMissingFolders) {
    for (WriteMode mode : k_modes) {
        SCOPED_TRACE(name_of(mode));
        // Each mode gets its own subtree. With a shared one, the second mode would find the
        // folders already there and their creation would go untested.
        const fs::path folder = dir_ / name_of(mode) / "data" / "noraltac";
        const fs::path file = folder / "sync.json";
        ASSERT_TRUE(write_json_file(file, R"({"a":1})", mode));
        EXPECT_EQ(read_file(file), R"({"a":1})");
        // Both the innermost folder and the one above it are checked, since a writer could
        // restrict just the last folder it creates and leave the parents open to others.
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(dir_ / name_of(mode) / "data"), 0700u);

        // The second content is shorter than the first, so bytes left over from the old version
        // would show.
        ASSERT_TRUE(write_json_file(file, "{}", mode));
        EXPECT_EQ(read_file(file), "{}");
        EXPECT_FALSE(fs::exists(state_temp_path(file)));

        // Empty content is a valid version to write, not an error.
        ASSERT_TRUE(write_json_file(file, "", mode));
        EXPECT_EQ(read_file(file), "");
    }
}

TEST_F(StateFileTest, LeftoverTemporaryDoesNotBlockTheNextWrite) {
    for (WriteMode mode : k_modes) {
        SCOPED_TRACE(name_of(mode));
        const fs::path file = dir_ / (std::string(name_of(mode)) + ".json");
        ASSERT_TRUE(write_json_file(file, "old", mode));
        // A longer leftover than the new content: a reused temporary must be truncated.
        put_file(state_temp_path(file), std::string(5000, 'x'));
        ASSERT_TRUE(write_json_file(file, "new", mode));
        // Without truncation the result would be "new" followed by 4997 x's.
        EXPECT_EQ(read_file(file), "new");
        EXPECT_FALSE(fs::exists(state_temp_path(file)));
    }
}

// The modes differ here: durable replaces the link and succeeds, while quick refuses and creates
// no state file. In neither may the write go through the link into the victim.
TEST_F(StateFileTest, LeftoverLinkAtTheTemporaryNameIsNotFollowed) {
    const fs::path victim = dir_ / "victim";
    put_file(victim, "untouched");
    for (WriteMode mode : k_modes) {
        SCOPED_TRACE(name_of(mode));
        const fs::path file = dir_ / (std::string(name_of(mode)) + ".json");
        fs::create_symlink(victim, state_temp_path(file));
        const auto written = write_json_file(file, "content", mode);
        if (mode == WriteMode::durable) {
            // The stale link is removed and a fresh file made.
            ASSERT_TRUE(written);
            EXPECT_EQ(read_file(file), "content");
        } else {
            EXPECT_FALSE(written);
            EXPECT_FALSE(fs::exists(file));
            // The failed quick write may leave the link in place. fs::remove deletes the link
            // itself, not the file it points to.
            fs::remove(state_temp_path(file));
        }
        EXPECT_EQ(read_file(victim), "untouched");
    }
}

TEST_F(StateFileTest, FailedWriteLeavesThePreviousVersion) {
    // Tests may run as root, so each failure is one that permissions cannot lift.
    struct Case {
        const char* what;
        WriteMode mode;
        // A plain function pointer is enough because the lambdas below capture nothing. It blocks
        // the temporary name of the given state file.
        void (*spoil)(const fs::path& file);
    };
    const Case cases[] = {
        {"temporary is a folder, durable", WriteMode::durable,
         [](const fs::path& f) { fs::create_directory(state_temp_path(f)); }},
        {"temporary is a folder, quick", WriteMode::quick,
         [](const fs::path& f) { fs::create_directory(state_temp_path(f)); }},
        {"temporary is a non-empty folder", WriteMode::durable,
         [](const fs::path& f) { fs::create_directories(state_temp_path(f) / "inner"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "sync-device.json";
        ASSERT_TRUE(write_json_file(file, "previous", c.mode));
        // Spoiling comes after the first write, so there is a previous version to lose.
        c.spoil(file);
        const auto written = write_json_file(file, "next", c.mode);
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().value(), 0);
        const auto read = read_text_if_present(file);
        // Two layers are checked: the outer one says that the read succeeded, the inner one that
        // the file was there.
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, "previous");
        // All cases use the same file name, so the blocking folder must go or the next case would
        // fail at its first write.
        fs::remove_all(state_temp_path(file));
    }

    // The state file's name taken by a folder: the rename fails, the folder stays.
    const fs::path taken = dir_ / "taken.json";
    fs::create_directories(taken / "x");
    for (WriteMode mode : k_modes) {
        EXPECT_FALSE(write_json_file(taken, "next", mode)) << name_of(mode);
        EXPECT_TRUE(fs::is_directory(taken / "x"));
    }

    // A file where a folder above the state file should be.
    put_file(dir_ / "plainfile", "keep");
    for (WriteMode mode : k_modes) {
        const auto written = write_json_file(dir_ / "plainfile" / "sub" / "a.json", "x", mode);
        ASSERT_FALSE(written) << name_of(mode);
        // The error has to name the real cause: plainfile is a regular file, so no folder can be
        // made below it.
        EXPECT_EQ(written.error(), std::errc::not_a_directory);
    }
    EXPECT_EQ(read_file(dir_ / "plainfile"), "keep");
}

// A umask can only take bits away, so both directions matter. Under 000 a file created with 0666
// would stay readable by all, and under 0277 one created with 0600 would end up as 0400. Normal
// files follow the umask instead: 0666 without 027 gives 0640.
TEST_F(StateFileTest, SecretFilesAre0600WhateverTheUmask) {
    struct Case {
        mode_t umask;
        WriteMode mode;
        FileAccess access;
        bool leftover_0644;
        mode_t expected;
    };
    const Case cases[] = {
        {000, WriteMode::durable, FileAccess::secret, false, 0600},
        {000, WriteMode::quick, FileAccess::secret, false, 0600},
        {0277, WriteMode::durable, FileAccess::secret, false, 0600},
        {0277, WriteMode::quick, FileAccess::secret, false, 0600},
        // A reused temporary keeps its old mode unless the writer fixes it.
        {022, WriteMode::quick, FileAccess::secret, true, 0600},
        {022, WriteMode::durable, FileAccess::secret, true, 0600},
        {022, WriteMode::durable, FileAccess::normal, false, 0644},
        {027, WriteMode::quick, FileAccess::normal, false, 0640},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = dir_ / ("key" + std::to_string(n++) + ".json");
        // The leftover is made before the umask changes and gets an explicit chmod, so its mode is
        // 0644 under any umask the test is started with.
        if (c.leftover_0644) {
            put_file(state_temp_path(file), "old");
            ::chmod(state_temp_path(file).c_str(), 0644);
        }
        // The umask belongs to the whole process. It is restored before the assertions, because a
        // failing ASSERT_TRUE returns at once and would leave it changed for later tests.
        const mode_t old = ::umask(c.umask);
        const auto written = write_json_file(file, R"({"secret":"s"})", c.mode, c.access);
        ::umask(old);
        ASSERT_TRUE(written) << n;
        EXPECT_EQ(mode_of(file), c.expected) << "case " << n - 1;
    }
}

// Absence is a success holding an empty optional. Bad UTF-8, a folder or an impossible path is an
// error, so a caller cannot mistake an unreadable file for one that was never written.
TEST_F(StateFileTest, ReadTellsMissingFromUnreadable) {
    const fs::path missing = dir_ / "missing.json";
    const auto absent = read_text_if_present(missing);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    const fs::path good = dir_ / "good.json";
    put_file(good, "{\"t\":\"caf\u00e9\"}");
    const auto text = read_text_if_present(good);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, "{\"t\":\"caf\u00e9\"}");

    const fs::path bad = dir_ / "bad.json";
    put_file(bad, "{\"t\":\"\xff\"}");
    const auto invalid = read_text_if_present(bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), std::errc::illegal_byte_sequence);
    // A rejected read must leave the bytes on disk as they were.
    EXPECT_EQ(read_file(bad), "{\"t\":\"\xff\"}");

    const fs::path folder = dir_ / "folder.json";
    fs::create_directory(folder);
    const auto unreadable = read_text_if_present(folder);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), std::errc::is_a_directory);

    // good.json is a regular file, so nothing can exist below it. This must come back as an error
    // and not as an absent file.
    const auto below_file = read_text_if_present(good / "x.json");
    ASSERT_FALSE(below_file);
}

TEST_F(StateFileTest, SetAsideReplacesTheOlderOneAndIsListed) {
    const fs::path key = dir_ / "sync-key.json";
    const fs::path device = dir_ / "sync-device.json";
    const fs::path paths[] = {key, device};
    EXPECT_TRUE(list_set_aside_files(paths).empty());

    put_file(key, "{broken");
    set_aside_damaged(key);
    // There is one set-aside name per state file, so the second damaged version takes the place of
    // the first.
    put_file(key, "{broken again");
    set_aside_damaged(key);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(read_file(state_set_aside_path(key)), "{broken again");

    set_aside_damaged(dir_ / "never-written.json");  // ignored

    using namespace std::chrono;
    const sys_seconds when = sys_days{2025y / 3 / 9} + 14h + 5min + 7s;
    // UTIME_OMIT leaves the access time alone. The modification time gets 250000000 ns, which must
    // come back as 250 ms, so a listing that cut times to whole seconds would fail.
    const timespec times[2] = {{0, UTIME_OMIT}, {when.time_since_epoch().count(), 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, state_set_aside_path(key).c_str(), times, 0), 0);

    auto listed = list_set_aside_files(paths);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "sync-key.json.damaged");
    ASSERT_TRUE(listed[0].modified);
    EXPECT_EQ(*listed[0].modified, when + 250ms);

    // Entries follow the order of the list; an unreadable twin is still listed.
    put_file(state_set_aside_path(device), "\xff not text");
    // The order is the reverse of the first list, which shows that entries are sorted neither by
    // name nor by time.
    const fs::path reversed[] = {device, key};
    listed = list_set_aside_files(reversed);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "sync-device.json.damaged");
    EXPECT_TRUE(listed[0].modified);
    EXPECT_EQ(listed[1].name, "sync-key.json.damaged");
}

// Only the displayed name is repaired: the lookup must still use the raw \xff byte, or the file
// would not be found.
TEST_F(StateFileTest, SetAsideNameWithBadBytesIsShownReplaced) {
    const fs::path odd = dir_ / "odd\xff.json";
    put_file(state_set_aside_path(odd), "x");
    const fs::path paths[] = {odd};
    const auto listed = list_set_aside_files(paths);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "odd\ufffd.json.damaged");
}

// A writer killed at any moment leaves the state file absent (before its first write) or
// holding one complete version.
TEST_F(StateFileTest, KilledWriterNeverLeavesAPartialFile) {
    constexpr std::size_t k_size = 1 << 20;
    // The versions differ in letter and in length, 1048577 and 1052673 bytes, so a cut or mixed
    // file equals neither.
    const std::string contents[2] = {std::string(k_size, 'a') + "\n",
                                     std::string(k_size + 4096, 'b') + "\n"};
    std::mt19937 rng(std::random_device{}());

    for (WriteMode mode : k_modes) {
        SCOPED_TRACE(name_of(mode));
        const fs::path file = dir_ / name_of(mode) / "sync.json";
        // Kept across rounds: once a version has been in place, a later round may not find the
        // file absent.
        bool written_once = false;
        int complete_seen = 0;
        for (int round = 0; round < 40; ++round) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                // Starting at the round number makes successive rounds begin with different
                // contents. The child leaves this loop only by _exit or by being killed, so it
                // never runs the fixture's cleanup on the shared folder.
                for (unsigned i = round;; ++i) {
                    if (!write_json_file(file, contents[i % 2], mode))
                        ::_exit(3);
                    // Tells the parent a complete version is in place.
                    if (::write(ready[1], "w", 1) != 1)
                        ::_exit(4);
                }
            }
            ::close(ready[1]);
            // Sometimes wait for a finished write, so kills land early, late and in between.
            const int waits = static_cast<int>(rng() % 3);
            bool acked = false;
            for (int w = 0; w < waits; ++w) {
                char c;
                // The parent has closed its own write end, so if the child dies early this read
                // returns 0 instead of blocking forever.
                if (::read(ready[0], &c, 1) == 1)
                    acked = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            int status = 0;
            // Waiting also ensures that the writer is gone before the file is inspected. The
            // status exposes a child that stopped by itself, with 3 for a failed write and 4 for a
            // failed pipe write.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(ready[0]);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the writer stopped by itself: status " << status;
            written_once = written_once || acked;

            const auto read = read_text_if_present(file);
            ASSERT_TRUE(read) << read.error().message();
            if (!*read) {
                ASSERT_FALSE(written_once) << "the state file vanished in round " << round;
                continue;
            }
            // A write may finish without its byte being read, for example when waits is 0, so
            // seeing the file counts as well.
            written_once = true;
            ASSERT_TRUE(**read == contents[0] || **read == contents[1])
                << "partial state file of " << (*read)->size() << " bytes in round " << round;
            ++complete_seen;
        }
        // Guards against a run in which every kill came before the first write and no content was
        // ever compared.
        EXPECT_GT(complete_seen, 0);
    }
}

}  // namespace
}  // namespace nt
