/*
 * Pins the text and JSON that an open failure and a library status turn into, and the moves a
 * library's status can make. Failures come from make_open_failure, are wrapped in LibraryFailed
 * and are written by library_status_json; that JSON is also the payload set_library_status hands
 * to an emitter. One test drives a single Library through opening, failed, opening again and
 * ready, and counts the emitted events on the way.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "store/library_state.hpp"

namespace nt::store {
namespace {

// The schema number is not an argument of make_open_failure, so it is set afterwards. The backup
// stays unset, which is why the JSON for this failure has a null backup.
OpenFailure newer_schema_failure() {
    auto f = make_open_failure(OpenFailureCode::DB_NEWER_SCHEMA, "schema 16, supported 15",
                               "/home/a/noraltac/noraltac.db");
    f.schema = 16;
    return f;
}

// Compares whole strings, so key order, spacing and explicit nulls are all fixed: an unset
// moved_aside, backup or schema is written as null, not left out.
TEST(LibraryStatusJson, EachStateHasItsWrittenForm) {
    auto migration = make_open_failure(OpenFailureCode::MIGRATION_FAILED, "migration to 15: x",
                                       "/d/noraltac.db");
    migration.backup = "/d/backups/noraltac.before-v15.db";
    // The expected texts are built from the version at run time, so a new version breaks the one
    // check at the end of the test and not the failure cases as well.
    const std::string version(application_version());
    struct Case {
        LibraryStatus status;
        std::string json;
    };
    const Case cases[] = {
        {LibraryOpening{}, R"({"state":"opening"})"},
        {LibraryReady{}, R"({"state":"ready","damaged":false,"moved_aside":null})"},
        {LibraryReady{true, "/d/noraltac.old-20240101-000000.db"},
         R"({"state":"ready","damaged":true,"moved_aside":"/d/noraltac.old-20240101-000000.db"})"},
        {LibraryFailed{newer_schema_failure()},
         R"({"state":"failed","code":"DB_NEWER_SCHEMA","detail":"schema 16, supported 15",)"
         R"("database":"/home/a/noraltac/noraltac.db","folder":"/home/a/noraltac",)"
         R"("backup":null,"schema":16,"supported":15,"version":")" +
             version + R"("})"},
        {LibraryFailed{migration},
         R"({"state":"failed","code":"MIGRATION_FAILED","detail":"migration to 15: x",)"
         R"("database":"/d/noraltac.db","folder":"/d",)"
         R"("backup":"/d/backups/noraltac.before-v15.db","schema":null,"supported":15,)"
         R"("version":")" +
             version + R"("})"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(library_status_json(k.status), k.json);
    EXPECT_EQ(version, "2.29.0");
}

// Each code has three outputs that must agree: the bare name, a JSON value, and the quoted text a
// JsonWriter produces.
TEST(OpenFailureCodes, NamesAreTheirTextForms) {
    const std::pair<OpenFailureCode, const char*> codes[] = {
        {OpenFailureCode::DB_LOCKED, "DB_LOCKED"},
        {OpenFailureCode::DB_NEWER_SCHEMA, "DB_NEWER_SCHEMA"},
        {OpenFailureCode::DB_FOREIGN, "DB_FOREIGN"},
        {OpenFailureCode::DB_NOT_DATABASE, "DB_NOT_DATABASE"},
        {OpenFailureCode::DB_CORRUPT, "DB_CORRUPT"},
        {OpenFailureCode::BACKUP_FAILED, "BACKUP_FAILED"},
        {OpenFailureCode::MIGRATION_FAILED, "MIGRATION_FAILED"},
        {OpenFailureCode::DB_OPEN_FAILED, "DB_OPEN_FAILED"},
    };
    for (const auto& [code, name] : codes) {
        EXPECT_EQ(open_failure_code_name(code), name);
        EXPECT_EQ(OpenFailureCode_to_value(code), nlohmann::json(name));
        // A new writer for each code keeps text() down to the one value just written.
        json::JsonWriter w;
        serialize_OpenFailureCode(w, code);
        EXPECT_EQ(w.text(), std::string("\"") + name + "\"");
    }
}

TEST(MakeOpenFailure, PathsBecomeText) {
    // A bare file name has no parent, so the folder is empty text, not ".". The supported version
    // is filled in without being passed.
    const auto bare = make_open_failure(OpenFailureCode::DB_FOREIGN, "d", "noraltac.db");
    EXPECT_EQ(bare.database, "noraltac.db");
    EXPECT_EQ(bare.folder, "");
    EXPECT_EQ(bare.backup, std::nullopt);
    EXPECT_EQ(bare.schema, std::nullopt);
    EXPECT_EQ(bare.supported, 15);

    // The byte FF can't occur in UTF-8, so it becomes EF BF BD, the encoding of U+FFFD. Both
    // database and folder need this, as JSON text has to be valid Unicode.
    const auto odd = make_open_failure(OpenFailureCode::DB_FOREIGN, "d", "/data\xff/noraltac.db");
    EXPECT_EQ(odd.database, "/data\xEF\xBF\xBD/noraltac.db");
    EXPECT_EQ(odd.folder, "/data\xEF\xBF\xBD");
}

TEST(LibraryState, BackupsFolderSitsBesideTheFile) {
    EXPECT_EQ(Library("/d/noraltac.db").backups_folder(), "/d/backups");
    // With no parent folder the result starts at "./", unlike the empty folder that
    // make_open_failure gives for the same name.
    EXPECT_EQ(Library("noraltac.db").backups_folder(), "./backups");
}

TEST(LibraryState, StatusMovesThroughItsStatesAndEveryChangeIsEmitted) {
    Library library("/d/noraltac.db");
    std::vector<std::string> events;
    // Copies both views into a string, since they need not stay valid after the call returns.
    const EmitEventFn emit = [&](std::string_view event, std::string_view payload) {
        events.push_back(std::string(event) + " " + std::string(payload));
    };
    EXPECT_EQ(get_library_status(library), LibraryStatus(LibraryOpening{}));
    // Nothing to reopen while opening or ready.
    EXPECT_FALSE(begin_reopen_if_failed(library));

    set_library_status(library, emit, LibraryFailed{newer_schema_failure()});
    EXPECT_EQ(get_library_status(library), LibraryStatus(LibraryFailed{newer_schema_failure()}));
    // An assertion, because the next line indexes into events.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(R"(library-status {"state":"failed","code":)"));

    // The call both tests and changes the status: it returns true just when it has moved failed
    // back to opening.
    EXPECT_TRUE(begin_reopen_if_failed(library));
    EXPECT_EQ(get_library_status(library), LibraryStatus(LibraryOpening{}));
    EXPECT_EQ(events.size(), 1u);  // the change to opening is not emitted

    // A file can be moved aside without damage being reported, so the two fields are set
    // independently.
    set_library_status(library, emit, LibraryReady{false, "/d/noraltac.old-1.db"});
    EXPECT_FALSE(begin_reopen_if_failed(library));
    EXPECT_EQ(get_library_status(library),
              LibraryStatus(LibraryReady{false, "/d/noraltac.old-1.db"}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[1],
        R"(library-status {"state":"ready","damaged":false,"moved_aside":"/d/noraltac.old-1.db"})");
}

// The status is stored whether or not the emitter succeeds. An exception from the emitter must not
// leave set_library_status, or this test would end there.
TEST(LibraryState, FailedEmissionKeepsTheNewStatus) {
    Library library("/d/noraltac.db");
    set_library_status(
        library,
        [](std::string_view, std::string_view) { throw std::runtime_error("window gone"); },
        LibraryReady{true, std::nullopt});
    EXPECT_EQ(get_library_status(library), LibraryStatus(LibraryReady{true, std::nullopt}));
    // A null emitter is accepted: the status changes and nothing is called.
    set_library_status(library, nullptr, LibraryOpening{});
    EXPECT_EQ(get_library_status(library), LibraryStatus(LibraryOpening{}));
}

}  // namespace
}  // namespace nt::store
