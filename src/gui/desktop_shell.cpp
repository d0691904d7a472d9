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
