/*
 * Checks the file side of import and export: dated export names, writes that leave a target either
 * wholly old or wholly new, capped text reads and the refusal of anything but regular files. The
 * file tests work in a TempFolder, seed it with write_all and judge the outcome through read_all
 * and names_in, where a leftover temporary shows up as an extra name. Failures that need special
 * mounts run in a second process: the last test forks, runs a test binary again under unshare and
 * passes on its exit status.
 */
#include "library_io/library_files.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nt::library_io {
namespace {

namespace fs = std::filesystem;

class TempFolder {
  public:
    // mkdtemp fills in the X's within the string it is given, so the pattern must be a mutable
    // local; path_ copies the result before that local goes.
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "nt-libio-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A file that cannot be opened reads as "", just like an empty one, so the tests compare against
// text that is not empty.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates and writes in place. The stream is a temporary, closed at the end of the statement, so
// the bytes are there for the next call.
void write_all(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Only the target and what the test put there: no temporary survives.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportFileName, OffersDatedNames) {
    // Noon UTC stays on the same date in every zone the tests run in.
    const auto now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(12);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(export_file_name(records::ExportFormat::json, false, now), "noral-tac-2024-03-05.json");
    EXPECT_EQ(export_file_name(records::ExportFormat::csv, true, now),
              "noral-tac-selected-2024-03-05.csv");
    EXPECT_EQ(export_file_name(records::ExportFormat::html, false, now), "noral-tac-2024-03-05.html");
    EXPECT_EQ(export_filter_name(records::ExportFormat::html), "HTML");
    // The local date, not the UTC one.
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    // Kiritimati is 14 hours ahead of UTC: 12:00 plus 11 hours is 23:00 UTC on 5 March, but 13:00
    // on 6 March there.
    EXPECT_EQ(local_date_text(now + std::chrono::hours(11)), "2024-03-06");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporary) {
    TempFolder folder;
    const fs::path target = folder.path() / "out.json";
    write_all(target, "old");
    ASSERT_TRUE(write_file_atomically(target, "new text"));
    EXPECT_EQ(read_all(target), "new text");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"out.json"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST(AtomicFileWriter, PiecesAppearOnlyOnCommitAndADroppedWriterLeavesTheOldFile) {
    TempFolder folder;
    const fs::path target = folder.path() / "out.json";
    write_all(target, "old");
    {
        // The inner scope destroys this writer without a commit, which must discard both pieces
        // and the temporary.
        auto writer = AtomicFileWriter::open(target);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append("never "));
        ASSERT_TRUE(writer->append("kept"));
        EXPECT_EQ(read_all(target), "old");
    }
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"out.json"});

    auto writer = AtomicFileWriter::open(target);
    ASSERT_TRUE(writer);
    // The empty piece must count as a success and add nothing.
    for (const char* piece : {"new ", "", "text"})
        ASSERT_TRUE(writer->append(piece));
    EXPECT_EQ(read_all(target), "old");
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_all(target), "new text");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"out.json"});
    // A committed writer is done: nothing more reaches the file.
    EXPECT_FALSE(writer->append("more"));
    EXPECT_FALSE(writer->commit());
    EXPECT_EQ(read_all(target), "new text");
}

TEST(WriteFileAtomically, MissingFolderIsOtherAndWritesNothing) {
    TempFolder folder;
    const auto written = write_file_atomically(folder.path() / "gone" / "out.json", "x");
    ASSERT_FALSE(written);
    // A missing parent folder has no category of its own; the system's message in detail tells it
    // apart.
    EXPECT_EQ(written.error().problem, FileProblem::other);
    EXPECT_EQ(written.error().detail, "No such file or directory");
}

TEST(WriteFileAtomically, ReadOnlyFolderIsNoPermission) {
    // Root ignores the permission bits, so the write would succeed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempFolder folder;
    const fs::path target = folder.path() / "out.json";
    write_all(target, "old");
    // Only the folder loses its write bit. out.json itself stays writable, so a write in place
    // would succeed; what fails is making a new file beside it.
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto written = write_file_atomically(target, "new");
    // Given back before the first assertion, so that an early return still lets TempFolder delete
    // its contents.
    fs::permissions(folder.path(), fs::perms::owner_all);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().problem, FileProblem::no_permission);
    EXPECT_EQ(read_all(target), "old");
}

TEST(ReadTextFileCapped, CapsAndReplacesBadBytes) {
    TempFolder folder;
    const fs::path file = folder.path() / "a.html";
    // The literal is split because c is a hex digit and would be read as part of the \xff escape.
    // The file is four bytes long.
    write_all(file, "ab\xff" "c");
    auto read = read_text_file_capped(file, 4);
    ASSERT_TRUE(read && *read);
    // The cap counts bytes in the file, not in the result: four bytes pass a cap of 4, though the
    // bad one grows into the three bytes of U+FFFD and the text is six long.
    EXPECT_EQ(**read, "ab\xEF\xBF\xBD" "c");
    read = read_text_file_capped(file, 3);
    ASSERT_TRUE(read);
    // Too large is not an error: the outer result holds a value and the inner one is empty.
    EXPECT_FALSE(*read);
    write_all(file, "");
    read = read_text_file_capped(file, 0);
    ASSERT_TRUE(read && *read);
    // An empty file fits even a cap of 0 and gives "", which differs from the empty inner result
    // above.
    EXPECT_EQ(**read, "");
}

// A FIFO would hold the reading thread until a writer came; it is refused at once instead.
TEST(OpenRegularFile, RefusesFifoAndFolderWithoutWaiting) {
    TempFolder folder;
    const fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto opened = open_regular_file(fifo);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(open_regular_file(folder.path()));
    EXPECT_FALSE(read_text_file_capped(fifo, 100));
    // A link to a regular file is followed.
    write_all(folder.path() / "real", "x");
    fs::create_symlink(folder.path() / "real", folder.path() / "link");
    const auto linked = open_regular_file(folder.path() / "link");
    ASSERT_TRUE(linked);
    // The size is that of the file the link points to, one byte, not the length of the link.
    EXPECT_EQ(linked->size, 1u);
}

// ---- Failures by the system's error, in a mount namespace of the test's own ------------

int mount_or_fail(const char* source, const fs::path& target, const char* type,
                  unsigned long flags, const char* data) {
    // Returns mount's own result, 0 on success; the callers assert on it and print errno.
    return ::mount(source, target.c_str(), type, flags, data);
}

struct FailureCase {
    const char* name;
    FileProblem problem;
};

// Runs inside `unshare -rm`: root in a user namespace, so it may mount.
void check_failures_in_namespace() {
    TempFolder folder;
    const std::string big(1 << 20, 'x');

    // A full file system.
    const fs::path small = folder.path() / "small";
    fs::create_directory(small);
    ASSERT_EQ(mount_or_fail("tmpfs", small, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    write_all(small / "out.json", "old");
    // 1 MiB cannot fit into 64 KiB, so the write runs out of space midway; the old file must
    // survive and the partial temporary must go.
    auto written = write_file_atomically(small / "out.json", big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().problem, FileProblem::disk_full) << written.error().detail;
    EXPECT_EQ(read_all(small / "out.json"), "old");
    EXPECT_EQ(names_in(small), std::vector<std::string>{"out.json"});

    // A read-only mount.
    const fs::path ro = folder.path() / "ro";
    fs::create_directory(ro);
    write_all(ro / "out.json", "old");
    // Binding the folder onto itself makes it a mount of its own. Read-only takes the second call,
    // because a first bind ignores that flag.
    ASSERT_EQ(mount_or_fail(ro.c_str(), ro, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount_or_fail(nullptr, ro, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    written = write_file_atomically(ro / "out.json", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().problem, FileProblem::no_permission) << written.error().detail;
    EXPECT_EQ(read_all(ro / "out.json"), "old");
    EXPECT_EQ(names_in(ro), std::vector<std::string>{"out.json"});

    // A file mounted over the target: the rename cannot replace a mount point.
    const fs::path busy = folder.path() / "busy";
    fs::create_directory(busy);
    write_all(busy / "out.json", "old");
    write_all(folder.path() / "cover", "cover");
    ASSERT_EQ(mount_or_fail((folder.path() / "cover").c_str(), busy / "out.json", nullptr, MS_BIND,
                            nullptr),
              0)
        << std::strerror(errno);
    written = write_file_atomically(busy / "out.json", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().problem, FileProblem::in_use) << written.error().detail;
    // The path shows the covering file while the mount is there; the old content can be checked
    // only after the umount.
    EXPECT_EQ(read_all(busy / "out.json"), "cover");
    EXPECT_EQ(names_in(busy), std::vector<std::string>{"out.json"});
    ASSERT_EQ(::umount((busy / "out.json").c_str()), 0);
    EXPECT_EQ(read_all(busy / "out.json"), "old");
    ::umount(ro.c_str());
    ::umount(small.c_str());
}

TEST(WriteFileAtomically, FailuresByTheSystemsError) {
    // Set by the child below before it runs this same test again; without this branch each run
    // would start another.
    if (std::getenv("NT_IN_MOUNT_NAMESPACE") != nullptr) {
        check_failures_in_namespace();
        return;
    }
    const char* self = std::getenv("NT_TEST_HELPER");
    ASSERT_NE(self, nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("NT_IN_MOUNT_NAMESPACE", "1", 1);
        ::execlp("unshare", "unshare", "-rm", self,
                 "--gtest_filter=WriteFileAtomically.FailuresByTheSystemsError", nullptr);
        // Reached only if exec fails. _Exit skips the exit handlers and buffered output copied
        // from the parent.
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only if the child was not ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks inside the mount namespace failed";
}

}  // namespace
}  // namespace nt::library_io
