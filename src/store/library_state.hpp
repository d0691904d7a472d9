#pragma once

// Whether the library can be used, as one value the front end asks for and hears about:
// opening, ready, or failed with the reason and the files concerned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace nt::json {
class JsonWriter;
}

namespace nt::store {

enum class OpenFailureCode {
    DB_LOCKED,
    DB_NEWER_SCHEMA,
    DB_FOREIGN,
    DB_NOT_DATABASE,
    DB_CORRUPT,
    BACKUP_FAILED,
    MIGRATION_FAILED,
    DB_OPEN_FAILED,
};

// The code's name, also its text form inside messages.
std::string_view open_failure_code_name(OpenFailureCode code);

// Why the library could not be opened; the members are in their written order.
struct OpenFailure {
    OpenFailureCode code = OpenFailureCode::DB_OPEN_FAILED;
    std::string detail;
    std::string database;
    std::string folder;
    std::optional<std::string> backup;
    std::optional<std::int64_t> schema;
    std::int64_t supported = 0;
    std::string version;

    friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
};

// The application's own version number, set by the build.
std::string_view application_version();

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// A failure for the library at `library_path`: backup and schema none, supported the schema
// version of this build.
OpenFailure make_open_failure(OpenFailureCode code, std::string detail,
                              const std::filesystem::path& library_path);

struct LibraryOpening {
    friend bool operator==(const LibraryOpening&, const LibraryOpening&) = default;
};
struct LibraryReady {
    bool damaged = false;
    std::optional<std::string> moved_aside;
    friend bool operator==(const LibraryReady&, const LibraryReady&) = default;
};
struct LibraryFailed {
    OpenFailure failure;
    friend bool operator==(const LibraryFailed&, const LibraryFailed&) = default;
};
using LibraryStatus = std::variant<LibraryOpening, LibraryReady, LibraryFailed>;

void serialize_OpenFailureCode(json::JsonWriter& writer, OpenFailureCode code);
nlohmann::json OpenFailureCode_to_value(OpenFailureCode code);
void serialize_OpenFailure_members(json::JsonWriter& writer, const OpenFailure& failure);
void serialize_LibraryStatus(json::JsonWriter& writer, const LibraryStatus& status);
// The compact JSON text of a status, the payload of "library-status".
std::string library_status_json(const LibraryStatus& status);

inline constexpr std::string_view k_library_status_event = "library-status";

// Sends an event with its JSON payload to the front end. It may fail (throw); the status
// is kept regardless.
using EmitEventFn = std::function<void(std::string_view event, std::string_view payload_json)>;

// The library file, the backups folder beside it and the current status.
class Library {
  public:
    explicit Library(std::filesystem::path db_path);

    const std::filesystem::path& db_path() const { return db_path_; }
    const std::filesystem::path& backups_folder() const { return backups_folder_; }

  private:
    friend void set_library_status(Library&, const EmitEventFn&, const LibraryStatus&);
    friend LibraryStatus get_library_status(const Library&);
    friend bool begin_reopen_if_failed(Library&);

    std::filesystem::path db_path_;
    std::filesystem::path backups_folder_;
    // A plain mutex: copying a status in or out cannot fail half way, so there is nothing a
    // failed holder could leave behind.
    mutable std::mutex status_lock_;
    LibraryStatus status_ = LibraryOpening{};
};

// Stores the status, then emits "library-status" with it (outside the lock).
void set_library_status(Library& library, const EmitEventFn& emit, const LibraryStatus& status);
LibraryStatus get_library_status(const Library& library);
// Failed becomes opening (without an event) and answers true; any other status stays.
bool begin_reopen_if_failed(Library& library);

}  // namespace nt::store
