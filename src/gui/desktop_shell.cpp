#include "gui/desktop_shell.hpp"

#include <gtk/gtk.h>

#include "gui/gtk_thread.hpp"
#include "gui/tray.hpp"
#include "gui/window.hpp"

namespace nt::gui {

void DesktopShell::set_window(MainWindow* window) {
    window_ = window;
}

void DesktopShell::set_tray(Tray* tray) {
    tray_ = tray;
}

std::optional<bool> DesktopShell::main_window_decorated() {
    return run_on_gtk([this]() -> std::optional<bool> {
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
    exit_code_.store(code);
    post_to_gtk([] { gtk_main_quit(); });
    return true;
}

std::expected<void, std::string> DesktopShell::set_tray_texts(const shell::TrayLabels& labels) {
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
        if (window_ != nullptr)
            window_->hide();
        return {};
    });
}

int DesktopShell::exit_code() const {
    return exit_code_.load();
}

}  // namespace nt::gui
