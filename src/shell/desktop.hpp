#pragma once

// The window and tray as the command bodies see them, without the toolkit: the desktop
// host implements this on its event-loop thread; a host without a window has none.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_state.hpp"

namespace nt::shell {

// A file dialog as a command asks for it; the host decides how it looks.
struct FileFilter {
    std::string name;
    // Without the dot: "db", "json".
    std::vector<std::string> extensions;
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileDialog {
    // folder: the person picks a folder, not a file.
    enum class Kind { open, save, folder };
    Kind kind = Kind::open;
    // The dialog's title; none: the system's own.
    std::optional<std::string> title;
    // None: every file may be chosen.
    std::vector<FileFilter> filters;
    // None: the system's choice.
    std::optional<std::filesystem::path> starting_folder;
    // The name a save dialog offers.
    std::optional<std::string> proposed_name;
    // Modal to the main window, when there is one.
    bool parent_main_window = true;
};

// What the person chose: none when the dialog was dismissed.
using FileChoice = std::optional<std::filesystem::path>;

inline constexpr std::string_view k_not_a_local_path = "URL is not a valid path";
inline constexpr std::string_view k_no_file_dialogs = "this host shows no file dialogs";

class Desktop {
  public:
    virtual ~Desktop() = default;

    // Whether the main window is drawn with the system's own frame; none when there is no
    // main window. Callable from any thread.
    virtual std::optional<bool> main_window_decorated() = 0;
    // Brings the main window to the front, when there is one. Best effort, any thread.
    virtual void show_and_focus_main_window() = 0;
    // Hands an exit request with this code to the event loop; false when it cannot take
    // it. Any thread.
    virtual bool request_exit(int code) = 0;
    // Sets the tray's "open" and "quit" item texts and its tooltip; the failure's text
    // otherwise. Any thread; waits for the event loop.
    virtual std::expected<void, std::string> set_tray_texts(const TrayLabels& labels) = 0;

    // Whether a tray host is there to show the tray icon (and bring a hidden window back).
    // Any thread.
    virtual bool tray_host_present() { return false; }

    // The main window as the page's own window bar drives it. Any thread; each waits for
    // the event loop. A host without a main window refuses them all.
    enum class WindowAction { minimize, toggle_maximize, close, start_dragging };
    virtual std::expected<void, std::string> window_action(WindowAction) {
        return std::unexpected(std::string(k_no_main_window));
    }
    virtual std::expected<bool, std::string> window_is_maximized() {
        return std::unexpected(std::string(k_no_main_window));
    }
    virtual std::expected<bool, std::string> window_is_visible() {
        return std::unexpected(std::string(k_no_main_window));
    }
    // "light" or "dark": the look of a native frame, when the window has one.
    virtual std::expected<void, std::string> window_set_theme(std::string_view) {
        return std::unexpected(std::string(k_no_main_window));
    }

    static constexpr std::string_view k_no_main_window = "there is no main window";

    // Hides the main window, leaving the application running in the tray. A host without
    // a main window has nothing to hide. Any thread.
    virtual std::expected<void, std::string> hide_main_window() { return {}; }

    // The opener. Every host, with a window or without, opens through the desktop's own
    // handlers, so these are not meant to be replaced but by a host that must not reach
    // the desktop at all. Each answers the system's error text on failure. Any thread.

    // A web link (already checked) in the default browser.
    virtual std::expected<void, std::string> open_link(std::string_view url) {
        return open_uri_with_default_handler(url);
    }
    // A folder in the file manager.
    virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
        return open_path_with_default_handler(folder);
    }
    // The file manager showing the file selected in its folder; where no file manager
    // offers that, the folder is opened instead.
    virtual std::expected<void, std::string> show_file_selected(const std::filesystem::path& file) {
        return show_path_in_file_manager(file);
    }

    // Shows the dialog and waits for the person. The failure's text when no dialog could be
    // shown, or when the choice is not a local file (k_not_a_local_path). Any thread but the
    // event loop's; the caller waits, so it belongs on the blocking pool.
    virtual std::expected<FileChoice, std::string> choose_file(const FileDialog&) {
        return std::unexpected(std::string(k_no_file_dialogs));
    }

  protected:
    static std::expected<void, std::string> open_uri_with_default_handler(std::string_view uri);
    static std::expected<void, std::string> open_path_with_default_handler(
        const std::filesystem::path& path);
    static std::expected<void, std::string> show_path_in_file_manager(
        const std::filesystem::path& file);
};

// The event the page hears when the main window changed its size or state.
inline constexpr std::string_view k_window_resized_event = "window-resized";

// The answer of get_desktop: how the front end draws its own window bar.
// native_frame is false when the main window is missing.
std::string desktop_record_json(std::optional<bool> main_window_decorated, bool tray,
                                bool appimage);

// Whether this process runs from an AppImage (the AppImage runtime sets APPIMAGE).
bool running_as_appimage();

}  // namespace nt::shell
