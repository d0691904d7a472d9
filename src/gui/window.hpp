#pragma once

// The main window: a frameless toplevel holding the web view that shows the page, with
// the command bridge between the page and the command table. GTK thread only, except
// where a member says otherwise.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "gui/page_source.hpp"
#include "shell/app_handle.hpp"

// GTK's own name for its window type, so this header needs no toolkit include.
struct _GtkWindow;

namespace nt::gui {

inline constexpr std::string_view k_main_window_label = "main";
inline constexpr std::string_view k_main_window_title = "Noral Tac";
inline constexpr int k_main_window_width = 1200;
inline constexpr int k_main_window_height = 800;
inline constexpr int k_main_window_min_width = 800;
inline constexpr int k_main_window_min_height = 550;
// The command handler lives in a script world of its own, created in the top frame only,
// whose script relays the page's calls (see bridge_world_script in window.cpp).
inline constexpr std::string_view k_bridge_name = "noraltac";
inline constexpr std::string_view k_bridge_world = "noraltac-bridge";

struct MainWindowOptions {
    // The web view's own storage (the page's local storage, caches) goes below these.
    std::filesystem::path web_data_folder;
    std::filesystem::path web_cache_folder;
    // Whether a tray exists that the window can hide into; asked on every close.
    std::function<bool()> can_hide_to_tray;
    // Lets a WebDriver session (WebKitWebDriver) drive the view; test builds only.
    bool automation = false;
    // Ends the application; the Quit of the message shown when the page keeps failing.
    std::function<void()> quit;
};

// The page's web process ending on its own (a crash, the memory limit) reloads the page:
// everything lasting lives on this side. Ending again and again within the span asks the
// person instead, with Reload and Quit, so a page that cannot stay up never loops.
inline constexpr int k_web_process_ends_before_asking = 3;
inline constexpr int k_web_process_ends_span_seconds = 60;

class MainWindow {
  public:
    // Creates the window hidden and starts loading the start page.
    MainWindow(shell::AppHandle app, PageSource source, MainWindowOptions options);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();

    // Shows, restores and focuses the window.
    void show();
    void hide();
    bool decorated() const;
    // The toplevel, as the parent of dialogs.
    _GtkWindow* toplevel() const;

    // Runs window.__NORAL_EVENT__(event, payload) in the page. Any thread; dropped while
    // the view shows anything but the app's own page.
    void emit(std::string_view event, std::string_view payload_json);

    // The window bar's actions. GTK thread.
    void minimize();
    void toggle_maximize();
    // A close as the window system's close button asks it (hiding into the tray or not).
    void request_close();
    // Moves the window with the pointer once it moves with the button still held.
    void start_dragging();
    bool maximized() const;
    bool visible() const;
    void set_dark_frame(bool dark);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nt::gui
