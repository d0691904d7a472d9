/*
 * Carries calls about the window and the tray over to the GTK thread. The window and tray pointers
 * have no lock: they are read inside functions that run on that thread, where they are also set.
 * Calls that need an answer wait for it through run_on_gtk, while showing the window and asking to
 * exit are queued and return at once. Choosing a file waits too, but for a later signal, so its
 * result travels through a promise of its own. The exit code is atomic because it is read and
 * written without changing threads.
 */
#include "gui/desktop_shell.hpp"

#include <cctype>
#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "gui/gtk_thread.hpp"
#include "gui/tray.hpp"
#include "gui/window.hpp"

namespace nt::gui {

// Null clears the pointer. Work already queued sees the pointer as it is when it runs, so clear it
// before the window is destroyed.
void DesktopShell::set_window(MainWindow* window) {
    window_ = window;
}

void DesktopShell::set_tray(Tray* tray) {
    tray_ = tray;
}

std::optional<bool> DesktopShell::main_window_decorated() {
    return run_on_gtk([this]() -> std::optional<bool> {
        // None means there is no window, which is different from a window without decoration
        // (false).
        if (window_ == nullptr)
            return std::nullopt;
        return window_->decorated();
    });
}

void DesktopShell::show_and_focus_main_window() {
    post_to_gtk([this] {
        if (window_ != nullptr)
            window_->show();
    });
}

bool DesktopShell::request_exit(int code) {
    // Stored before the quit is queued, so the code is in place when the loop ends. After
    // request_exit(3), exit_code() gives 3; a later call replaces it.
    exit_code_.store(code);
    post_to_gtk([] { gtk_main_quit(); });
    return true;
}

std::expected<void, std::string> DesktopShell::set_tray_texts(const shell::TrayLabels& labels) {
    // Capturing `labels` by reference is sound because run_on_gtk returns only after the function
    // has run.
    return run_on_gtk([&]() -> std::expected<void, std::string> {
        if (tray_ == nullptr)
            return std::unexpected(std::string("the tray is not built"));
        tray_->set_texts(labels);
        return {};
    });
}

bool DesktopShell::tray_host_present() {
    return run_on_gtk([this] { return tray_ != nullptr && tray_->host_present(); });
}

std::expected<void, std::string> DesktopShell::window_action(WindowAction action) {
    return run_on_gtk([&]() -> std::expected<void, std::string> {
        if (window_ == nullptr)
            return std::unexpected(std::string(k_no_main_window));
        switch (action) {
        case WindowAction::minimize:
            window_->minimize();
            break;
        case WindowAction::toggle_maximize:
            window_->toggle_maximize();
            break;
        case WindowAction::close:
            window_->request_close();
            break;
        case WindowAction::start_dragging:
            window_->start_dragging();
            break;
        }
        return {};
    });
}

std::expected<bool, std::string> DesktopShell::window_is_maximized() {
    return run_on_gtk([&]() -> std::expected<bool, std::string> {
        if (window_ == nullptr)
            return std::unexpected(std::string(k_no_main_window));
        return window_->maximized();
    });
}

std::expected<bool, std::string> DesktopShell::window_is_visible() {
    return run_on_gtk([&]() -> std::expected<bool, std::string> {
        if (window_ == nullptr)
            return std::unexpected(std::string(k_no_main_window));
        return window_->visible();
    });
}

std::expected<void, std::string> DesktopShell::window_set_theme(std::string_view theme) {
    // Only the exact text "dark" selects the dark frame; "light", "Dark" and an empty text all
    // give false.
    const bool dark = theme == "dark";
    return run_on_gtk([&]() -> std::expected<void, std::string> {
        if (window_ == nullptr)
            return std::unexpected(std::string(k_no_main_window));
        window_->set_dark_frame(dark);
        return {};
    });
}

// The window system's own hide has no animation to switch off first here.
std::expected<void, std::string> DesktopShell::hide_main_window() {
    return run_on_gtk([this]() -> std::expected<void, std::string> {
        // A missing window counts as success here, unlike in window_action: there is nothing to
        // hide.
        if (window_ != nullptr)
            window_->hide();
        return {};
    });
}

namespace {

using ChoiceResult = std::expected<shell::FileChoice, std::string>;

// "*.db" matches only lower-case names in GTK's own chooser; the upper-case spelling is
// offered beside it, as files copied from other systems often carry it.
void add_extension_patterns(GtkFileFilter* filter, const std::string& extension) {
    // Extensions come without the dot: "db" gives "*.db" and "*.DB", "Db" gives "*.Db" and "*.DB",
    // and "DB" gives one pattern.
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    std::string upper = extension;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != extension)
        gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
}

// The chooser hands over a reference to the file, and the path is an allocated copy; both are
// released here, the file before the path is tested so that neither return leaks it.
ChoiceResult chosen_path(GtkFileChooser* chooser) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (file == nullptr)
        return std::unexpected(std::string(shell::k_not_a_local_path));
    char* path = g_file_get_path(file);
    g_object_unref(file);
    if (path == nullptr)
        return std::unexpected(std::string(shell::k_not_a_local_path));
    std::filesystem::path result(path);
    g_free(path);
    return shell::FileChoice(std::move(result));
}

// Ends what choose_file began: it owns the promise and the dialog's last reference. Any response
// but accept, such as cancel, gives an empty FileChoice rather than an error.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* promise = static_cast<std::promise<ChoiceResult>*>(data);
    ChoiceResult result = response == GTK_RESPONSE_ACCEPT
                              ? chosen_path(GTK_FILE_CHOOSER(dialog))
                              : ChoiceResult(shell::FileChoice());
    promise->set_value(std::move(result));
    // The waiting future keeps the shared result alive, so the promise can go as soon as the value
    // is set.
    delete promise;
    // Destroying a native dialog does not drop the creator's reference, hence the separate unref.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
}

}  // namespace

// The native chooser (the desktop portal where there is one) is shown from the event loop
// without a nested loop; the caller, on the blocking pool, waits for the person's answer.
std::expected<shell::FileChoice, std::string> DesktopShell::choose_file(
    const shell::FileDialog& dialog) {
    // Waiting here on the GTK thread would block the very loop that has to deliver the response.
    if (on_gtk_thread())
        return std::unexpected(std::string("a file dialog cannot wait on the event loop"));
    // On the heap because the queued function returns once the dialog is shown, long before the
    // answer. A raw pointer also keeps that function copyable, as std::function requires.
    auto* promise = new std::promise<ChoiceResult>();
    // Taken before posting, since on_dialog_response deletes the promise.
    auto answered = promise->get_future();
    post_to_gtk([this, dialog, promise] {
        GtkWindow* parent =
            dialog.parent_main_window && window_ != nullptr ? window_->toplevel() : nullptr;
        const bool save = dialog.kind == shell::FileDialog::Kind::save;
        const GtkFileChooserAction action =
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : dialog.kind == shell::FileDialog::Kind::folder
                       ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                       : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            dialog.title ? dialog.title->c_str() : nullptr, parent, action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        // Modal only when there is a parent to block.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        for (const auto& wanted : dialog.filters) {
            // The new filter's reference is floating and the chooser takes it over, so it is not
            // released here.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, wanted.name.c_str());
            for (const auto& extension : wanted.extensions)
                add_extension_patterns(filter, extension);
            gtk_file_chooser_add_filter(chooser, filter);
        }
        if (dialog.starting_folder)
            gtk_file_chooser_set_current_folder(chooser, dialog.starting_folder->c_str());
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (dialog.proposed_name)
                gtk_file_chooser_set_current_name(chooser, dialog.proposed_name->c_str());
        }
        // Connected before the dialog is shown, so no response can be missed; from here the
        // handler owns the promise.
        g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), promise);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    return answered.get();
}

int DesktopShell::exit_code() const {
    return exit_code_.load();
}

}  // namespace nt::gui
