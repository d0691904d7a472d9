#include "shell/command_table.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime_asio.hpp"
#include "platform/desktop_files.hpp"
#include "platform/system_facts.hpp"
#include "records/bucket_settings.hpp"
#include "shell/desktop.hpp"
#include "shell/feedback.hpp"
#include "shell/library_thread.hpp"
#include "shell/managed_states.hpp"
#include "shell/open_requests.hpp"
#include "store/library_state.hpp"
#include "updates/update_status.hpp"

namespace nt::shell {

namespace {

// Every command name, in the order of the table below.
constexpr std::array<std::string_view, 153> k_command_names = {
    // Start-up, desktop shell, updates, open requests.
    "cancel_update",
    "check_for_updates",
    "get_desktop",
    "get_tray_labels",
    "get_update_status",
    "install_update",
    "next_list_ticket",
    "quit_app",
    "retry_library",
    "set_list_open",
    "set_tray_labels",
    "share_intake_ready",
    "take_pending_opens",
    // Library store.
    "get_library_status",
    // Link metadata, thumbnails, offline copies, link checks.
    "fetch_reader_page",
    "get_preview_refresh",
    "stop_link_check",
    "stop_preview_refresh",
    // Capture channel.
    "get_capture_status",
    // Backup archives.
    "restore_archive",
    // Backup destinations.
    "add_backup_bucket",
    "add_backup_folder",
    "get_backup_folders",
    "list_archives",
    "open_backup_folder",
    "remove_backup_folder",
    "test_backup_bucket",
    // Library commands, first part.
    "back_up_now",
    "check_restore",
    "dismiss_duplicates",
    "export_library",
    "forget_picked_import",
    "get_app_settings",
    "get_autostart",
    "get_data_summary",
    "get_duplicates",
    "get_mcp_setup",
    "get_mcp_status",
    "get_offline_copy",
    "hide_to_background",
    "list_backups",
    "merge_duplicates",
    "offline_stats",
    "open_url_external",
    "pick_backup",
    "pick_import_file",
    "read_picked_import",
    "remove_all_offline_copies",
    "remove_offline_copy",
    "repair_capture",
    "restore_backup",
    "restore_library",
    "reveal_backup",
    "reveal_export",
    "reveal_library_place",
    "reveal_offline_folder",
    "save_backup_copy",
    "save_mcpb",
    "save_offline_copy",
    "set_autostart",
    "set_close_to_tray",
    "set_mcp_access",
    "set_reading_mark_at_end",
    "set_reading_save_offline",
    "undismiss_duplicates",
    // Library commands, second part.
    "add_bookmark",
    "all_favorite",
    "bulk_update",
    "create_collection",
    "create_starter_collections",
    "create_starter_library",
    "delete_collection",
    "delete_forever",
    "delete_forever_many",
    "empty_trash",
    "feedback_report",
    "get_bookmark_ids",
    "get_bookmarks",
    "get_cleaned_tags",
    "get_collections",
    "get_counts",
    "get_domains",
    "get_link_check",
    "get_preview_counts",
    "get_starter_links",
    "get_tags",
    "import_html_bookmarks",
    "move_collection",
    "next_collection_id",
    "rebuild_search_index",
    "refresh_preview",
    "rename_collection",
    "replace_addresses",
    "restore_bookmark",
    "send_feedback",
    "set_collection_style",
    "set_reading_progress",
    "set_sort_language",
    "start_link_check",
    "start_preview_refresh",
    "suggest_collection",
    "trash_bookmark",
    "undo",
    "update_bookmark",
    // Feeds.
    "accept_feed_move",
    "clear_feed_cache",
    "export_opml",
    "get_feed_article",
    "import_opml",
    "list_feed_items",
    "list_feeds",
    "mark_feed_read",
    "preview_feed",
    "preview_link",
    "refresh_feeds",
    "save_feed_item",
    "set_feed_items_read",
    "set_feeds_refresh_minutes",
    "subscribe_feed",
    "unsubscribe_feed",
    "update_feed",
    // Shareable lists.
    "build_bundle_list",
    "cancel_list_download",
    "download_list",
    "import_list",
    "preview_list",
    "read_list_file",
    "save_list",
    // Account.
    "check_account_deletion",
    "delete_account",
    "get_account_deletion",
    "keep_account",
    "send_account_code",
    "send_sign_in_code",
    "verify_sign_in_code",
    "sign_out",
    // Sync.
    "answer_main_request",
    "approve_device",
    "copy_sync_report",
    "disable_sync",
    "dismiss_sync_notice",
    "enable_sync",
    "get_sync_account",
    "get_sync_status",
    "join_sync_again",
    "reject_device",
    "remove_device",
    "rename_device",
    "request_main",
    "reveal_sync_log",
    "send_start_over_code",
    "start_over",
    "sync_now",
};

constexpr std::size_t k_shortest_name = 4;
constexpr std::size_t k_longest_name = 26;

constexpr bool names_are_well_formed() {
    for (std::size_t i = 0; i < k_command_names.size(); ++i) {
        const auto n = k_command_names[i].size();
        if (n < k_shortest_name || n > k_longest_name)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (k_command_names[i] == k_command_names[j])
                return false;
    }
    return true;
}
static_assert(names_are_well_formed(), "command names must be unique and 4 to 26 bytes long");

// ---- Matching --------------------------------------------------------------------------

template <std::size_t N>
constexpr std::size_t count_of_length() {
    std::size_t count = 0;
    for (const auto name : k_command_names)
        count += name.size() == N;
    return count;
}

template <std::size_t N>
constexpr auto indices_of_length() {
    std::array<std::uint8_t, count_of_length<N>()> out{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < k_command_names.size(); ++i)
        if (k_command_names[i].size() == N)
            out[next++] = static_cast<std::uint8_t>(i);
    return out;
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint32_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Compares N bytes as whole words: 4-byte words below 8 bytes, 8-byte words below 16,
// 16-byte blocks from there; the last word or block overlaps the one before it when N is
// not a multiple of the width.
template <std::size_t N>
inline bool same_bytes(const char* a, const char* b) {
    static_assert(N >= 4);
    if constexpr (N < 8) {
        return ((load32(a) ^ load32(b)) | (load32(a + N - 4) ^ load32(b + N - 4))) == 0;
    } else if constexpr (N < 16) {
        return ((load64(a) ^ load64(b)) | (load64(a + N - 8) ^ load64(b + N - 8))) == 0;
    } else {
        std::uint64_t diff = 0;
        for (std::size_t i = 0; i + 16 < N; i += 16)
            diff |= (load64(a + i) ^ load64(b + i)) | (load64(a + i + 8) ^ load64(b + i + 8));
        diff |= (load64(a + N - 16) ^ load64(b + N - 16)) | (load64(a + N - 8) ^ load64(b + N - 8));
        return diff == 0;
    }
}

template <std::size_t N>
std::optional<std::size_t> match_length(const char* name) {
    static constexpr auto candidates = indices_of_length<N>();
    for (const auto i : candidates)
        if (same_bytes<N>(name, k_command_names[i].data()))
            return i;
    return std::nullopt;
}

std::optional<std::size_t> command_index(std::string_view name) {
    const char* p = name.data();
    switch (name.size()) {
        case 4:
            return match_length<4>(p);
        case 5:
            return match_length<5>(p);
        case 6:
            return match_length<6>(p);
        case 7:
            return match_length<7>(p);
        case 8:
            return match_length<8>(p);
        case 9:
            return match_length<9>(p);
        case 10:
            return match_length<10>(p);
        case 11:
            return match_length<11>(p);
        case 12:
            return match_length<12>(p);
        case 13:
            return match_length<13>(p);
        case 14:
            return match_length<14>(p);
        case 15:
            return match_length<15>(p);
        case 16:
            return match_length<16>(p);
        case 17:
            return match_length<17>(p);
        case 18:
            return match_length<18>(p);
        case 19:
            return match_length<19>(p);
        case 20:
            return match_length<20>(p);
        case 21:
            return match_length<21>(p);
        case 22:
            return match_length<22>(p);
        case 23:
            return match_length<23>(p);
        case 24:
            return match_length<24>(p);
        case 25:
            return match_length<25>(p);
        case 26:
            return match_length<26>(p);
        default:
            return std::nullopt;
    }
}

// ---- Bodies that need nothing beyond the dispatcher --------------------------------

std::atomic<std::uint32_t> g_last_list_ticket{0};

CommandResult<std::uint32_t> next_list_ticket(const AppHandle&) {
    return static_cast<std::uint32_t>(g_last_list_ticket.fetch_add(1, std::memory_order_relaxed) +
                                      1u);
}

// ---- Desktop shell and library status ---------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> get_desktop(AppHandle app) {
    const auto desktop = app.desktop();
    const std::optional<bool> decorated =
        desktop ? desktop->main_window_decorated() : std::optional<bool>{};
    const bool tray = desktop && desktop->tray_host_present();
    co_return JsonText{desktop_record_json(decorated, tray, running_as_appimage())};
}

// The update state is registered after the tray, so a page can ask before it exists.
CommandResult<std::shared_ptr<Updates>> updates_state(const AppHandle& app,
                                                      std::string_view command) {
    if (auto updates = app.states().get<Updates>())
        return updates;
    return std::unexpected(internal_error(detail::state_not_managed_text("updates", command)));
}

CommandResult<JsonText> get_update_status(const AppHandle& app) {
    auto updates = updates_state(app, "get_update_status");
    if (!updates)
        return std::unexpected(std::move(updates.error()));
    return JsonText{updates::write_update_status((*updates)->get_update_status())};
}

boost::asio::awaitable<CommandResult<JsonText>> check_for_updates(AppHandle app) {
    auto updates = updates_state(app, "check_for_updates");
    if (!updates)
        co_return std::unexpected(std::move(updates.error()));
    const updates::UpdateStatus status = co_await (*updates)->check_for_updates();
    co_return JsonText{updates::write_update_status(status)};
}

CommandResult<void> install_update(const AppHandle& app) {
    auto updates = updates_state(app, "install_update");
    if (!updates)
        return std::unexpected(std::move(updates.error()));
    return (*updates)->install_update();
}

CommandResult<void> cancel_update(const AppHandle& app) {
    auto updates = updates_state(app, "cancel_update");
    if (!updates)
        return std::unexpected(std::move(updates.error()));
    (*updates)->cancel_update();
    return {};
}

boost::asio::awaitable<CommandResult<TrayLabels>> get_tray_labels(AppHandle,
                                                                  std::shared_ptr<TrayState> tray) {
    auto labels = tray->labels.lock();
    if (!labels)
        co_return std::unexpected(poisoned_lock_error());
    co_return TrayLabels(**labels);
}

// The tray's texts change first; the stored labels only once the tray shows the new ones,
// so that a failure leaves both describing the previous texts.
boost::asio::awaitable<CommandResult<void>> set_tray_labels(AppHandle app,
                                                            std::shared_ptr<TrayState> tray,
                                                            TrayLabels labels) {
    if (const auto desktop = app.desktop()) {
        if (auto shown = desktop->set_tray_texts(labels); !shown)
            co_return std::unexpected(internal_error(std::move(shown.error())));
    }
    auto stored = tray->labels.lock();
    if (!stored)
        co_return std::unexpected(poisoned_lock_error());
    **stored = std::move(labels);
    co_return CommandResult<void>{};
}

// Answers null once the event loop has the request; the loop then ends the process. A host
// whose loop cannot take it ends the process here.
CommandResult<void> quit_app(const AppHandle& app) {
    const auto desktop = app.desktop();
    if (!desktop || !desktop->request_exit(0)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return {};
}

// Runs fn on the blocking pool; a failed or missing pool is the internal error with its text.
template <typename F>
auto run_blocking_body(const AppHandle& app, F fn)
    -> boost::asio::awaitable<CommandResult<std::invoke_result_t<F&>>> {
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr)
        co_return std::unexpected(internal_error("no blocking pool to run the command on"));
    auto done = co_await run_blocking(*pool, std::move(fn));
    if (!done)
        co_return std::unexpected(internal_error(std::move(done.error().message)));
    co_return std::move(*done);
}

// The capture channel is not serving yet in this build, so the report summarises a channel
// with no contacts and no start failure.
boost::asio::awaitable<CommandResult<std::string>> feedback_report(AppHandle app,
                                                                   std::shared_ptr<ChannelState>,
                                                                   std::string language) {
    const std::string version(feedback_app_version());
    // Named, not a temporary: GCC 12 loses temporaries of a co_await expression.
    auto build = [version, language] {
        const auto status = store::summarize_capture_connections({}, std::nullopt,
                                                                 std::chrono::system_clock::now());
        return build_this_feedback_report(version, language, capture_report_of(status));
    };
    co_return co_await run_blocking_body(app, std::move(build));
}

boost::asio::awaitable<CommandResult<void>> send_feedback(AppHandle app,
                                                          records::Feedback feedback) {
    auto record = validate_feedback_request(feedback, feedback_app_version(),
                                            platform::describe_this_system());
    if (!record)
        co_return std::unexpected(std::move(record.error()));
    auto post = [record = std::move(*record)] {
        return post_feedback(build_feedback_service(), record);
    };
    auto sent = co_await run_blocking_body(app, std::move(post));
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return std::move(*sent);
}

// A failed library gets one new attempt at a time; a library that opens or is open is left
// alone. The attempt reports its outcome with "library-status".
CommandResult<void> retry_library(const AppHandle& app, const std::shared_ptr<Library>& library) {
    if (store::begin_reopen_if_failed(*library)) {
        if (auto spawned = spawn_library_open_thread(app); !spawned) {
            // Nothing will end the attempt: say so rather than show "opening" for ever.
            store::set_library_status(
                *library, [&app](std::string_view e, std::string_view p) { app.emit(e, p); },
                store::LibraryFailed{store::make_open_failure(
                    store::OpenFailureCode::DB_OPEN_FAILED, spawned.error(), library->db_path())});
        }
    }
    return {};
}

CommandResult<JsonText> get_library_status(const AppHandle&,
                                           const std::shared_ptr<Library>& library) {
    return JsonText{store::library_status_json(store::get_library_status(*library))};
}

// The share queue is registered only once its thread runs, so its presence is the answer.
CommandResult<bool> share_intake_ready(const AppHandle& app) {
    return app.states().has<Queue>();
}

// ---- The table -------------------------------------------------------------------------

std::vector<Command> define_commands() {
    using arg::boolean;
    using arg::enumeration;
    using arg::integer;
    using arg::integer_list;
    using arg::number;
    using arg::optional_boolean;
    using arg::optional_enumeration;
    using arg::optional_integer;
    using arg::optional_integer_list;
    using arg::optional_record;
    using arg::optional_text;
    using arg::record;
    using arg::record_list;
    using arg::text;
    using arg::text_list;
    using arg::u32;
    using arg::u64;
    const auto db = [] { return state<DbState>("state"); };
    const auto library = [] { return state<Library>("library"); };
    const auto feed_cache = [] { return state<FeedCache>("feedCache"); };
    const auto last = [] { return state<LastExport>("last"); };
    constexpr auto later = not_available;

    std::vector<Command> c;
    c.reserve(k_command_names.size());

    // Start-up, desktop shell, updates, open requests.
    c.push_back(sync_command("cancel_update", params(), &cancel_update));
    c.push_back(async_command("check_for_updates", params(), &check_for_updates));
    c.push_back(async_command("get_desktop", params(), &get_desktop));
    c.push_back(
        async_command("get_tray_labels", params(state<TrayState>("tray")), &get_tray_labels));
    c.push_back(sync_command("get_update_status", params(), &get_update_status));
    c.push_back(sync_command("install_update", params(), &install_update));
    c.push_back(sync_command("next_list_ticket", params(), &next_list_ticket));
    c.push_back(sync_command("quit_app", params(), &quit_app));
    c.push_back(sync_command("retry_library", params(library()), &retry_library));
    c.push_back(sync_command(
        "set_list_open", params(state<PendingOpens>("pending"), boolean("open")), &set_list_open));
    c.push_back(async_command(
        "set_tray_labels",
        params(state<TrayState>("tray"), record("labels", "TrayLabels", &read_tray_labels)),
        &set_tray_labels));
    c.push_back(sync_command("share_intake_ready", params(), &share_intake_ready));
    c.push_back(sync_command("take_pending_opens", params(state<PendingOpens>("pending")),
                             &take_pending_opens));

    // Library store.
    c.push_back(sync_command("get_library_status", params(library()), &get_library_status));

    // Link metadata, thumbnails, offline copies, link checks.
    c.push_back(async_command("fetch_reader_page", params(text("url")), later));
    c.push_back(sync_command("get_preview_refresh", params(state<Refresher>("refresher")), later));
    c.push_back(sync_command("stop_link_check", params(state<Checker>("checker")), later));
    c.push_back(sync_command("stop_preview_refresh", params(state<Refresher>("refresher")), later));

    // Capture channel.
    c.push_back(sync_command("get_capture_status", params(state<ChannelState>("state")), later));

    // Backup archives.
    c.push_back(async_command(
        "restore_archive",
        params(library(), record("bucket", "BucketRef"), text("key"), optional_text("passphrase")),
        later));

    // Backup destinations.
    c.push_back(async_command(
        "add_backup_bucket",
        params(record("settings", "BucketSettings"), text("secret"), optional_text("passphrase")),
        later));
    c.push_back(async_command("add_backup_folder", params(text("title")), later));
    c.push_back(
        sync_command("get_backup_folders", params(state<BackupFolderState>("state")), later));
    c.push_back(async_command("list_archives", params(record("bucket", "BucketRef")), later));
    c.push_back(sync_command("open_backup_folder",
                             params(state<BackupFolderState>("state"), text("id")), later));
    c.push_back(sync_command("remove_backup_folder",
                             params(state<BackupFolderState>("state"), text("id")), later));
    c.push_back(async_command("test_backup_bucket",
                              params(record("settings", "BucketSettings"), text("secret")), later));

    // Library commands, first part.
    c.push_back(async_command("back_up_now", params(library()), later));
    c.push_back(async_command("check_restore", params(db(), text("content")), later));
    c.push_back(
        async_command("dismiss_duplicates", params(db(), text("key"), integer_list("ids")), later));
    c.push_back(async_command(
        "export_library",
        params(db(), last(), enumeration("format", "ExportFormat"),
               optional_record("columns", "CsvColumns"), optional_integer_list("ids")),
        later));
    c.push_back(
        sync_command("forget_picked_import", params(state<PickedImportFile>("picked")), later));
    c.push_back(async_command("get_app_settings", params(db()), later));
    c.push_back(sync_command("get_autostart", params(),
                             [](const AppHandle&) { return platform::get_autostart(); }));
    c.push_back(sync_command("get_data_summary", params(library()), later));
    c.push_back(async_command("get_duplicates", params(db()), later));
    c.push_back(sync_command("get_mcp_setup", params(), later));
    c.push_back(async_command("get_mcp_status", params(db()), later));
    c.push_back(async_command("get_offline_copy", params(db(), integer("bookmarkId")), later));
    c.push_back(async_command("hide_to_background", params(db()), later));
    c.push_back(async_command("list_backups", params(library()), later));
    c.push_back(async_command("merge_duplicates", params(db(), record_list("groups", "MergeGroup")),
                              later));
    c.push_back(async_command("offline_stats", params(db()), later));
    c.push_back(sync_command("open_url_external", params(text("url")), later));
    c.push_back(
        async_command("pick_backup", params(library(), state<PickedBackup>("picked")), later));
    c.push_back(
        async_command("pick_import_file", params(state<PickedImportFile>("picked")), later));
    c.push_back(async_command("read_picked_import", params(u64("cap")), later));
    c.push_back(async_command("remove_all_offline_copies", params(db()), later));
    c.push_back(async_command("remove_offline_copy", params(db(), integer("bookmarkId")), later));
    c.push_back(async_command("repair_capture", params(state<ChannelState>("state")), later));
    c.push_back(async_command(
        "restore_backup",
        params(library(), state<PickedBackup>("picked"), record("source", "BackupSource")), later));
    c.push_back(async_command(
        "restore_library",
        params(db(), library(), text("content"), enumeration("mode", "RestoreMode")), later));
    c.push_back(sync_command("reveal_backup", params(library(), text("fileName")), later));
    c.push_back(sync_command("reveal_export", params(last()), later));
    c.push_back(sync_command("reveal_library_place",
                             params(library(), enumeration("place", "Place")), later));
    c.push_back(async_command("reveal_offline_folder", params(db()), later));
    c.push_back(async_command("save_backup_copy", params(library(), last()), later));
    c.push_back(async_command("save_mcpb", params(), later));
    c.push_back(async_command(
        "save_offline_copy",
        params(db(), integer("bookmarkId"), record("article", "OfflineArticle")), later));
    c.push_back(sync_command(
        "set_autostart", params(boolean("enabled")),
        [](const AppHandle&, bool enabled) { return platform::set_autostart(enabled); }));
    c.push_back(async_command("set_close_to_tray", params(db(), boolean("enabled")), later));
    c.push_back(
        async_command("set_mcp_access", params(db(), enumeration("access", "Access")), later));
    c.push_back(async_command("set_reading_mark_at_end", params(db(), boolean("enabled")), later));
    c.push_back(async_command("set_reading_save_offline", params(db(), boolean("enabled")), later));
    c.push_back(async_command("undismiss_duplicates",
                              params(db(), text("key"), integer_list("ids")), later));

    // Library commands, second part.
    c.push_back(async_command("add_bookmark",
                              params(db(), text("url"), optional_text("title"),
                                     optional_integer("collectionId"), text_list("tags")),
                              later));
    c.push_back(async_command("all_favorite", params(db(), integer_list("ids")), later));
    c.push_back(async_command(
        "bulk_update", params(db(), integer_list("ids"), record("change", "BulkChange")), later));
    c.push_back(async_command("create_collection",
                              params(db(), text("name"), optional_integer("parent"),
                                     optional_text("color"), optional_text("icon")),
                              later));
    c.push_back(
        async_command("create_starter_collections", params(db(), text_list("names")), later));
    c.push_back(async_command("create_starter_library",
                              params(db(), text_list("names"), record_list("links", "StarterLink")),
                              later));
    c.push_back(async_command("delete_collection", params(db(), integer("id")), later));
    c.push_back(async_command("delete_forever", params(db(), integer("id")), later));
    c.push_back(async_command("delete_forever_many", params(db(), integer_list("ids")), later));
    c.push_back(async_command("empty_trash", params(db()), later));
    c.push_back(async_command("feedback_report",
                              params(state<ChannelState>("channel"), text("language")),
                              &feedback_report));
    c.push_back(
        async_command("get_bookmark_ids", params(db(), record("query", "BookmarkQuery")), later));
    c.push_back(
        async_command("get_bookmarks", params(db(), record("query", "BookmarkQuery")), later));
    c.push_back(async_command("get_cleaned_tags", params(db()), later));
    c.push_back(async_command("get_collections", params(db()), later));
    c.push_back(async_command("get_counts", params(db()), later));
    c.push_back(async_command("get_domains", params(db()), later));
    c.push_back(async_command("get_link_check", params(db()), later));
    c.push_back(async_command("get_preview_counts", params(db()), later));
    c.push_back(async_command("get_starter_links", params(db()), later));
    c.push_back(async_command("get_tags", params(db()), later));
    c.push_back(async_command("import_html_bookmarks",
                              params(db(), text("htmlContent"), optional_boolean("toInbox")),
                              later));
    c.push_back(async_command(
        "move_collection",
        params(db(), integer("id"), optional_integer("parent"), optional_integer("before")),
        later));
    c.push_back(async_command("next_collection_id", params(db()), later));
    c.push_back(async_command("rebuild_search_index", params(db()), later));
    c.push_back(async_command("refresh_preview", params(db(), integer("id")), later));
    c.push_back(
        async_command("rename_collection", params(db(), integer("id"), text("name")), later));
    c.push_back(async_command("replace_addresses", params(db(), integer_list("ids")), later));
    c.push_back(async_command("restore_bookmark", params(db(), integer("id")), later));
    c.push_back(async_command("send_feedback",
                              params(record("feedback", "Feedback", &records::read_Feedback)),
                              &send_feedback));
    c.push_back(async_command(
        "set_collection_style",
        params(db(), integer("id"), optional_text("color"), optional_text("icon")), later));
    c.push_back(async_command("set_reading_progress",
                              params(db(), integer("id"), number("progress")), later));
    c.push_back(async_command("set_sort_language", params(db(), text("language")), later));
    c.push_back(async_command(
        "start_link_check", params(db(), optional_integer_list("ids"), boolean("resume")), later));
    c.push_back(async_command(
        "start_preview_refresh",
        params(db(), optional_enumeration("scope", "Scope"), optional_integer_list("ids")), later));
    c.push_back(async_command("suggest_collection", params(db(), integer("id")), later));
    c.push_back(async_command("trash_bookmark", params(db(), integer("id")), later));
    c.push_back(async_command("undo", params(db(), optional_integer("command")), later));
    c.push_back(async_command(
        "update_bookmark", params(db(), integer("id"), record("patch", "BookmarkPatch")), later));

    // Feeds.
    c.push_back(async_command("accept_feed_move", params(db(), feed_cache(), text("uid")), later));
    c.push_back(async_command("clear_feed_cache", params(db(), feed_cache()), later));
    c.push_back(async_command("export_opml", params(db()), later));
    c.push_back(async_command("get_feed_article", params(feed_cache(), integer("id")), later));
    c.push_back(async_command("import_opml", params(db(), text("content")), later));
    c.push_back(async_command("list_feed_items",
                              params(db(), feed_cache(), record("query", "FeedItemQuery")), later));
    c.push_back(async_command("list_feeds", params(db()), later));
    c.push_back(async_command(
        "mark_feed_read",
        params(db(), feed_cache(), optional_text("feedUid"), optional_text("upTo")), later));
    c.push_back(async_command("preview_feed", params(text("url")), later));
    c.push_back(async_command("preview_link", params(text("url")), later));
    c.push_back(async_command("refresh_feeds", params(optional_text("feedUid")), later));
    c.push_back(async_command("save_feed_item",
                              params(db(), feed_cache(), integer("id"),
                                     enumeration("place", "SavePlace"), boolean("favorite")),
                              later));
    c.push_back(async_command("set_feed_items_read",
                              params(db(), feed_cache(), integer_list("ids"), boolean("read")),
                              later));
    c.push_back(async_command("set_feeds_refresh_minutes", params(db(), u32("minutes")), later));
    c.push_back(async_command("subscribe_feed",
                              params(db(), text("url"), optional_text("title"),
                                     enumeration("destination", "FeedDestination")),
                              later));
    c.push_back(async_command("unsubscribe_feed", params(db(), text("uid")), later));
    c.push_back(async_command("update_feed",
                              params(db(), text("uid"), optional_text("title"),
                                     optional_enumeration("destination", "FeedDestination")),
                              later));

    // Shareable lists.
    c.push_back(
        async_command("build_bundle_list", params(db(), record("model", "BundleModel")), later));
    c.push_back(sync_command("cancel_list_download", params(u32("ticket")), later));
    c.push_back(async_command("download_list", params(text("url"), u32("ticket")), later));
    c.push_back(async_command(
        "import_list", params(db(), text("text"), record("options", "ListImportOptions")), later));
    c.push_back(async_command("preview_list", params(db(), text("text"), text("source")), later));
    c.push_back(async_command("read_list_file", params(text("path")), later));
    c.push_back(async_command(
        "save_list", params(last(), text("text"), text("id"), optional_text("name")), later));

    // Account.
    c.push_back(async_command("check_account_deletion", params(), later));
    c.push_back(async_command("delete_account", params(enumeration("when", "DeleteWhen")), later));
    c.push_back(async_command("get_account_deletion", params(optional_text("code")), later));
    c.push_back(async_command("keep_account", params(optional_text("code")), later));
    c.push_back(async_command("send_account_code", params(), later));
    c.push_back(async_command("send_sign_in_code", params(text("email")), later));
    c.push_back(async_command("verify_sign_in_code", params(text("email"), text("code")), later));
    c.push_back(async_command("sign_out", params(), later));

    // Sync.
    c.push_back(sync_command("answer_main_request", params(boolean("allow")), later));
    c.push_back(sync_command("approve_device", params(text("device")), later));
    c.push_back(async_command("copy_sync_report", params(), later));
    c.push_back(sync_command("disable_sync", params(), later));
    c.push_back(sync_command("dismiss_sync_notice", params(text("id")), later));
    c.push_back(async_command("enable_sync", params(optional_text("name")), later));
    c.push_back(async_command("get_sync_account", params(), later));
    c.push_back(sync_command("get_sync_status", params(), later));
    c.push_back(sync_command("join_sync_again", params(), later));
    c.push_back(sync_command("reject_device", params(text("device")), later));
    c.push_back(sync_command("remove_device", params(text("device")), later));
    c.push_back(sync_command("rename_device", params(text("device"), text("name")), later));
    c.push_back(sync_command("request_main", params(), later));
    c.push_back(async_command("reveal_sync_log", params(), later));
    c.push_back(async_command("send_start_over_code", params(), later));
    c.push_back(async_command("start_over", params(text("code")), later));
    c.push_back(sync_command("sync_now", params(), later));

    return c;
}

const std::vector<Command>& table() {
    // Never destroyed: tasks still running at exit keep references into it.
    static const std::vector<Command>* const commands = [] {
        auto* defined = new std::vector<Command>(define_commands());
        bool consistent = defined->size() == k_command_names.size();
        for (std::size_t i = 0; consistent && i < defined->size(); ++i)
            consistent = (*defined)[i].name == k_command_names[i];
        if (!consistent) {
            std::fputs("command table and command names differ\n", stderr);
            std::abort();
        }
        return defined;
    }();
    return *commands;
}

}  // namespace

std::span<const Command> command_table() {
    return table();
}

const Command* find_command(std::string_view name) {
    const auto index = command_index(name);
    if (!index)
        return nullptr;
    return &table()[*index];
}

}  // namespace nt::shell
