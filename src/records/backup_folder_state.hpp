#pragma once

// The records of the backup-folder state document: the places backups go to (folder and
// bucket entries), the places taken off that list, and the older one-folder form. The
// document is built as a JSON object value, so every object's keys stand in ascending byte
// order in the file; the array forms read the fields in their declared order.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "records/backup_values.hpp"
#include "records/bucket_entry.hpp"

namespace nt::records {

// A backup folder taken off the destination list.
struct Removed {
    std::filesystem::path folder;
    // The file names recorded as written there.
    std::vector<std::string> written;
    friend bool operator==(const Removed&, const Removed&) = default;
};

// A storage bucket taken off the destination list.
struct RemovedBucket {
    std::string place;
    std::vector<std::string> written;
    friend bool operator==(const RemovedBucket&, const RemovedBucket&) = default;
};

// One backup folder with its last outcome: the state's form from before the destination
// list, still written at the top level of the document for the first folder.
struct Single {
    std::optional<std::filesystem::path> folder;
    std::optional<UtcTime> last_copy;
    bool failed = false;
    std::vector<std::string> written;
    friend bool operator==(const Single&, const Single&) = default;
};

// A folder on the destination list.
struct FolderEntry {
    std::string id;
    std::filesystem::path folder;
    std::optional<UtcTime> last_copy;
    bool failed = false;
    std::vector<std::string> written;
    friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// One element of the destination list; nothing in the document marks which, the bucket
// entry's `kind` tells them apart when read.
using Destination = std::variant<FolderEntry, BucketEntry>;

struct BackupFolderState {
    // Text naming this computer.
    std::optional<std::string> computer;
    std::vector<Destination> destinations;
    std::vector<Removed> removed;
    std::vector<RemovedBucket> removed_buckets;
    friend bool operator==(const BackupFolderState&, const BackupFolderState&) = default;
};

// Paths compared component by component (so "a/b/" and "a//b" name the folder "a/b").
bool names_same_folder(const Removed& a, const Removed& b);
bool names_same_bucket(const RemovedBucket& a, const RemovedBucket& b);

// ---- Object values ----

// Writers of records holding a folder path fail with "path contains invalid UTF-8
// characters" when the path is not valid Unicode text, so a document is never written with
// a path that would read back as another folder.
TextResult<nlohmann::json> Removed_to_value(const Removed& removed);
nlohmann::json RemovedBucket_to_value(const RemovedBucket& removed);
TextResult<nlohmann::json> Single_to_value(const Single& single);
TextResult<nlohmann::json> FolderEntry_to_value(const FolderEntry& entry);
TextResult<nlohmann::json> Destination_to_value(const Destination& destination);
// "computer" left out when none, "removed_buckets" left out when empty.
TextResult<nlohmann::json> BackupFolderState_to_value(const BackupFolderState& state);

// ---- Readers (object by key, or array by position) ----

json::ReadResult<Removed> read_Removed(const nlohmann::json& value);
json::ReadResult<RemovedBucket> read_RemovedBucket(const nlohmann::json& value);
// Every field has a default, so "{}" and "[]" give the empty Single.
json::ReadResult<Single> read_Single(const nlohmann::json& value);
// id and folder required; the array holds 3 to 5 values (last_copy's place is required).
json::ReadResult<FolderEntry> read_FolderEntry(const nlohmann::json& value);
// A bucket entry when the value reads as one, else a folder entry; when neither reads,
// "data did not match any variant of untagged enum Destination".
json::ReadResult<Destination> read_destination_entry(const nlohmann::json& value);

}  // namespace nt::records
