/*
 * Checks the file that holds the list of backup places: which forms it is read from, the exact
 * text written back, and what happens when reading, writing or locking fails. Tests put text in
 * the file, load a state from it, and then change it through change_destinations, which saves the
 * file and sends an event. Loading leaves a damaged file alone, and the first change after that
 * keeps the old text aside before writing the new one.
 */
#include "backup/destinations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "records/bucket_entry.hpp"

namespace nt::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Each test works in a fresh folder. events_ collects what the state announces, so a test can also
// prove that nothing was sent.
class DestinationsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("nt-destinations-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path library() const { return folder_ / "noraltac.db"; }
    fs::path file() const { return folder_ / "backup-folder.json"; }
    // Replaces the whole content. The stream is a temporary, so it is closed and flushed when the
    // statement ends, before a load can read the file.
    void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Loads the state with standard error caught.
    std::shared_ptr<BackupFolderState> load(std::string* errors = nullptr) const {
        ::testing::internal::CaptureStderr();
        // The capture has to surround just this call: GoogleTest allows one capture of a stream at
        // a time, and reading it back ends it.
        auto state = load_backup_folder_state(library());
        const std::string caught = ::testing::internal::GetCapturedStderr();
        if (errors)
            *errors = caught;
        return state;
    }
    // Joins name and payload with one space, so one string comparison covers both.
    EmitFn recorder() {
        return [this](std::string_view event, std::string_view payload) {
            events_.emplace_back(std::string(event) + " " + std::string(payload));
        };
    }

    fs::path folder_;
    std::vector<std::string> events_;
};

records::FolderEntry folder_place(std::string id, fs::path folder) {
    records::FolderEntry e;
    e.id = std::move(id);
    e.folder = std::move(folder);
    return e;
}

// The entry has its own computer id, which matters where a test looks for the top-level one.
records::BucketEntry bucket_place(std::string id) {
    records::BucketEntry e;
    e.id = std::move(id);
    e.bucket = {"https://s3.example.net", "auto", "b", "p/", true, "key", false};
    e.computer = "c-1";
    return e;
}

TEST_F(DestinationsFile, TheOneFolderFormIsReadAsOnePlaceAndWrittenAgainAsAList) {
    // One folder described at the top level, with no list and no id.
    write(R"({"folder": "/srv/copies", "last_copy": null, "failed": false, "written": []})");
    auto state = load();
    const auto snap = snapshot_backup_folder_state(*state);
    ASSERT_EQ(snap.destinations.size(), 1u);
    const auto& place = std::get<records::FolderEntry>(snap.destinations[0]);
    // The id is made up during loading. It is a version 4 UUID: 36 characters, with the version
    // digit at index 14, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(place.id.size(), 36u);
    EXPECT_EQ(place.id[14], '4');
    // Loading alone rewrites this form, so the new id is the same at the next start. Keys are
    // sorted, and the folder's fields are repeated at the top level, where the one-folder form had
    // them.
    EXPECT_EQ(read(file()),
              "{\n"
              "  \"destinations\": [\n"
              "    {\n"
              "      \"failed\": false,\n"
              "      \"folder\": \"/srv/copies\",\n"
              "      \"id\": \"" + place.id + "\",\n"
              "      \"last_copy\": null,\n"
              "      \"written\": []\n"
              "    }\n"
              "  ],\n"
              "  \"failed\": false,\n"
              "  \"folder\": \"/srv/copies\",\n"
              "  \"last_copy\": null,\n"
              "  \"removed\": [],\n"
              "  \"written\": []\n"
              "}");
    EXPECT_FALSE(fs::exists(folder_ / "backup-folder.json.damaged"));
}

TEST_F(DestinationsFile, AnEmptyObjectIsAnEmptyOneFolderForm) {
    write("{}");
    auto state = load();
    EXPECT_TRUE(snapshot_backup_folder_state(*state).destinations.empty());
    // With no folder place there is nothing to repeat, so the top-level folder fields are absent
    // instead of null.
    EXPECT_EQ(read(file()), "{\n  \"destinations\": [],\n  \"removed\": []\n}");
}

TEST_F(DestinationsFile, AnEntryThatDoesNotReadCostsOnlyItselfAndIsKeptAside) {
    // Three flaws of different weight: an entry with a number as id is dropped and reported, a
    // computer of the wrong type counts as none without a message, and the unknown field is
    // ignored.
    const std::string text =
        R"({"destinations": [{"id": "a", "folder": "/srv/a"}, {"id": 5}], "removed": [],)"
        R"( "computer": 7, "extra": true})";
    write(text);
    std::string errors;
    auto state = load(&errors);
    EXPECT_EQ(errors,
              "A backup folder entry could not be read: data did not match any variant of "
              "untagged enum Destination\n");
    auto snap = snapshot_backup_folder_state(*state);
    ASSERT_EQ(snap.destinations.size(), 1u);
    EXPECT_EQ(std::get<records::FolderEntry>(snap.destinations[0]).folder, "/srv/a");
    EXPECT_FALSE(snap.computer);
    EXPECT_EQ(read(file()), text);  // untouched at start-up

    // A change that alters nothing still saves, which is enough to trigger the setting aside.
    auto changed = change_destinations(*state, recorder(), [](records::BackupFolderState&) {
        return std::expected<void, CommandError>{};
    });
    ASSERT_TRUE(changed);
    // The whole earlier file is kept aside, the new one holds what did read.
    EXPECT_EQ(read(folder_ / "backup-folder.json.damaged"), text);
    EXPECT_EQ(read(file()),
              "{\n  \"destinations\": [\n    {\n      \"failed\": false,\n      \"folder\": "
              "\"/srv/a\",\n      \"id\": \"a\",\n      \"last_copy\": null,\n      \"written\": "
              "[]\n    }\n  ],\n  \"failed\": false,\n  \"folder\": \"/srv/a\",\n  \"last_copy\": "
              "null,\n  \"removed\": [],\n  \"written\": []\n}");
    // Set aside once: a second change does not replace the kept file with the new one.
    ASSERT_TRUE(change_destinations(*state, recorder(), [](records::BackupFolderState& c) {
        c.computer = "x";
        return std::expected<void, CommandError>{};
    }));
    // The new file now contains computer "x", so a second setting aside would show up here as
    // different text.
    EXPECT_EQ(read(folder_ / "backup-folder.json.damaged"), text);
}

TEST_F(DestinationsFile, MissingEmptyOrMalformedFilesGiveNoPlacesAndAreLeftAtStartUp) {
    // The cases fail at different stages: no text, no JSON, JSON that is not an object, a field of
    // the wrong type, and a byte that is not valid UTF-8.
    const std::string_view cases[] = {"", "not json", "[1, 2]", "\"text\"",
                                      R"({"folder": 5})", "{\"folder\": \"\xff\"}"};
    // Runs before the first write, so it covers the missing file, which loading must not create.
    EXPECT_TRUE(snapshot_backup_folder_state(*load()).destinations.empty());
    EXPECT_FALSE(fs::exists(file()));
    for (const auto text : cases) {
        write(text);
        // Removes the copy kept for the case before, so that the check below sees the one made for
        // this text.
        fs::remove(folder_ / "backup-folder.json.damaged");
        auto state = load();
        EXPECT_TRUE(snapshot_backup_folder_state(*state).destinations.empty()) << text;
        EXPECT_EQ(read(file()), text);
        ASSERT_TRUE(change_destinations(*state, recorder(), [](records::BackupFolderState&) {
            return std::expected<void, CommandError>{};
        }));
        EXPECT_EQ(read(folder_ / "backup-folder.json.damaged"), text) << text;
    }
}

TEST_F(DestinationsFile, TheTopLevelRepeatsTheFirstFolderPlaceOnly) {
    records::BackupFolderState contents;
    // The bucket comes first in the list and stays there, to show that the repeated fields come
    // from the first folder and not from the first place.
    contents.destinations.emplace_back(bucket_place("b-1"));
    auto only_buckets = serialize_backup_folder_file(contents);
    ASSERT_TRUE(only_buckets);
    EXPECT_EQ(only_buckets->find("\"folder\""), std::string::npos);
    EXPECT_EQ(only_buckets->find("removed_buckets"), std::string::npos);
    // The line break and two spaces match only a top-level key. The bucket entry has a computer
    // too, but indented deeper.
    EXPECT_EQ(only_buckets->find("\n  \"computer\""), std::string::npos);

    auto first = folder_place("f-1", "/srv/one");
    // Midnight plus five seconds, written as 2025-03-01T00:00:05Z in the text below.
    first.last_copy = sys_days{2025y / 3 / 1} + 5s;
    first.written = {"noraltac.auto-20250301-000005.db"};
    contents.destinations.emplace_back(first);
    contents.destinations.emplace_back(folder_place("f-2", "/srv/two"));
    contents.computer = "c-1";
    contents.removed_buckets.push_back({"https://h|b|", {"x"}});
    auto text = serialize_backup_folder_file(contents);
    ASSERT_TRUE(text);
    // Cuts at the end of the destinations list. Within an entry "failed" is indented further, so
    // only the top level matches.
    const auto tail = text->substr(text->rfind("  ],\n  \"failed\""));
    EXPECT_EQ(tail,
              "  ],\n  \"failed\": false,\n  \"folder\": \"/srv/one\",\n  \"last_copy\": "
              "\"2025-03-01T00:00:05Z\",\n  \"removed\": [],\n  \"removed_buckets\": [\n    {\n"
              "      \"place\": \"https://h|b|\",\n      \"written\": [\n        \"x\"\n      ]\n"
              "    }\n  ],\n  \"written\": [\n    \"noraltac.auto-20250301-000005.db\"\n  ]\n}");
    // The 19 characters reach just into the value: computer sorts before destinations and so opens
    // the file.
    EXPECT_EQ(text->substr(0, 19), "{\n  \"computer\": \"c-");

    // What is written reads back as the same contents.
    auto again = read_backup_folder_text(*text);
    // Text in the current form needs neither setting aside nor rewriting, so loading it would
    // leave the file alone.
    EXPECT_FALSE(again.damaged);
    EXPECT_FALSE(again.rewrite);
    EXPECT_EQ(again.contents, contents);
}

TEST_F(DestinationsFile, AFailedWriteChangesNothingAndSendsNoEvent) {
    auto state = load();
    ASSERT_TRUE(change_destinations(*state, recorder(), [](records::BackupFolderState& c) {
        c.destinations.emplace_back(folder_place("f-1", "/srv/one"));
        return std::expected<void, CommandError>{};
    }));
    ASSERT_EQ(events_.size(), 1u);
    // The event carries the places as compact JSON with the id first, unlike the file, where the
    // keys are sorted and indented.
    EXPECT_EQ(events_[0].substr(0, 28), "backup-folder [{\"id\":\"f-1\",\"");
    const std::string before = read(file());

    // The temporary's name taken by a folder: the write fails whatever the user's rights.
    fs::create_directories(folder_ / "backup-folder.json.tmp" / "x");
    // The callback empties the list it is given, but since the save fails, that must not reach the
    // shared state, the file or the listeners.
    auto failed = change_destinations(*state, recorder(), [](records::BackupFolderState& c) {
        c.destinations.clear();
        return std::expected<void, CommandError>{};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::internal);
    EXPECT_FALSE(failed.error().message.empty());
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(snapshot_backup_folder_state(*state).destinations.size(), 1u);
    EXPECT_EQ(read(file()), before);

    // A change that refuses writes nothing either.
    fs::remove_all(folder_ / "backup-folder.json.tmp");
    // The blocked name was freed first, so the refusal can only come from the callback, whose
    // error is passed on as it is.
    auto refused = change_destinations(*state, recorder(), [](records::BackupFolderState&) {
        return std::expected<void, CommandError>(std::unexpected(CommandError{"no", ErrorCode::not_found, {}}));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no");
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(DestinationsFile, APoisonedLockGivesEmptySnapshotsAndRefusesChanges) {
    write(R"({"destinations": [{"id": "a", "folder": "/srv/a"}], "removed": []})");
    auto state = load();
    try {
        // The guard has to be destroyed by the exception, because that is what marks the lock as
        // poisoned. Leaving the block normally would just release it.
        auto held = state->destinations.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The file held one readable place, so the empty list comes from the poisoned lock and not
    // from the load.
    EXPECT_TRUE(snapshot_backup_folder_state(*state).destinations.empty());
    auto changed = change_destinations(*state, recorder(), [](records::BackupFolderState&) {
        return std::expected<void, CommandError>{};
    });
    // Changes must be refused outright: building on an empty list would overwrite the places still
    // in the file.
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "poisoned lock: another task failed inside");
    EXPECT_TRUE(events_.empty());
}

TEST(DestinationsPaths, TheFileSitsBesideTheLibrary) {
    EXPECT_EQ(backup_folder_file_for("/data/noraltac.db"), "/data/backup-folder.json");
    // A bare file name has no folder part, and the result must stay relative instead of gaining a
    // leading slash.
    EXPECT_EQ(backup_folder_file_for("noraltac.db"), "backup-folder.json");
    const auto a = new_uuid_string();
    EXPECT_NE(a, new_uuid_string());
    EXPECT_EQ(a.size(), 36u);
}

}  // namespace
}  // namespace nt::backup
