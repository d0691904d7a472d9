/*
 * Turns the state of the library into JSON and keeps the current state behind a mutex. A failure
 * is built by make_open_failure, wrapped in a LibraryStatus and handed to set_library_status,
 * which stores it and then sends the text from library_status_json as an event. Readers take
 * copies through get_library_status. A retry starts with begin_reopen_if_failed, which moves
 * failed to opening, and a later set_library_status call has to publish how it ended.
 */
#include "store/library_state.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "store/migration_sql.hpp"

#ifndef NT_APP_VERSION
#error "NT_APP_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace nt::store {

std::string_view open_failure_code_name(OpenFailureCode code) {
    switch (code) {
        case OpenFailureCode::DB_LOCKED:
            return "DB_LOCKED";
        case OpenFailureCode::DB_NEWER_SCHEMA:
            return "DB_NEWER_SCHEMA";
        case OpenFailureCode::DB_FOREIGN:
            return "DB_FOREIGN";
        case OpenFailureCode::DB_NOT_DATABASE:
            return "DB_NOT_DATABASE";
        case OpenFailureCode::DB_CORRUPT:
            return "DB_CORRUPT";
        case OpenFailureCode::BACKUP_FAILED:
            return "BACKUP_FAILED";
        case OpenFailureCode::MIGRATION_FAILED:
            return "MIGRATION_FAILED";
        case OpenFailureCode::DB_OPEN_FAILED:
            return "DB_OPEN_FAILED";
    }
    // Reached when the value matches no enumerator, for example after a cast from an integer. With
    // no default label in the switch, compilers can warn when a new code lacks a case.
    return "DB_OPEN_FAILED";
}

std::string_view application_version() {
    return NT_APP_VERSION;
}

// The replacement of invalid bytes loses information, so the text suits display and may not lead
// back to the same file.
std::string path_to_text(const std::filesystem::path& path) {
    return utf8::to_valid(path.native());
}

OpenFailure make_open_failure(OpenFailureCode code, std::string detail,
                              const std::filesystem::path& library_path) {
    OpenFailure failure;
    failure.code = code;
    failure.detail = std::move(detail);
    failure.database = path_to_text(library_path);
    failure.folder = path_to_text(library_path.parent_path());
    failure.supported = k_library_schema_version;
    failure.version = std::string(application_version());
    return failure;
}

void serialize_OpenFailureCode(json::JsonWriter& writer, OpenFailureCode code) {
    writer.string(open_failure_code_name(code));
}

nlohmann::json OpenFailureCode_to_value(OpenFailureCode code) {
    return nlohmann::json(std::string(open_failure_code_name(code)));
}

// Writes keys without opening or closing an object, so the caller must have one open. This lets
// serialize_LibraryStatus put them beside "state" at the same level.
void serialize_OpenFailure_members(json::JsonWriter& writer, const OpenFailure& failure) {
    writer.key("code");
    serialize_OpenFailureCode(writer, failure.code);
    writer.key("detail").string(failure.detail);
    writer.key("database").string(failure.database);
    writer.key("folder").string(failure.folder);
    writer.key("backup").optional_string(failure.backup);
    writer.key("schema").optional_integer(failure.schema);
    writer.key("supported").integer(failure.supported);
    writer.key("version").string(failure.version);
}

void serialize_LibraryStatus(json::JsonWriter& writer, const LibraryStatus& status) {
    writer.begin_object();
    if (std::holds_alternative<LibraryOpening>(status)) {
        writer.key("state").string("opening");
    } else if (const auto* ready = std::get_if<LibraryReady>(&status)) {
        writer.key("state").string("ready");
        writer.key("damaged").boolean(ready->damaged);
        writer.key("moved_aside").optional_string(ready->moved_aside);
    } else {
        // This branch takes whatever is left, so std::get throws if LibraryStatus gains a fourth
        // alternative without a branch of its own.
        writer.key("state").string("failed");
        serialize_OpenFailure_members(writer, std::get<LibraryFailed>(status).failure);
    }
    writer.end_object();
}

std::string library_status_json(const LibraryStatus& status) {
    json::JsonWriter writer;
    serialize_LibraryStatus(writer, status);
    return writer.take();
}

// The backups folder is computed from the member because the parameter has already been moved
// from. This relies on db_path_ being declared before backups_folder_, since members are
// initialised in declaration order.
Library::Library(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      backups_folder_(platform::data_folder_of(db_path_) / "backups") {}

void set_library_status(Library& library, const EmitEventFn& emit, const LibraryStatus& status) {
    {
        // The lock ends with this block, so an emit that calls get_library_status does not
        // deadlock on the mutex.
        std::lock_guard lock(library.status_lock_);
        library.status_ = status;
    }
    if (!emit)
        return;
    // Building the JSON is inside the try too, so a failure there is also kept from the caller.
    try {
        emit(k_library_status_event, library_status_json(status));
    } catch (...) {
        // The front end reads the stored status with its next request.
    }
}

LibraryStatus get_library_status(const Library& library) {
    std::lock_guard lock(library.status_lock_);
    return library.status_;
}

// Test and change happen under one lock: if two threads retry after a failure, the first gets true
// and the second finds opening and gets false, so one reopen starts.
bool begin_reopen_if_failed(Library& library) {
    std::lock_guard lock(library.status_lock_);
    if (!std::holds_alternative<LibraryFailed>(library.status_))
        return false;
    library.status_ = LibraryOpening{};
    return true;
}

}  // namespace nt::store
