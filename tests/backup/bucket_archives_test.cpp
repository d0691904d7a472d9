/*
 * Follows an archive on its way to a bucket, from the pure helpers up to a whole run. The first
 * tests pin down names, pruning, fingerprints and error texts with fixed inputs. Then come the
 * recording of an outcome in the list of destinations and the staging folder, where file times
 * decide what is kept. The RunTest cases put these together: they store places and secrets in a
 * real library, call run_bucket_archives with a job function of their own, and check what each job
 * was handed and what the stored places say afterwards.
 */
#include "backup/bucket_archives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "backup/bucket_jobs.hpp"
#include "backup/destinations.hpp"
#include "platform/system_facts.hpp"
#include "records/backup_name_filters.hpp"
#include "store/db.hpp"
#include "store/library_copies.hpp"
#include "store/library_state.hpp"

namespace nt::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

records::UtcTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// The random id gives every call a folder of its own, even when the name is the same.
fs::path fresh_folder(const std::string& name) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("nt-bucket-" + name + "-" + new_uuid_string());
    fs::create_directories(folder);
    return folder;
}

// Parent folders are not created, so the caller has to make them first.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets access and modification time, on a link itself and not on its target. Fractions of a second
// are cut off, so a file can look up to a second older than asked. The ASSERT inside is why this
// returns void.
void set_written(const fs::path& path, records::UtcTime at) {
    const auto since = at.time_since_epoch();
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(duration_cast<seconds>(since).count());
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

TEST(ComputerNames, HostNamesAndSlugs) {
    // These three fit one order of work: trim the blanks, drop every ".local" at the end, then
    // drop ".lan". In "pc.local.lan" the ".local" is not at the end when its turn comes, so it
    // stays.
    EXPECT_EQ(platform::computer_name_from_host_name("  office.lan.local \n"), "office");
    EXPECT_EQ(platform::computer_name_from_host_name("pc.local.lan"), "pc.local");
    EXPECT_EQ(platform::computer_name_from_host_name("pc.local.local"), "pc");
    // If nothing is left, or the bytes are not valid UTF-8, a fixed name is used, so callers never
    // get an empty one.
    EXPECT_EQ(platform::computer_name_from_host_name(" .local"), "Computer");
    EXPECT_EQ(platform::computer_name_from_host_name("bad\xff"), "Computer");
    EXPECT_FALSE(platform::computer_name().empty());

    // The two UTF-8 bytes of "ü" become one dash, since a run of other characters collapses into a
    // single one. Letters are lowered, and dashes at either end go.
    EXPECT_EQ(computer_name_slug("Büro PC_2"), "b-ro-pc-2");
    EXPECT_EQ(computer_name_slug("--Office--PC--"), "office-pc");
    EXPECT_EQ(computer_name_slug("!!!"), "computer");
    EXPECT_EQ(computer_name_slug(""), "computer");
    EXPECT_EQ(computer_name_slug(std::string(60, 'a')), std::string(40, 'a'));
    // The cut at 40 comes before the last trim: 39 letters, a dash and "b" make 41, the cut leaves
    // the dash at the end, and removing it gives 39.
    EXPECT_EQ(computer_name_slug(std::string(39, 'a') + " b"), std::string(39, 'a'));
    EXPECT_EQ(computer_name_slug("日本"), "computer");
}

TEST(ArchiveNames, BuildAndParseBack) {
    // The name holds whole seconds, so the 999 milliseconds are dropped and not rounded up to
    // 081503. Parsing therefore returns the time without them.
    const auto at = utc(2025, 3, 14, 8, 15, 2) + milliseconds(999);
    EXPECT_EQ(build_archive_file_name("Office PC", at, true), "noraltac-office-pc-20250314T081502Z.nta");
    EXPECT_EQ(build_archive_file_name("Office PC", at, false), "noraltac-office-pc-20250314T081502Z.zip");
    const auto parsed = records::parse_archive_file_name(build_archive_file_name("x", at, false));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->created_at, utc(2025, 3, 14, 8, 15, 2));
    EXPECT_FALSE(parsed->sealed);
}

TEST(ArchiveNames, NewestKey) {
    EXPECT_EQ(newest_archive_key(std::vector<std::string>{}), std::nullopt);
    // The first key has a well-formed archive name, but its "keys/" folder rules it out.
    EXPECT_EQ(newest_archive_key(std::vector<std::string>{"keys/noraltac-a-20250314T081502Z.zip", "x"}),
              std::nullopt);
    // The time in the name decides before the text does: "noraltac-z" sorts last but is the
    // oldest. Two keys share 15 March, and the greater one, that of "b", wins.
    const std::vector<std::string> keys = {
        "c/noraltac-a-20250314T081502Z.zip", "c/noraltac-b-20250315T081502Z.nta",
        "c/noraltac-a-20250315T081502Z.zip", "c/noraltac-z-20250313T081502Z.zip", "junk"};
    EXPECT_EQ(newest_archive_key(keys), "c/noraltac-b-20250315T081502Z.nta");
}

TEST(ArchiveNames, PruningKeepsOtherComputersAndUnrecordedArchives) {
    // Daily archives of this computer over 40 days, two on the last day.
    std::vector<std::string> listed;
    std::vector<std::string> written;
    // One archive a day at 03:00 from 1 January makes day 40 the 9th of February. The extra one at
    // 20:00 that day brings the candidates to 41.
    for (int day = 1; day <= 40; ++day) {
        const auto at = sys_days{year{2025} / 1 / 1} + days{day - 1} + hours{3};
        listed.push_back("me/" + build_archive_file_name("pc", at, false));
        written.push_back(listed.back());
    }
    listed.push_back("me/" + build_archive_file_name("pc", utc(2025, 2, 9, 20), false));
    written.push_back(listed.back());
    listed.push_back("me/" + build_archive_file_name("pc", utc(2024, 12, 1), false));  // unrecorded
    listed.push_back("other/" + build_archive_file_name("pc", utc(2024, 12, 2), false));
    written.push_back(listed.back());  // recorded, but another computer's
    // Recorded and in the right folder, but the name does not parse, so there is no date to judge
    // it by and it has to stay.
    listed.push_back("me/not-an-archive.zip");
    written.push_back(listed.back());

    const auto pruned = archives_to_prune(listed, written, "me");
    std::vector<store::DatedCandidate> candidates;
    for (const auto& key : written) {
        const auto parsed = records::parse_bucket_archive_key(key);
        // The same filter that pruning must apply: a key counts if it is recorded, parses and
        // belongs to "me". Recorded keys of another computer drop out here.
        if (parsed && parsed->computer_id == "me")
            candidates.push_back({key, floor<seconds>(parsed->name.created_at)});
    }
    std::vector<std::string> expected;
    // Despite its name, the function returns the entries to remove, which is why its result can be
    // compared with the pruned keys directly.
    for (const auto& p : store::choose_backups_to_keep(candidates))
        expected.push_back(p.native());
    EXPECT_EQ(pruned, expected);
    // 7 days and up to 4 weeks before them stay: 11 of 41 candidates.
    EXPECT_EQ(pruned.size(), 41u - 11u);
    for (const auto& key : pruned) {
        EXPECT_TRUE(key.starts_with("me/noraltac-")) << key;
        EXPECT_NE(key, "me/" + build_archive_file_name("pc", utc(2024, 12, 1), false));
    }
}

TEST(ArchiveFingerprint, DependsOnlyOnTheFiles) {
    const std::vector<records::ManifestFile> a = {{"noraltac.db", 10, std::string(64, 'a')},
                                                  {"feeds.db", 5, std::string(64, 'b')}};
    const std::vector<records::ManifestFile> b = {a[1], a[0]};
    EXPECT_EQ(archive_fingerprint(a), archive_fingerprint(b));
    // The line form: path NUL size NUL digest LF, sorted by path.
    const std::string lines = std::string("feeds.db\0" "5\0", 11) + std::string(64, 'b') + "\n" +
                              std::string("noraltac.db\0" "10\0", 15) + std::string(64, 'a') + "\n";
    // The literals above are split after the first NUL because "\05" in one piece would be read as
    // an octal escape. The lengths are given because a plain C string would end at that NUL:
    // "feeds.db" has 8 bytes, and with a NUL, "5" and a NUL that makes 11.
    EXPECT_EQ(archive_fingerprint(a), store::sha256_hex(lines));
    auto c = a;
    // The size counts by itself: path and digest are unchanged, and still the fingerprint differs.
    c[0].size = 11;
    EXPECT_NE(archive_fingerprint(a), archive_fingerprint(c));
    EXPECT_EQ(archive_fingerprint({}), store::sha256_hex(""));
}

TEST(BucketArchiveErrors, TextsAndCommandErrors) {
    struct Case {
        BucketArchiveError error;
        ErrorCode code;
        std::optional<ErrorReason> detail;
        std::string message;
    };
    // The code tells where the fault lies: storage errors are network errors, an unfit passphrase,
    // key or archive is an invalid request, and local trouble is internal. The internal ones carry
    // no detail.
    const Case cases[] = {
        {bucket_error::Storage{s3_error(S3ErrorKind::NoBucket)}, ErrorCode::network,
         ErrorReason::bucket_missing, "no such bucket"},
        {bucket_error::Seal{archive::WrongPassphrase{}}, ErrorCode::invalid_request,
         ErrorReason::wrong_passphrase, archive::fmt_seal_error(archive::WrongPassphrase{})},
        {bucket_error::Seal{archive::KeyMismatch{"a", "b"}}, ErrorCode::invalid_request,
         ErrorReason::archive_other_key, archive::fmt_seal_error(archive::KeyMismatch{"a", "b"})},
        {bucket_error::Seal{archive::BadKeyFile{"not a key file"}}, ErrorCode::invalid_request,
         ErrorReason::archive_damaged, "unreadable key file: not a key file"},
        {bucket_error::Seal{archive::Io{"disk"}}, ErrorCode::internal, std::nullopt,
         archive::fmt_seal_error(archive::Io{"disk"})},
        {bucket_error::Archive{archive::NoSnapshot{"noraltac.db", "busy"}}, ErrorCode::internal,
         std::nullopt, archive::fmt_archive_error(archive::NoSnapshot{"noraltac.db", "busy"})},
        {bucket_error::Archive{archive::FileFailed{"p", "m"}}, ErrorCode::internal, std::nullopt,
         archive::fmt_archive_error(archive::FileFailed{"p", "m"})},
        {bucket_error::Archive{archive::BadManifest{"r"}}, ErrorCode::invalid_request,
         ErrorReason::archive_damaged, archive::fmt_archive_error(archive::BadManifest{"r"})},
        {bucket_error::Io{"the bucket was removed"}, ErrorCode::internal, std::nullopt,
         "the bucket was removed"},
        {bucket_error::NoPassphrase{}, ErrorCode::invalid_request, ErrorReason::wrong_passphrase,
         "the archive is sealed and no passphrase was given"},
        {bucket_error::KeyNotInBucket{}, ErrorCode::invalid_request, ErrorReason::archive_other_key,
         "the key the archive is sealed to is not in the bucket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_bucket_archive_error(c.error), c.message);
        const auto converted = archive_error_to_backup_error(c.error);
        EXPECT_EQ(converted.code, c.code) << c.message;
        EXPECT_EQ(converted.detail, c.detail) << c.message;
        EXPECT_EQ(converted.message, c.message);
    }
}

// Equal ids give equal entries, so a comparison with a new place("b-2") proves that the stored one
// was not touched.
records::BucketEntry place(std::string id) {
    records::BucketEntry p;
    p.id = std::move(id);
    p.computer = "c-1";
    p.bucket = {"http://127.0.0.1:9", "", "b", "", true, "k", true};
    return p;
}

TEST(BucketOutcomes, ChangeOnlyTheirPlace) {
    // The fields are filled beforehand because a mere check has to leave them as they are; on an
    // empty entry a wrong reset would not show.
    auto kept = place("b-1");
    kept.size = 7;
    kept.last_copy = utc(2025, 1, 1);
    kept.written = {"c-1/old"};
    kept.fingerprint = "f0";
    std::vector<records::Destination> destinations = {records::FolderEntry{}, kept, place("b-2")};
    std::get<records::FolderEntry>(destinations[0]).id = "b-1";  // a folder never matches
    const auto now = utc(2025, 6, 1, 12);

    record_bucket_archive_outcome(destinations, "b-1", Checked{}, now);
    auto got = std::get<records::BucketEntry>(destinations[1]);
    EXPECT_EQ(got.checked, now);
    EXPECT_EQ(got.size, 7u);
    EXPECT_EQ(got.written, kept.written);
    EXPECT_EQ(got.fingerprint, "f0");

    struct FailureCase {
        BucketArchiveError error;
        std::optional<records::BucketProblem> problem;
    };
    // A problem is recorded for errors that come from the storage. A local file error gives none,
    // although it arrives wrapped as a storage error too.
    const FailureCase failures[] = {
        {bucket_error::Storage{s3_error(S3ErrorKind::NoBucket)}, records::BucketProblem::no_bucket},
        {bucket_error::Storage{s3_error(S3ErrorKind::WrongKeys)}, records::BucketProblem::wrong_keys},
        {bucket_error::Storage{s3_error(S3ErrorKind::Offline)}, records::BucketProblem::offline},
        {bucket_error::Storage{s3_error(S3ErrorKind::PlainHttp)}, records::BucketProblem::refused},
        {bucket_error::Storage{s3_error(S3ErrorKind::BadAnswer)}, records::BucketProblem::refused},
        {bucket_error::Storage{local_file_error("x")}, std::nullopt},
        {bucket_error::Seal{archive::Damaged{}}, std::nullopt},
        {bucket_error::Io{"x"}, std::nullopt},
    };
    // All failures hit the same entry one after the other, so each must overwrite the problem
    // before it. The local file error, for example, has to clear the "refused" left by BadAnswer.
    for (const auto& f : failures) {
        record_bucket_archive_outcome(destinations, "b-1", Failure{f.error}, now);
        got = std::get<records::BucketEntry>(destinations[1]);
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(got.problem, f.problem) << fmt_bucket_archive_error(f.error);
        EXPECT_EQ(got.checked, now);
    }

    // A finished archive wipes the traces of the failures and replaces the list of written keys
    // instead of adding to it: "c-1/old" is gone. The missing fingerprint also replaces "f0".
    record_bucket_archive_outcome(destinations, "b-1",
                                  Archived{"c-1/new", 99, utc(2025, 6, 1), {"c-1/new"}, std::nullopt}, now);
    got = std::get<records::BucketEntry>(destinations[1]);
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.problem, std::nullopt);
    EXPECT_EQ(got.checked, std::nullopt);
    EXPECT_EQ(got.size, 99u);
    EXPECT_EQ(got.last_copy, utc(2025, 6, 1));
    EXPECT_EQ(got.written, std::vector<std::string>{"c-1/new"});
    EXPECT_EQ(got.fingerprint, std::nullopt);
    EXPECT_EQ(std::get<records::BucketEntry>(destinations[2]), place("b-2"));
    const auto before = destinations;
    // An id that is no longer in the list changes nothing, so an outcome may arrive after its
    // place was removed.
    record_bucket_archive_outcome(destinations, "gone", Checked{}, now);
    EXPECT_EQ(destinations, before);
}

TEST(ArchiveStaging, CleaningKeepsPlacesAndRecentEntries) {
    const fs::path staging = fresh_folder("staging");
    const auto now = system_clock::now();
    fs::create_directories(staging / "b-1" / "deep");
    fs::create_directories(staging / "restore-x" / "deep");
    write_file(staging / "pack-old.zip", "p");
    write_file(staging / "pack-new.zip", "p");
    write_file(staging / "pack-future.zip", "p");
    write_file(staging / "just-over.zip", "p");
    // The times are set after all the content exists, because creating an entry in a folder
    // updates that folder's own time.
    set_written(staging / "b-1", now - days(30));
    set_written(staging / "restore-x", now - days(2));
    set_written(staging / "pack-old.zip", now - days(3));
    set_written(staging / "pack-new.zip", now - hours(23));
    set_written(staging / "pack-future.zip", now + days(3));
    // One second past a day, 86400 + 1. Since set_written rounds down, the file cannot slip back
    // under the limit.
    set_written(staging / "just-over.zip", now - seconds(86401));
    // "b-1" is 30 days old and stays because its id is passed in. Everything else goes by age,
    // folders with their content, and a time in the future counts as recent.
    clean_archive_staging(staging, {"b-1"}, now);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(staging))
        left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"b-1", "pack-new.zip", "pack-future.zip"}));
    clean_archive_staging(staging / "missing", {}, now);
}

TEST(ArchiveStaging, ResumableArchiveIsTheGreatestName) {
    const fs::path folder = fresh_folder("resume");
    EXPECT_EQ(find_resumable_archive(folder / "missing"), std::nullopt);
    EXPECT_EQ(find_resumable_archive(folder), std::nullopt);
    const auto now = system_clock::now();
    const std::string older = build_archive_file_name("pc", utc(2025, 1, 1), true);
    const std::string newer = build_archive_file_name("pc", utc(2025, 1, 2), true);
    write_file(folder / older, "a");
    write_file(folder / newer, "b");
    // This name and the "zzz" one both sort after the newest archive, so picking the greatest name
    // without parsing it would choose wrongly.
    write_file(folder / (newer + ".upload.json"), "{}");
    write_file(folder / "zzz-not-an-archive.zip", "c");
    // Now the archive with the greater name has the older file time and must still be found: the
    // name picks the file, and the file time just sets the flag.
    set_written(folder / newer, now - days(2));
    auto found = find_resumable_archive(folder, now);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, folder / newer);
    EXPECT_TRUE(found->older_than_a_day);
    set_written(folder / newer, now + hours(1));
    EXPECT_FALSE(find_resumable_archive(folder, now)->older_than_a_day);
}

TEST(ArchiveStaging, PlainArchivesAreLinkedAndSealedOnesOpen) {
    const fs::path folder = fresh_folder("stage");
    write_file(folder / "pack.zip", "the archive bytes");
    fs::create_directories(folder / "b-1");
    const fs::path staged = folder / "b-1" / "noraltac-pc-20250101T000000Z.zip";
    ASSERT_TRUE(stage_archive_for_bucket(folder / "pack.zip", std::nullopt, staged).has_value());
    EXPECT_EQ(read_file(staged), "the archive bytes");
    // Two links mean that the pack and the staged archive are the same file on disk, so nothing
    // was copied.
    EXPECT_EQ(fs::hard_link_count(staged), 2u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "b-1"))
        ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary left

    const auto missing = stage_archive_for_bucket(folder / "none.zip", std::nullopt, folder / "b-1" / "x.zip");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<bucket_error::Io>(missing.error()));
    // A failed staging leaves nothing under the final name, where a later run would look for an
    // archive to resume.
    EXPECT_FALSE(fs::exists(folder / "b-1" / "x.zip"));

    records::ArchivePublicKey key;
    key.bytes.fill(9);
    // The id is derived from the key bytes, so it has to be computed after they are filled in.
    key.id = records::archive_key_id(key.bytes);
    const fs::path sealed = folder / "b-1" / "noraltac-pc-20250101T000000Z.nta";
    ASSERT_TRUE(stage_archive_for_bucket(folder / "pack.zip", key, sealed).has_value());
    EXPECT_EQ(read_file(sealed).substr(0, 4), "NTA1");
}

// ---- The run, without an application: the jobs are stand-ins ----

class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fresh_folder("run");
        library_path = folder / "noraltac.db";
        store::Library library(library_path);
        ASSERT_TRUE(store::open_current_library(library).has_value());
        state = load_backup_folder_state(library_path);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // D-Bus clients look for the session bus in the two variables set above, and neither now
        // leads to the desktop session of whoever runs the tests. This has to come before the
        // secrets are stored. The places are stored first as well, so that outcomes find an entry
        // to change.
        auto changed = change_destinations(*state, {}, [&](records::BackupFolderState& c) {
            c.destinations = {place("b-1"), place("b-2"), place("b-3")};
            return std::expected<void, CommandError>{};
        });
        ASSERT_TRUE(changed.has_value());
        for (const char* id : {"b-1", "b-2", "b-3"})
            ASSERT_TRUE(store_bucket_secret(*state, id, "secret").has_value());
    }

    // Returns a copy, since the snapshot it searches ends with the loop. An unknown id gives a
    // default entry, not an error.
    records::BucketEntry stored(const std::string& id) {
        for (const auto& d : snapshot_backup_folder_state(*state).destinations)
            if (const auto* b = std::get_if<records::BucketEntry>(&d); b && b->id == id)
                return *b;
        return {};
    }

    fs::path folder;
    fs::path library_path;
    std::shared_ptr<BackupFolderState> state;
};

TEST_F(RunTest, AThrowingJobIsItsPlacesFailureAndLeavesNothingBehind) {
    std::mutex seen_lock;
    std::vector<std::string> seen;
    std::set<fs::path> packs;
    const BucketRunSetting setting{
        *state, library_path, {},
        [&](BucketJob job) -> BucketJobOutcome {
            {
                // Jobs may run on several threads, so the shared lists are guarded. The job also
                // takes the lock of the running set, so a run must not hold that lock while it
                // calls a job.
                std::lock_guard hold(seen_lock);
                seen.push_back(job.place.id);
                packs.insert(job.pack);
                EXPECT_TRUE(fs::exists(job.pack));
                EXPECT_TRUE(job.build && job.build->has_value());
                EXPECT_EQ(job.secret, "secret");
                // While the job runs its place is in the running set.
                EXPECT_TRUE((*state->running.lock())->contains(job.place.id));
            }
            if (job.place.id == "b-2")
                throw std::runtime_error("the job fell over");
            // An int is not a std::exception, so only a catch for everything stops it; the
            // runtime_error above covers the usual kind.
            if (job.place.id == "b-3")
                throw 42;
            // The first star opens the optional, which is empty if nothing was built, and the
            // second the result of the build.
            return Archived{"c-1/a", 1, utc(2025, 1, 1), {"c-1/a"}, **job.build};
        },
    };
    run_bucket_archives(setting, {place("b-1"), place("b-2"), place("b-3")});
    EXPECT_EQ(seen.size(), 3u);
    ASSERT_EQ(packs.size(), 1u);  // one archive for all places
    EXPECT_FALSE(fs::exists(*packs.begin()));
    // The places of the two jobs that threw are released too; otherwise they would count as busy
    // from now on.
    EXPECT_TRUE((*state->running.lock())->empty());
    EXPECT_FALSE(stored("b-1").failed);
    EXPECT_EQ(stored("b-1").written, std::vector<std::string>{"c-1/a"});
    EXPECT_TRUE(stored("b-2").failed);
    // An exception says nothing about the storage, so the place is marked as failed without a
    // named problem.
    EXPECT_EQ(stored("b-2").problem, std::nullopt);
    EXPECT_TRUE(stored("b-3").failed);

    // The places are archived again by the next run.
    seen.clear();
    const BucketRunSetting again{*state, library_path, {},
                                 [&](BucketJob job) -> BucketJobOutcome {
                                     std::lock_guard hold(seen_lock);
                                     seen.push_back(job.place.id);
                                     return Checked{};
                                 }};
    // This reaches both jobs only because the first run cleared its places from the running set.
    // The plain check is enough to lift the failure.
    run_bucket_archives(again, {place("b-2"), place("b-3")});
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(stored("b-2").failed);
}

TEST_F(RunTest, PlacesOfAnotherRunAreLeftToIt) {
    (*state->running.lock())->insert("b-1");
    std::vector<std::string> seen;
    const BucketRunSetting setting{*state, library_path, {},
                                   [&](BucketJob job) -> BucketJobOutcome {
                                       seen.push_back(job.place.id);
                                       return Checked{};
                                   }};
    run_bucket_archives(setting, {place("b-1")});
    EXPECT_TRUE(seen.empty());
    // A run removes just the ids it added itself, so the other run's claim is still there.
    EXPECT_TRUE((*state->running.lock())->contains("b-1"));
    // With no place left to work on, the run ends before it creates the staging folder.
    EXPECT_FALSE(fs::exists(folder / "archive-staging"));
}

TEST_F(RunTest, ResumableArchivesSkipTheBuildAndAMissingSecretStillGetsItsJob) {
    const fs::path staging = folder / "archive-staging";
    const std::string name = build_archive_file_name("pc", utc(2025, 1, 1), false);
    fs::create_directories(staging / "b-1");
    // A staged archive is found by its place's id as the folder and a name that parses; its
    // content is not looked at here.
    write_file(staging / "b-1" / name, "resumable");
    ASSERT_TRUE(delete_bucket_secret(*state, "b-1").has_value());
    // The job is copied out and checked after the run, which also shows whether it was called at
    // all.
    std::optional<BucketJob> got;
    const BucketRunSetting setting{*state, library_path, {},
                                   [&](BucketJob job) -> BucketJobOutcome {
                                       got = job;
                                       return Checked{};
                                   }};
    run_bucket_archives(setting, {place("b-1")});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->resumable, staging / "b-1" / name);
    // An empty optional means that no build was tried, as opposed to a build that failed. The loop
    // below confirms it: no pack file lies in the staging folder.
    EXPECT_FALSE(got->build.has_value());
    // The missing secret does not stop the run from calling the job; it is passed on as empty, and
    // the job decides what comes of it.
    EXPECT_EQ(got->secret, std::nullopt);
    for (const auto& e : fs::directory_iterator(staging))
        EXPECT_FALSE(e.path().filename().native().starts_with("pack-")) << e.path();
}

}  // namespace
}  // namespace nt::backup
