// The commands of start-up and the desktop shell: updates, the tray, open requests, the
// library's status and its retry, feedback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_channel.hpp"
#include "core/error.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "core/runtime_asio.hpp"
#include "platform/desktop_files.hpp"
#include "platform/system_facts.hpp"
#include "shell/desktop.hpp"
#include "shell/feedback.hpp"
#include "shell/library_thread.hpp"
#include "shell/managed_states.hpp"
#include "shell/open_requests.hpp"
#include "store/library_state.hpp"
#include "updates/update_status.hpp"

namespace nt::commands {

namespace {

using namespace nt::shell;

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
    return std::unexpected(internal_error(shell::detail::state_not_managed_text("updates", command)));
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

// The report tells the capture channel as get_capture_status does: its state, its problem
// and each browser that has been in touch, with the extension's version.
boost::asio::awaitable<CommandResult<std::string>> feedback_report(
    AppHandle app, std::shared_ptr<ChannelState> channel, std::string language) {
    const std::string version(feedback_app_version());
    // Named, not a temporary: GCC 12 loses temporaries of a co_await expression.
    auto build = [version, language, channel] {
        const auto status =
            capture::build_capture_status(*channel, std::chrono::system_clock::now());
        return build_this_feedback_report(version, language, capture_report_of(status));
    };
    co_return co_await run_blocking_job(app, std::move(build));
}

boost::asio::awaitable<CommandResult<void>> send_feedback(AppHandle app,
                                                          records::Feedback feedback) {
    auto record = validate_feedback_request(feedback, feedback_app_version(),
                                            platform::describe_this_system());
    if (!record)
        co_return std::unexpected(std::move(record.error()));
    FeedbackService service = build_feedback_service();
    if (const auto chosen = app.states().get<FeedbackServiceChoice>()) {
        service.address = chosen->address;
        service.ca_file = chosen->ca_file;
    }
    auto post = [record = std::move(*record), service = std::move(service)] {
        return post_feedback(service, record);
    };
    co_return co_await run_blocking_job(app, std::move(post));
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

}  // namespace

void add_desktop_shell_commands(CommandRows& rows) {
    using namespace shell::arg;

    // Start-up, desktop shell, updates, open requests.
    rows.add(sync_command("cancel_update", params(), &cancel_update));
    rows.add(async_command("check_for_updates", params(), &check_for_updates));
    rows.add(async_command("get_desktop", params(), &get_desktop));
    rows.add(async_command("get_tray_labels", params(state<TrayState>("tray")), &get_tray_labels));
    rows.add(sync_command("get_update_status", params(), &get_update_status));
    rows.add(sync_command("install_update", params(), &install_update));
    rows.add(sync_command("next_list_ticket", params(), &next_list_ticket));
    rows.add(sync_command("quit_app", params(), &quit_app));
    rows.add(sync_command("retry_library", params(library()), &retry_library));
    rows.add(sync_command("set_list_open",
                          params(state<PendingOpens>("pending"), boolean("open")), &set_list_open));
    rows.add(async_command(
        "set_tray_labels",
        params(state<TrayState>("tray"), record("labels", "TrayLabels", &read_tray_labels)),
        &set_tray_labels));
    rows.add(sync_command("share_intake_ready", params(), &share_intake_ready));
    rows.add(sync_command("take_pending_opens", params(state<PendingOpens>("pending")),
                          &take_pending_opens));

    // Library store.
    rows.add(sync_command("get_library_status", params(library()), &get_library_status));

    // Feedback.
    rows.add(async_command("feedback_report",
                           params(state<ChannelState>("channel"), text("language")),
                           &feedback_report));
    rows.add(async_command("send_feedback",
                           params(record("feedback", "Feedback", &records::read_Feedback)),
                           &send_feedback));
}

}  // namespace nt::commands
