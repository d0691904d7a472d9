/*
 * Checks the command table first as plain data (names, modes, lookup and parameter lists) and then
 * by sending its commands through the dispatcher. The dispatcher tests walk the table itself:
 * acceptable_args builds a valid argument object from a command's parameter list, taking records
 * and choices from record_samples, and a test then spoils one value or leaves the states out.
 * States come before arguments in the lists and a missing one ends the call with its own
 * rejection, so tests about arguments must call register_every_state first. A new command has to
 * be entered in the name lists and counts here, and a new record type needs a sample.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/registration.hpp"
#include "shell/dispatch_support.hpp"
#include "shell/managed_states.hpp"

namespace nt::shell {
namespace {

using commands::command_table;
using commands::find_command;
using testing::DispatchFixture;

// Every command the page may call, and those of them that run on the calling thread.
const std::vector<std::string> k_all_names = {
    "accept_feed_move",
    "add_backup_bucket",
    "add_backup_folder",
    "add_bookmark",
    "all_favorite",
    "answer_main_request",
    "approve_device",
    "back_up_now",
    "build_bundle_list",
    "bulk_update",
    "cancel_list_download",
    "cancel_update",
    "check_account_deletion",
    "check_for_updates",
    "check_restore",
    "clear_feed_cache",
    "copy_sync_report",
    "create_collection",
    "create_starter_collections",
    "create_starter_library",
    "delete_account",
    "delete_collection",
    "delete_forever",
    "delete_forever_many",
    "disable_sync",
    "dismiss_duplicates",
    "dismiss_sync_notice",
    "download_list",
    "empty_trash",
    "enable_sync",
    "export_library",
    "export_opml",
    "feedback_report",
    "fetch_reader_page",
    "forget_picked_import",
    "get_account",
    "get_account_deletion",
    "get_app_settings",
    "get_autostart",
    "get_backup_folders",
    "get_bookmark_ids",
    "get_bookmarks",
    "get_capture_status",
    "get_cleaned_tags",
    "get_collections",
    "get_counts",
    "get_data_summary",
    "get_desktop",
    "get_domains",
    "get_duplicates",
    "get_feed_article",
    "get_library_status",
    "get_link_check",
    "get_mcp_setup",
    "get_mcp_status",
    "get_offline_copy",
    "get_preview_counts",
    "get_preview_refresh",
    "get_starter_links",
    "get_sync_account",
    "get_sync_status",
    "get_tags",
    "get_tray_labels",
    "get_update_status",
    "hide_to_background",
    "import_html_bookmarks",
    "import_list",
    "import_opml",
    "install_update",
    "join_sync_again",
    "keep_account",
    "list_archives",
    "list_backups",
    "list_feed_items",
    "list_feeds",
    "mark_feed_read",
    "merge_duplicates",
    "move_collection",
    "next_collection_id",
    "next_list_ticket",
    "offline_stats",
    "open_backup_folder",
    "open_url_external",
    "pick_backup",
    "pick_import_file",
    "preview_feed",
    "preview_link",
    "preview_list",
    "quit_app",
    "read_list_file",
    "read_picked_import",
    "rebuild_search_index",
    "refresh_feeds",
    "refresh_preview",
    "reject_device",
    "remove_all_offline_copies",
    "remove_backup_folder",
    "remove_device",
    "remove_offline_copy",
    "rename_collection",
    "rename_device",
    "repair_capture",
    "replace_addresses",
    "request_main",
    "restore_archive",
    "restore_backup",
    "restore_bookmark",
    "restore_library",
    "retry_library",
    "reveal_backup",
    "reveal_export",
    "reveal_library_place",
    "reveal_offline_folder",
    "reveal_sync_log",
    "save_backup_copy",
    "save_feed_item",
    "save_list",
    "save_mcpb",
    "save_offline_copy",
    "send_account_code",
    "send_feedback",
    "send_sign_in_code",
    "send_start_over_code",
    "set_autostart",
    "set_close_to_tray",
    "set_collection_style",
    "set_feed_items_read",
    "set_feeds_refresh_minutes",
    "set_list_open",
    "set_mcp_access",
    "set_reading_mark_at_end",
    "set_reading_progress",
    "set_reading_save_offline",
    "set_sort_language",
    "set_tray_labels",
    "share_intake_ready",
    "sign_out",
    "start_link_check",
    "start_over",
    "start_preview_refresh",
    "stop_link_check",
    "stop_preview_refresh",
    "subscribe_feed",
    "suggest_collection",
    "sync_now",
    "take_pending_opens",
    "test_backup_bucket",
    "trash_bookmark",
    "undismiss_duplicates",
    "undo",
    "unsubscribe_feed",
    "update_bookmark",
    "update_feed",
    "verify_sign_in_code",
};
// Has to stay sorted, because it is compared element by element with the sorted names of the
// synchronous rows. A command that changes its mode must be added or removed here too.
const std::vector<std::string> k_sync_names = {
    "answer_main_request",
    "approve_device",
    "cancel_list_download",
    "cancel_update",
    "disable_sync",
    "dismiss_sync_notice",
    "forget_picked_import",
    "get_autostart",
    "get_backup_folders",
    "get_capture_status",
    "get_data_summary",
    "get_library_status",
    "get_mcp_setup",
    "get_preview_refresh",
    "get_sync_status",
    "get_update_status",
    "install_update",
    "join_sync_again",
    "next_list_ticket",
    "open_backup_folder",
    "open_url_external",
    "quit_app",
    "reject_device",
    "remove_backup_folder",
    "remove_device",
    "rename_device",
    "request_main",
    "retry_library",
    "reveal_backup",
    "reveal_export",
    "reveal_library_place",
    "set_autostart",
    "set_list_open",
    "share_intake_ready",
    "stop_link_check",
    "stop_preview_refresh",
    "sync_now",
    "take_pending_opens",
};

// Copies the names out of the table, either all of them or only those of synchronous commands.
// Sorting the copy keeps the tests independent of the order in which the families add their rows.
std::vector<std::string> table_names(bool sync_only = false) {
    std::vector<std::string> out;
    for (const auto& c : command_table())
        if (!sync_only || c.mode == CommandMode::sync)
            out.emplace_back(c.name);
    // Plain byte order, which the lists above must follow: the underscore sorts before the small
    // letters, so list_feed_items comes before list_feeds.
    std::sort(out.begin(), out.end());
    return out;
}

// The counts are written out beside the lists, so adding a command means changing 154 and
// k_all_names, and for a synchronous one also 38 and k_sync_names.
TEST(CommandTableTest, HoldsExactlyTheCommandsOfThePage) {
    EXPECT_EQ(command_table().size(), 154u);
    EXPECT_EQ(table_names(), k_all_names);
    EXPECT_EQ(table_names(true), k_sync_names);
    EXPECT_EQ(k_sync_names.size(), 38u);

    const auto names = table_names();
    // adjacent_find sees only neighbours, which is enough because table_names sorts and so puts
    // equal names side by side.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name repeats";
}

TEST(CommandTableTest, NamesAreFourToTwentySixBytes) {
    const auto by_length = [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    };
    // Kept in a variable because the two iterators below point into it.
    const auto names = table_names();
    const auto [shortest, longest] = std::minmax_element(names.begin(), names.end(), by_length);
    EXPECT_EQ(*shortest, "undo");
    EXPECT_EQ(*longest, "create_starter_collections");
    // Exactly two names may have these lengths. The checks above have found one of 4 bytes and one
    // of 26, so neither the shortest nor the longest name has a rival.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.size() == 4 || n.size() == 26; }),
              2);
}

TEST(CommandTableTest, EveryNameFindsItsOwnCommandAndNearNamesFindNothing) {
    for (const auto& command : command_table()) {
        const std::string name(command.name);
        // Compares addresses, not contents: the lookup must return the very row of the table,
        // which also requires command_table() to give the same storage on each call.
        EXPECT_EQ(find_command(name), &command) << name;
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        std::string last_changed = name;
        // Swaps in y when the name already ends in z, so the altered name always differs from the
        // real one: undo becomes undz.
        last_changed.back() = last_changed.back() == 'z' ? 'y' : 'z';
        std::string first_changed = name;
        first_changed.front() = '_';
        // For undo the near names are UNDO, undz, _ndo, und, undos, and undo with a space after or
        // before it. They cover case, a changed byte at either end, and a length one off, which a
        // lookup that compares only part of a name would let through.
        for (const std::string& near :
             {upper, last_changed, first_changed, name.substr(0, name.size() - 1), name + "s",
              name + " ", " " + name}) {
            const Command* found = find_command(near);
            // A near name might happen to be another real command. Finding something is therefore
            // allowed, but only a row whose name is exactly what was asked for.
            EXPECT_TRUE(found == nullptr || found->name == near) << near;
        }
        // The mode must agree with the body that is filled in, since a synchronous row has
        // run_sync and nothing in run_async.
        if (command.mode == CommandMode::sync) {
            EXPECT_TRUE(command.run_sync) << name;
            EXPECT_FALSE(command.run_async) << name;
        } else {
            // Comparing two bools for inequality works as an exclusive or: an asynchronous row has
            // either run_async or prepare_job, never both and never neither.
            EXPECT_NE(static_cast<bool>(command.run_async), static_cast<bool>(command.prepare_job))
                << name;
            EXPECT_FALSE(command.run_sync) << name;
        }
    }
}

// The library database may wait, so no command that runs on the event-loop thread takes it.
// A family compiled against another layout of a row (an object served from another
// checkout's build cache) is refused when it adds its rows, before anything reads them.
TEST(CommandTableTest, ARowOfAnotherLayoutStopsTheTable) {
    commands::CommandRows rows;
    // The same kind of call with the default size goes through, which shows that the refusal below
    // comes from the size alone.
    rows.add(sync_command("get_counts", params(), not_available));
    EXPECT_EQ(rows.size(), 1u);
    // The template argument plays the part of the row size seen by the other object, here 32 bytes
    // more than this one's. EXPECT_DEATH runs the statement in a child process and matches the
    // text against its error output, so this process and its rows carry on.
    EXPECT_DEATH(rows.add<sizeof(Command) + 32>(sync_command("get_tags", params(), not_available)),
                 "compiled against another layout of a command");
}

TEST(CommandTableTest, NoSynchronousCommandTakesTheLibraryDatabase) {
    for (const auto& command : command_table()) {
        if (command.mode != CommandMode::sync)
            continue;
        // Looks at the type of the state and not at its key, because the key "state" is used for
        // several types. A row such as restore_library, which takes the database, passes only by
        // being asynchronous.
        for (const auto& p : command.params)
            EXPECT_NE(p.state_type, state_type_key<DbState>()) << command.name;
    }
}

// States come before the JSON arguments in every list.
TEST(CommandTableTest, StatesPrecedeArguments) {
    for (const auto& command : command_table()) {
        const auto first_argument =
            std::find_if(command.params.begin(), command.params.end(),
                         [](const ParamInfo& p) { return p.kind == ParamKind::argument; });
        // Searches from the first argument to the end. For a command without arguments that range
        // is empty and none_of holds, so it needs no special case.
        EXPECT_TRUE(std::none_of(first_argument, command.params.end(), [](const ParamInfo& p) {
            return p.kind == ParamKind::state;
        })) << command.name;
        // The key is what a rejection names and what an argument is looked up by, so an empty one
        // would be useless for both.
        for (const auto& p : command.params)
            EXPECT_FALSE(p.key.empty()) << command.name;
    }
}

// Builds an expected state entry. The fields are filled by position and the key is a view, so pass
// a literal or something that outlives the entry.
ParamInfo state_param(std::string_view key, StateTypeKey type) {
    return {ParamKind::state, key, ValueKind::none, false, {}, type};
}
// Builds an expected argument entry, with no state type. The type name belongs to records, record
// lists and choices only; the other kinds leave it empty.
ParamInfo arg_param(std::string_view key, ValueKind kind, bool optional = false,
                    std::string_view type_name = {}) {
    return {ParamKind::argument, key, kind, optional, type_name, nullptr};
}

// One expected row, compared with what find_command returns for the name.
struct ListCase {
    const char* command;
    CommandMode mode;
    std::vector<ParamInfo> params;
};

// The rows are picked so that every argument kind that acceptable_args fills occurs at least once,
// next to lists with states only and empty lists.
TEST(CommandTableTest, ParameterListsAreInTableOrder) {
    // The key depends on the command, not on the type: ChannelState is "channel" in
    // feedback_report but "state" in get_capture_status, where the same word elsewhere means the
    // database.
    const auto db = state_param("state", state_type_key<DbState>());
    const auto library = state_param("library", state_type_key<Library>());
    const auto feed_cache = state_param("feedCache", state_type_key<FeedCache>());
    const std::vector<ListCase> cases = {
        {"add_bookmark",
         CommandMode::async,
         {db, arg_param("url", ValueKind::text), arg_param("title", ValueKind::text, true),
          arg_param("collectionId", ValueKind::integer, true),
          arg_param("tags", ValueKind::text_list)}},
        {"export_library",
         CommandMode::async,
         {db, state_param("last", state_type_key<LastExport>()),
          arg_param("format", ValueKind::enumeration, false, "ExportFormat"),
          arg_param("columns", ValueKind::record, true, "CsvColumns"),
          arg_param("ids", ValueKind::integer_list, true)}},
        {"restore_library",
         CommandMode::async,
         {db, library, arg_param("content", ValueKind::text),
          arg_param("mode", ValueKind::enumeration, false, "RestoreMode")}},
        {"restore_backup",
         CommandMode::async,
         {library, state_param("picked", state_type_key<PickedBackup>()),
          arg_param("source", ValueKind::record, false, "BackupSource")}},
        {"save_feed_item",
         CommandMode::async,
         {db, feed_cache, arg_param("id", ValueKind::integer),
          arg_param("place", ValueKind::enumeration, false, "SavePlace"),
          arg_param("favorite", ValueKind::boolean)}},
        {"start_preview_refresh",
         CommandMode::async,
         {db, arg_param("scope", ValueKind::enumeration, true, "Scope"),
          arg_param("ids", ValueKind::integer_list, true)}},
        {"merge_duplicates",
         CommandMode::async,
         {db, arg_param("groups", ValueKind::record_list, false, "MergeGroup")}},
        {"feedback_report",
         CommandMode::async,
         {state_param("channel", state_type_key<ChannelState>()),
          arg_param("language", ValueKind::text)}},
        {"get_capture_status",
         CommandMode::sync,
         {state_param("state", state_type_key<ChannelState>())}},
        {"get_backup_folders",
         CommandMode::sync,
         {state_param("state", state_type_key<BackupFolderState>())}},
        {"set_tray_labels",
         CommandMode::async,
         {state_param("tray", state_type_key<TrayState>()),
          arg_param("labels", ValueKind::record, false, "TrayLabels")}},
        {"set_reading_progress",
         CommandMode::async,
         {db, arg_param("id", ValueKind::integer), arg_param("progress", ValueKind::number)}},
        {"set_feeds_refresh_minutes",
         CommandMode::async,
         {db, arg_param("minutes", ValueKind::u32)}},
        {"read_picked_import", CommandMode::async, {arg_param("cap", ValueKind::u64)}},
        {"cancel_list_download", CommandMode::sync, {arg_param("ticket", ValueKind::u32)}},
        {"import_html_bookmarks",
         CommandMode::async,
         {db, arg_param("htmlContent", ValueKind::text),
          arg_param("toInbox", ValueKind::boolean, true)}},
        {"reveal_backup", CommandMode::sync, {library, arg_param("fileName", ValueKind::text)}},
        {"rename_device",
         CommandMode::sync,
         {arg_param("device", ValueKind::text), arg_param("name", ValueKind::text)}},
        {"undo", CommandMode::async, {db, arg_param("command", ValueKind::integer, true)}},
        {"sign_out", CommandMode::async, {}},
        {"get_sync_status", CommandMode::sync, {}},
    };
    for (const auto& c : cases) {
        const Command* command = find_command(c.command);
        // Stops the test here, because the next lines read through the pointer.
        ASSERT_NE(command, nullptr) << c.command;
        EXPECT_EQ(command->mode, c.mode) << c.command;
        // Compares the whole lists, so a missing, extra or swapped parameter fails as well as a
        // changed one.
        EXPECT_EQ(command->params, c.params) << c.command;
    }
}

// ---- Every command through the dispatcher ----------------------------------------------

// A value each record and choice reader accepts, and one it refuses with the reader's own
// text.
struct RecordSample {
    // JSON text that goes through parsed() before use, so a choice needs its own quotes inside the
    // literal.
    const char* good;
    const char* bad;
    // Only the end of the rejection. The test puts the argument key and the command name in front
    // of it.
    const char* refusal;
};

// Keyed by the type name in the parameter list, so commands that share a type share its sample. A
// reader stops at the first fault: {"url":5} is refused for the integer, not for the missing
// title. An array is taken as the fields in order, which is why [] fails for BundleModel by its
// length, 0 instead of 6, and not by its type.
const std::map<std::string_view, RecordSample>& record_samples() {
    // Built on the first call and kept until the process ends, so references and iterators into it
    // stay valid across tests.
    static const std::map<std::string_view, RecordSample> samples = {
        {"BookmarkQuery",
         {"{}", R"("abc")", R"(invalid type: string "abc", expected struct BookmarkQuery)"}},
        {"BookmarkPatch", {"{}", "7", "invalid type: integer `7`, expected struct BookmarkPatch"}},
        {"BulkChange",
         {R"({"action":"trash"})", R"({"action":"paint"})",
          "unknown variant `paint`, expected one of `move`, `tag`, `favorite`, `trash`, "
          "`restore`, `reading`, `read`, `finish`, `new_collection`"}},
        {"ExportFormat",
         {R"("json")", R"("pdf")", "unknown variant `pdf`, expected one of `html`, `json`, `csv`"}},
        {"CsvColumns",
         {R"(["Title","URL","Site","Collection","Tags","Notes","Favorite","Inbox","Saved"])",
          R"(["Title"])", "invalid length 1, expected struct CsvColumns with 9 elements"}},
        {"RestoreMode",
         {R"("merge")", R"("swap")", "unknown variant `swap`, expected `merge` or `replace`"}},
        {"Place",
         {R"("data")", R"("home")",
          "unknown variant `home`, expected one of `data`, `backups`, `backup`"}},
        {"Access",
         {R"("off")", R"("write")",
          "unknown variant `write`, expected one of `off`, `read`, `read_and_add`"}},
        {"MergeGroup", {R"({"main":1,"others":[2]})", R"({"main":1})", "missing field `others`"}},
        {"StarterLink",
         {R"({"url":"https://a.example/","title":"A","description":""})", R"({"url":5})",
          "invalid type: integer `5`, expected a string"}},
        {"BucketRef",
         {R"({"saved":"b1"})", R"("b1")",
          "data did not match any variant of untagged enum BucketRef"}},
        {"BucketSettings",
         {R"({"endpoint":"https://s3.example","region":"r","bucket":"b","prefix":"",)"
          R"("path_style":false,"key_id":"k","plain_http_ok":false})",
          R"({"endpoint":"https://s3.example"})", "missing field `region`"}},
        {"BackupSource",
         {R"({"from":"picked"})", R"({"from":"cloud"})",
          "unknown variant `cloud`, expected `listed` or `picked`"}},
        {"OfflineArticle",
         {R"({"url":"https://a.example/","title":"A","html":"<p>a</p>","words":1})",
          R"({"url":"https://a.example/"})", "missing field `title`"}},
        {"FeedItemQuery",
         {R"({"limit":50})", "true",
          "invalid type: boolean `true`, expected struct FeedItemQuery"}},
        {"SavePlace",
         {R"("library")", R"("desk")",
          "unknown variant `desk`, expected one of `library`, `reading`, `inbox`"}},
        {"FeedDestination",
         {R"("feeds")", R"("mail")",
          "unknown variant `mail`, expected one of `feeds`, `inbox`, `notify`"}},
        {"Scope",
         {R"("missing")", R"("everything")",
          "unknown variant `everything`, expected `missing` or `all`"}},
        {"BundleModel",
         {R"({"title":"t","description":"","author_name":"","feeds_section":"",)"
          R"("links_word":"","sections":[]})",
          "[]", "invalid length 0, expected struct BundleModel with 6 elements"}},
        {"ListImportOptions",
         {R"({"collection":{"kind":"none"},"to_inbox":false,"sections_as_tags":false,)"
          R"("existing_links":"leave","follow_feeds":[],"leave_out":[]})",
          R"("all")", R"(invalid type: string "all", expected struct ListImportOptions)"}},
        {"DeleteWhen",
         {R"("now")", R"("later")", "unknown variant `later`, expected `now` or `period_end`"}},
        {"TrayLabels",
         {R"({"open":"Open","quit":"Quit","tooltip":"Noral Tac"})", R"({"open":"Open"})",
          "missing field `quit`"}},
        {"Feedback",
         {R"({"kind":"idea","message":"m","language":"en"})", R"({"kind":"rant"})",
          "unknown variant `rant`, expected one of `bug`, `idea`, `question`"}},
    };
    return samples;
}

// Returns null after a failed parse. It uses EXPECT because the ASSERT macros of gtest work only
// in functions that return void.
nlohmann::json parsed(const char* text) {
    auto value = json::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : nlohmann::json();
}

// Arguments that every parameter list accepts: each required argument with a value of its
// kind, optional ones left out.
nlohmann::json acceptable_args(const Command& command) {
    // Starts as an object, so a command without required arguments is sent {} and not null. For
    // add_bookmark the result is {"url":"x","tags":[]}, since title and collectionId are optional.
    nlohmann::json args = nlohmann::json::object();
    for (const auto& p : command.params) {
        if (p.kind != ParamKind::argument || p.optional)
            continue;
        // Creates the entry as null and fills it through the reference. That stays valid because
        // nothing else is inserted before the next turn of the loop.
        nlohmann::json& v = args[std::string(p.key)];
        // There is no default branch, so a compiler that warns about unhandled enum values points
        // here when a kind is added.
        switch (p.value) {
            case ValueKind::text:
                v = "x";
                break;
            case ValueKind::integer:
            case ValueKind::u32:
            case ValueKind::u64:
                // 1 lies in the range of all three integer kinds.
                v = 1;
                break;
            case ValueKind::boolean:
                v = true;
                break;
            case ValueKind::number:
                v = 0.5;
                break;
            case ValueKind::text_list:
            case ValueKind::integer_list:
                // An empty array has no element that could be refused, so it suits texts and
                // integers alike.
                v = nlohmann::json::array();
                break;
            case ValueKind::record_list:
                // Holds one element, so that the element's own reader runs. at() throws for a type
                // that has no sample.
                v = nlohmann::json::array({parsed(record_samples().at(p.type_name).good)});
                break;
            case ValueKind::record:
            case ValueKind::enumeration:
                v = parsed(record_samples().at(p.type_name).good);
                break;
            // Leaves null in place. This kind belongs to states, which were skipped above.
            case ValueKind::none:
                break;
        }
    }
    return args;
}

// States are not registered on construction, because one of the tests below needs the registry
// empty.
class EveryCommandTest : public DispatchFixture {
  protected:
    // Registers a fresh instance of each state, so that a call gets past its states and on to its
    // arguments. A command that takes a new kind of state needs it added here, or the argument
    // tests see the rejection for a missing state instead.
    void register_every_state() {
        states->manage(std::make_shared<DbState>());
        states->manage(std::make_shared<Library>(std::filesystem::path("noraltac.db")));
        states->manage(std::make_shared<ChannelState>());
        states->manage(std::make_shared<FeedCache>());
        states->manage(std::make_shared<PendingOpens>());
        states->manage(std::make_shared<LastExport>());
        states->manage(std::make_shared<PickedBackup>());
        states->manage(std::make_shared<PickedImportFile>());
        states->manage(std::make_shared<Refresher>());
        states->manage(std::make_shared<Checker>());
        states->manage(std::make_shared<BackupFolderState>());
        states->manage(std::make_shared<TrayState>());
    }
};

// A body that is not built yet still reads every argument first: good values reach the
// not_implemented answer, a value its reader refuses never does.
TEST_F(EveryCommandTest, BodiesOfOtherSubsystemsAnswerNotImplemented) {
    register_every_state();
    // Every body is built today; a row added before its body is checked here.
    for (const auto& command : command_table()) {
        // Rows with a finished body are passed over, so the checks below apply only to rows still
        // marked as not built.
        if (command.built)
            continue;
        const Answer a =
            answer_of(call(std::string(command.name), CallArgs(acceptable_args(command))));
        EXPECT_EQ(a.json, testing::not_implemented_json(command.name)) << command.name;
        for (const auto& p : command.params) {
            if (p.kind != ParamKind::argument || p.type_name.empty())
                continue;
            // Two shapes, because one alone would not do: {} can be a complete record, while "x"
            // is neither a record nor one of the choices.
            for (const char* refused : {R"("x")", "{}"}) {
                auto args = acceptable_args(command);
                args[std::string(p.key)] = parsed(refused);
                // Starts again from good arguments and spoils just one. An answer that resolved,
                // or whose JSON opens with a brace, got past the reader, and only {} may do that.
                const Answer r = answer_of(call(std::string(command.name), CallArgs(args)));
                // {} is a whole record for readers whose fields may all be left out.
                if (r.resolved || r.json.starts_with('{'))
                    EXPECT_STREQ(refused, "{}") << command.name << " " << p.key;
                else
                    EXPECT_TRUE(testing::rejection_text(r).starts_with("invalid args `" +
                                                                       std::string(p.key) + "`"))
                        << command.name << " " << p.key;
            }
        }
    }
}

// Every record, record list and choice argument of every command is read by its own reader,
// built body or not: one refused value per argument answers that reader's text.
TEST_F(EveryCommandTest, EveryRecordArgumentIsReadByItsOwnReader) {
    register_every_state();
    // Collects the types met in the table, to be held against the samples at the end.
    std::set<std::string_view> types_seen;
    for (const auto& command : command_table()) {
        for (const auto& p : command.params) {
            if (p.kind != ParamKind::argument)
                continue;
            const bool typed = p.value == ValueKind::record || p.value == ValueKind::enumeration ||
                               p.value == ValueKind::record_list;
            // Holds both ways: these three kinds must name their type, and no other kind may.
            // Without a name there would be no sample to look up.
            EXPECT_EQ(typed, !p.type_name.empty()) << command.name << " " << p.key;
            if (!typed)
                continue;
            const auto sample = record_samples().find(p.type_name);
            // Has to stop the test, since the iterator is read right after.
            ASSERT_NE(sample, record_samples().end()) << p.type_name;
            types_seen.insert(p.type_name);
            auto args = acceptable_args(command);
            nlohmann::json bad = parsed(sample->second.bad);
            // The refused value is wrapped in an array, so that the list itself is accepted and
            // the refusal comes from the element's reader.
            if (p.value == ValueKind::record_list)
                bad = nlohmann::json::array({bad});
            // Replaces only this argument. The others stay good, so the text that comes back can
            // only be about this one.
            args[std::string(p.key)] = bad;
            const Answer a = answer_of(call(std::string(command.name), CallArgs(args)));
            // Checks the full text. For the groups of merge_duplicates it is "invalid args
            // `groups` for command `merge_duplicates`: missing field `others`".
            EXPECT_EQ(testing::rejection_text(a),
                      "invalid args `" + std::string(p.key) + "` for command `" +
                          std::string(command.name) + "`: " + sample->second.refusal)
                << command.name;
        }
    }
    // The types met were all found among the samples, so equal counts mean that every sample was
    // used. A sample whose type has left the table fails here.
    EXPECT_EQ(types_seen.size(), record_samples().size());
}

// The fault this guards against: the query read as any JSON reached the body.
TEST_F(EveryCommandTest, AStringQueryIsRefusedBeforeAnyBody) {
    register_every_state();
    // The expected texts are spelled out in full here and not put together from the table and
    // samples, so they do not depend on those being right.
    EXPECT_EQ(testing::rejection_text(answer_of("get_bookmarks", R"({"query":"abc"})")),
              "invalid args `query` for command `get_bookmarks`: invalid type: string \"abc\", "
              "expected struct BookmarkQuery");
    EXPECT_EQ(testing::rejection_text(answer_of("export_library", R"({"format":"pdf"})")),
              "invalid args `format` for command `export_library`: unknown variant `pdf`, "
              "expected one of `html`, `json`, `csv`");
    // This scope is optional. Leaving it out is fine, but a value that is given is still checked.
    EXPECT_EQ(
        testing::rejection_text(answer_of("start_preview_refresh", R"({"scope":"everything"})")),
        "invalid args `scope` for command `start_preview_refresh`: unknown variant `everything`, "
        "expected `missing` or `all`");
}

// Leaves the registry empty on purpose. The arguments are good, so the missing state is the only
// thing that can be refused.
TEST_F(EveryCommandTest, EveryMissingStateIsNamedByItsKey) {
    for (const auto& command : command_table()) {
        const auto first_state =
            std::find_if(command.params.begin(), command.params.end(),
                         [](const ParamInfo& p) { return p.kind == ParamKind::state; });
        // A command without states has nothing to be refused for and would go on to its body, so
        // it is not called.
        if (first_state == command.params.end())
            continue;
        const Answer a =
            answer_of(call(std::string(command.name), CallArgs(acceptable_args(command))));
        // The first state in the list is the one named: restore_backup lists library before
        // picked, so its answer speaks of `library`.
        EXPECT_EQ(testing::rejection_text(a),
                  "state not managed for field `" + std::string(first_state->key) +
                      "` on command `" + std::string(command.name) +
                      "`. You must call `.manage()` before using this command");
    }
}

// Reads the first ticket and counts on from it instead of expecting 1, so tickets handed out
// earlier in the process do no harm.
TEST_F(DispatchFixture, ListTicketsCountUpByOne) {
    const Answer first = answer_of("next_list_ticket");
    // Must stop the test on a rejection, because stoull throws on text that is not a number.
    ASSERT_TRUE(first.resolved);
    const auto n = std::stoull(first.json);
    EXPECT_GE(n, 1u);
    EXPECT_EQ(answer_of("next_list_ticket"), Answer::resolve(std::to_string(n + 1)));
    // An argument the command does not list is ignored, and the call still uses up a ticket: after
    // 1 and 2 this one answers 3.
    EXPECT_EQ(answer_of("next_list_ticket", R"({"ignored":true})"),
              Answer::resolve(std::to_string(n + 2)));
}

// Follows one command through changes to the registry: the answer depends on whether a Queue is
// managed, not on what it holds.
TEST_F(DispatchFixture, ShareIntakeIsReadyOnceTheQueueIsRegistered) {
    EXPECT_EQ(answer_of("share_intake_ready"), Answer::resolve("false"));
    // Other states do not count.
    states->manage(std::make_shared<DbState>());
    EXPECT_EQ(answer_of("share_intake_ready"), Answer::resolve("false"));
    // The next call sees the new state at once, so the answer is worked out per call and not
    // remembered from the first false.
    states->manage(std::make_shared<Queue>());
    EXPECT_EQ(answer_of("share_intake_ready"), Answer::resolve("true"));
}

}  // namespace
}  // namespace nt::shell
