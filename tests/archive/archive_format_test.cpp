// The per-entry settings, the leave-out rule and the messages of archive errors.

#include <gtest/gtest.h>

#include "archive/archive_format.hpp"
#include "archive/unpack.hpp"
#include "archive/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

using namespace nt::archive;

TEST(ArchiveEntries, StoredOrDeflatedByTheEndOfTheName) {
    // The match is on the ending with its dot, in either case, so ".gz" alone qualifies. These
    // formats are already compressed, and deflating them again would gain little.
    for (const char* name : {"Photo.JPG", "movie.webp", "x.jpeg", "backup.tar.gz", ".gz", "a.GZ",
                             "offline/1/i.png", "p.avif", "g.gif", "z.zip"})
        EXPECT_TRUE(is_stored_entry(name)) << name;
    // "gz" and "jpg" lack the dot, and "image.jpg.txt" shows that only the last ending counts.
    for (const char* name : {"noraltac.db", "manifest.json", "article.html", "gz", "image.jpg.txt", "jpg"})
        EXPECT_FALSE(is_stored_entry(name)) << name;
}

TEST(ArchiveEntries, LeaveOutRule) {
    // Covers unfinished or replaced offline folders, database side files, thumbnails, and the sync
    // and account state, including its ".tmp" and ".damaged" copies.
    for (const char* name : {"offline/12/.partial-x/article.html", "offline/.old-12/article.json",
                             "offline/12/image.tmp", "feeds.db-wal", "noraltac.db-shm", "thumbs",
                             "thumbs/a/b.png", "sync.json", "backup-bucket-keys.json",
                             "archive-staging/x", "noraltac.db.part", "backups/copy.db",
                             "account.json", "sync-notices.json", "sync.log.1",
                             "sync-device.json.damaged", "sync-key.json.damaged",
                             "sync-secrets.json", "account-secrets.json", "sync-device.json.tmp"})
        EXPECT_TRUE(is_left_out_of_archive(name)) << name;
    // The near misses that must stay in: "Thumbs" differs in case, ".partial-" counts under
    // offline/ but not under x/, and "old-notes.html" lacks the leading dot.
    for (const char* name : {"offline/12/article.html", "Thumbs/x", "offline/12/old-notes.html",
                             "noraltac.db", "feeds.db", "x/.partial-y", "sync.json.bak"})
        EXPECT_FALSE(is_left_out_of_archive(name)) << name;
}

TEST(ArchiveErrors, Messages) {
    struct Case {
        ArchiveError error;
        const char* message;
    };
    const Case cases[] = {
        {NoSnapshot{"feeds.db", "database is locked"}, "no snapshot of feeds.db: database is locked"},
        {FileFailed{"/x/y", "Permission denied"}, "/x/y: Permission denied"},
        {ZipFailed{"bad"}, "zip: bad"},
        {ChangedDuringBuild{"offline/1/a.html"}, "offline/1/a.html changed while the archive was made"},
        {BadManifest{"missing field `created_at`"}, "manifest: missing field `created_at`"},
        {UnsafePath{"a\"b"}, "unsafe path in the archive: \"a\\\"b\""},
        {UnsafePath{std::string("..\\x\t\r\n\0", 8)}, "unsafe path in the archive: \"..\\\\x\\t\\r\\n\\0\""},
        {UnsafePath{"\u202Egnp.exe\x01"}, "unsafe path in the archive: \"\\u{202e}gnp.exe\\u{1}\""},
        {UnsafePath{"caf\xC3\xA9\xFF"}, "unsafe path in the archive: \"caf\xC3\xA9\\u{fffd}\""},
        {ManifestMismatch{"noraltac.db: size"}, "the archive does not match its manifest: noraltac.db: size"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt_archive_error(c.error), c.message);
    // File errors print the path without quotes, so here the invalid byte becomes the replacement
    // character itself, not its escaped form.
    EXPECT_EQ(fmt_archive_error(archive_file_error("/nowhere/\xFF", std::make_error_code(std::errc::no_such_file_or_directory))),
              "/nowhere/\uFFFD: No such file or directory");
}

TEST(ArchiveEntries, SafeRelativePaths) {
    for (const char* name : {"", "/etc", "a/../b", "../b", "./a", "a//b", "a/", "a\\b", "C:x", "a:b", "..", "."})
        EXPECT_FALSE(safe_relative_archive_path(name)) << name;
    // The length is given because a plain literal would end at the NUL and test just "a", a valid
    // name.
    EXPECT_FALSE(safe_relative_archive_path(std::string("a\0b", 3)));
    EXPECT_EQ(safe_relative_archive_path("offline/12/article.html"), std::filesystem::path("offline/12/article.html"));
    // Dots are refused only when they make up a whole path component; inside a longer name they
    // are fine.
    EXPECT_EQ(safe_relative_archive_path("..a/b.."), std::filesystem::path("..a/b.."));
}

// A file that grew or shrank after it was measured is refused while it is copied.
TEST(ArchiveEntries, AFileThatChangedAfterMeasuringIsRefused) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("nt-zip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // The temporary stream closes at the end of this statement, so all ten bytes are in the
        // file before it is opened for reading.
        std::ofstream(folder / "src", std::ios::binary) << "0123456789";
    }
    // The file holds 10 bytes: 9 stands for one that grew after measuring, 11 for one that shrank,
    // and 0 for one that was empty when measured.
    for (const std::uint64_t measured : {9u, 11u, 0u}) {
        // O_TRUNC starts each round with an empty archive, so nothing from the round before
        // remains.
        const int out = ::open((folder / "a.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open((folder / "src").c_str(), O_RDONLY);
        ZipWriter zip(out, folder / "a.zip");
        const auto written = zip.add_file("offline/1/a.html", in, folder / "src", measured);
        ::close(in);
        ::close(out);
        // Both descriptors are closed before this check, because a failed ASSERT leaves the test
        // at once.
        ASSERT_FALSE(written) << measured;
        EXPECT_EQ(fmt_archive_error(written.error()), "offline/1/a.html changed while the archive was made");
    }
    std::filesystem::remove_all(folder);
}
