/*
 * Checks how bucket destinations are normalized, stored, looked up and forgotten, and how storage
 * errors and archive listings are translated. The first tests call plain functions on values. The
 * fixture tests share one temporary folder and one loaded state, and compare what the calls return
 * with the files they leave there. Places and secrets live in separate files, so several tests
 * check that both change together or not at all.
 */
#include "backup/bucket_places.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "backup/bucket_checks.hpp"
#include "records/backup_places.hpp"

namespace nt::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The values are positional, so a reordered field in BucketSettings would silently change what
// they mean. The default prefix already ends in a slash, which leaves it unchanged by normalizing.
records::BucketSettings bucket(std::string endpoint, std::string name = "b", std::string prefix = "p/") {
    return {std::move(endpoint), "auto", std::move(name), std::move(prefix), true, "key", false};
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BucketSettingsNormal, TrimsSlashesAndWhiteSpace) {
    // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks. White
    // space goes before the slashes: the tab after "//" would otherwise shield them.
    auto s = normalize_bucket_settings(
        {" \u3000https://h.example//\t", " r ", " b ", "//pre", false, " k ", true});
    EXPECT_EQ(s, (records::BucketSettings{"https://h.example", "r", "b", "pre/", false, "k", true}));
    // Leading slashes are stripped and one is added at the end only if none is there, so "a//"
    // stays as it is. "///" is stripped to nothing and must then stay empty, since a lone "/"
    // would put an empty folder name in front of the object keys.
    EXPECT_EQ(normalize_bucket_settings(bucket("x", "b", "a//")).prefix, "a//");
    EXPECT_EQ(normalize_bucket_settings(bucket("x", "b", "///")).prefix, "");
    EXPECT_EQ(normalize_bucket_settings(bucket("x", "b", "")).prefix, "");
}

TEST(BucketErrors, BecomeCommandErrorsByKind) {
    struct Case {
        S3ErrorKind kind;
        ErrorCode code;
        std::optional<ErrorReason> detail;
    };
    // Kinds and reasons are not one to one: BadAnswer is reported with the same reason as Refused,
    // and LocalFile has no reason at all, only the internal code.
    const Case cases[] = {
        {S3ErrorKind::WrongKeys, ErrorCode::network, ErrorReason::bucket_wrong_keys},
        {S3ErrorKind::NoBucket, ErrorCode::network, ErrorReason::bucket_missing},
        {S3ErrorKind::Offline, ErrorCode::network, ErrorReason::bucket_offline},
        {S3ErrorKind::Refused, ErrorCode::network, ErrorReason::bucket_refused},
        {S3ErrorKind::PlainHttp, ErrorCode::invalid_request, ErrorReason::bucket_plain_http},
        {S3ErrorKind::BadEndpoint, ErrorCode::invalid_request, ErrorReason::bucket_bad_endpoint},
        {S3ErrorKind::BadAnswer, ErrorCode::network, ErrorReason::bucket_refused},
        {S3ErrorKind::LocalFile, ErrorCode::internal, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto error = s3_error(c.kind);
        const auto converted = s3_error_to_command_error(error);
        EXPECT_EQ(converted.code, c.code);
        EXPECT_EQ(converted.detail, c.detail);
        EXPECT_EQ(converted.message, error.text());
    }
}

TEST(ArchiveListing, KeepsArchivesNewestFirst) {
    // Three of the nine keys are archives. The others fail on one point each: a key file, a second
    // folder level, no slash, an empty folder name, the reserved folder "keys", and a stamp with
    // month 13.
    const std::vector<std::pair<std::string, std::uint64_t>> listed = {
        {"c-1/noraltac-office-pc-20250314T081502Z.zip", 5},
        {"keys/0123456789abcdef.json", 2},
        {"c-1/noraltac-home-b-20250315T081502Z.nta", 7},
        {"c-1/deeper/noraltac-x-20250316T081502Z.zip", 1},
        {"noslash", 1},
        {"/noraltac-x-20250316T081502Z.zip", 1},
        {"keys/noraltac-x-20250316T081502Z.zip", 1},
        {"c-1/noraltac-x-20251316T081502Z.zip", 1},
        {"c-0/noraltac-a-20250315T081502Z.zip", 3},
    };
    const auto archives = archives_of_listing(listed);
    ASSERT_EQ(archives.size(), 3u);
    // The first two archives carry the same time, 20250315T081502Z, and c-0 comes first although
    // it was listed last, so a tie does not fall back to listing order.
    EXPECT_EQ(archives[0].key, "c-0/noraltac-a-20250315T081502Z.zip");
    EXPECT_EQ(archives[1].key, "c-1/noraltac-home-b-20250315T081502Z.nta");
    // The computer name may itself contain dashes, so it is everything between the fixed start and
    // the time stamp, not the text up to the next dash.
    EXPECT_EQ(archives[1].computer, "home-b");
    EXPECT_TRUE(archives[1].sealed);
    EXPECT_EQ(archives[2].computer_id, "c-1");
    // The comparison is on exact text, so the order of the members and the form of the time are
    // fixed too.
    EXPECT_EQ(serialize_listed_archives({archives[2]}),
              R"([{"key":"c-1/noraltac-office-pc-20250314T081502Z.zip","computer":"office-pc",)"
              R"("computer_id":"c-1","created_at":"2025-03-14T08:15:02Z","size":5,"sealed":false}])");
    EXPECT_EQ(serialize_listed_archives({}), "[]");
    EXPECT_EQ(serialize_bucket_test_answer(false), R"({"key_exists":false})");
}

// Gives each test its own folder and state. The process id and test name in the path keep parallel
// runs apart.
class BucketPlaces : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("nt-bucket-places-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run whose process id is used again may have left files behind, and a stale
        // keys file would change the results.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // No bus: the secrets go to the file.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        // Only the folder of this path matters here: the library itself is never created, and the
        // state's files appear beside it.
        state_ = load_backup_folder_state(root_ / "noraltac.db");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path keys() const { return root_ / "backup-bucket-keys.json"; }
    // Counts events and ignores their content. The function captures the fixture, so it must not
    // be called after the test ends.
    EmitFn emit() {
        return [this](std::string_view, std::string_view) { ++events_; };
    }

    fs::path root_;
    std::shared_ptr<BackupFolderState> state_;
    int events_ = 0;
};

TEST_F(BucketPlaces, AddingStoresTheSecretApartAndRefusesTheSameBucket) {
    auto id = add_bucket_place(*state_, emit(), bucket("https://h.example"), "s3cret-1", std::nullopt);
    ASSERT_TRUE(id);
    struct stat st {};
    ASSERT_EQ(::stat(keys().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(keys()), "{\"" + *id + "\":\"s3cret-1\"}");
    EXPECT_EQ(read_file(root_ / "backup-folder.json").find("s3cret"), std::string::npos);
    // The first bucket also gives the state its computer id, and the entry carries the same one.
    const auto snap = snapshot_backup_folder_state(*state_);
    ASSERT_TRUE(snap.computer);
    EXPECT_EQ(std::get<records::BucketEntry>(snap.destinations[0]).computer, *snap.computer);

    // The first address differs in letter case, the explicit default port 443 and a path, yet
    // counts as the same bucket. Port 8443 below makes it a different one.
    for (const auto& same : {bucket("https://H.EXAMPLE:443/other/path"), bucket("https://h.example", "b", "p/")}) {
        auto taken = add_bucket_place(*state_, emit(), same, "other", std::nullopt);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message, "The bucket is in the list already");
        EXPECT_EQ(taken.error().detail, ErrorReason::backup_folder_taken);
    }
    EXPECT_TRUE(add_bucket_place(*state_, emit(), bucket("https://h.example:8443"), "s2", std::nullopt));

    auto found = load_bucket_settings_and_secret(*state_, BucketRef{BucketRef::Saved{*id}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->secret, "s3cret-1");
    // Settings given directly are normalized like saved ones, so "/q" becomes "q/", but the secret
    // keeps its spaces because each character of it counts.
    auto given = load_bucket_settings_and_secret(
        *state_, BucketRef{BucketRef::Given{bucket(" https://x/ ", "b", "/q"), " keep "}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->settings.endpoint, "https://x");
    EXPECT_EQ(given->settings.prefix, "q/");
    EXPECT_EQ(given->secret, " keep ");
}

TEST_F(BucketPlaces, AnUnreadableSecretsFileRefusesAndAddsNothing) {
    // Valid JSON, but an array instead of an object from id to secret. Starting afresh would lose
    // whatever the file held, so the add must refuse.
    std::ofstream(keys()) << "[\"x\"]";
    auto refused = add_bucket_place(*state_, emit(), bucket("https://h.example"), "s", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the bucket secrets file does not read");
    EXPECT_EQ(refused.error().code, ErrorCode::internal);
    EXPECT_TRUE(snapshot_backup_folder_state(*state_).destinations.empty());
    EXPECT_EQ(events_, 0);
}

TEST_F(BucketPlaces, APlaceThatCannotBeSavedTakesItsSecretBack) {
    // A folder that is not empty occupies the temporary name, so the place list can be neither
    // written there nor the obstacle simply removed.
    fs::create_directories(root_ / "backup-folder.json.tmp" / "x");
    auto failed = add_bucket_place(*state_, emit(), bucket("https://h.example"), "s", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(keys()));
}

TEST_F(BucketPlaces, RemovedBucketsKeepTheirNamesForTheirReturn) {
    records::BackupFolderState contents;
    // One more than the list holds. The newest goes to the front, so n20 leads, n1 is last and n0
    // has dropped out.
    for (int i = 0; i < 21; ++i) {
        records::BucketEntry removed;
        removed.bucket = normalize_bucket_settings(bucket("https://h" + std::to_string(i)));
        removed.written = {"n" + std::to_string(i)};
        remember_removed_bucket(contents, removed);
    }
    ASSERT_EQ(contents.removed_buckets.size(), 20u);
    EXPECT_EQ(contents.removed_buckets.front().written, std::vector<std::string>{"n20"});
    EXPECT_EQ(contents.removed_buckets.back().written, std::vector<std::string>{"n1"});
    // h5 is still remembered with n5 here. Removing it again puts its newer names in front without
    // growing the list past 20.
    records::BucketEntry again;
    again.bucket = normalize_bucket_settings(bucket("https://h5"));
    again.written = {"m5"};
    remember_removed_bucket(contents, again);
    EXPECT_EQ(contents.removed_buckets.size(), 20u);
    EXPECT_EQ(contents.removed_buckets.front().written, std::vector<std::string>{"m5"});

    // The match ignores letter case and the closing slash. The new place takes over the names, and
    // the remembered record is used up, which leaves 19.
    push_bucket_place(contents, "new", normalize_bucket_settings(bucket("HTTPS://H5/")), std::nullopt);
    EXPECT_EQ(std::get<records::BucketEntry>(contents.destinations.back()).written,
              std::vector<std::string>{"m5"});
    EXPECT_EQ(contents.removed_buckets.size(), 19u);
}

TEST_F(BucketPlaces, ForgettingARemovedBucketDeletesItsSecretAndTheLastTakesTheFile) {
    auto one = add_bucket_place(*state_, emit(), bucket("https://a"), "sa", std::nullopt);
    auto two = add_bucket_place(*state_, emit(), bucket("https://b"), "sb", std::nullopt);
    ASSERT_TRUE(one && two);
    // Only the second bucket has a staging folder, so the cleaner is expected to run for that one
    // alone.
    fs::create_directories(root_ / "archive-staging" / *two);
    std::vector<std::string> cleared;
    // Records the secret it was handed, or "-" for none. Seeing "sb" shows that the secret is
    // fetched before it is deleted.
    const StagingCleaner cleaner = [&](const records::BucketEntry& place, std::optional<std::string> secret,
                                       const fs::path&) {
        cleared.push_back(place.id + "=" + secret.value_or("-"));
    };
    for (const auto& id : {*one, *two}) {
        const auto snap = snapshot_backup_folder_state(*state_);
        const auto& entry = std::get<records::BucketEntry>(snap.destinations[0]);
        ASSERT_EQ(entry.id, id);
        // The entry is forgotten while it is still listed and erased afterwards, which moves the
        // next bucket to index 0 for the following round.
        forget_removed_bucket(*state_, entry, cleaner);
        ASSERT_TRUE(change_destinations(*state_, emit(), [&](records::BackupFolderState& c) {
            c.destinations.erase(c.destinations.begin());
            return std::expected<void, CommandError>{};
        }));
    }
    EXPECT_EQ(cleared, std::vector<std::string>{*two + "=sb"});
    EXPECT_FALSE(fs::exists(keys()));
    auto gone = load_bucket_settings_and_secret(*state_, BucketRef{BucketRef::Saved{*one}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "No such bucket");
}

}  // namespace
}  // namespace nt::backup
