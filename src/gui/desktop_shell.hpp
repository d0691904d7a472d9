#pragma once

// The desktop as the command bodies see it, over the GTK main window and the tray.

#include <atomic>
#include <memory>
#include <optional>

#include "shell/desktop.hpp"

namespace nt::gui {

class MainWindow;
class Tray;

class DesktopShell final : public shell::Desktop {
  public:
    // Both are owned by the caller and set and cleared on the GTK thread.
    void set_window(MainWindow* window);
    void set_tray(Tray* tray);

    std::optional<bool> main_window_decorated() override;
    void show_and_focus_main_window() override;
    bool request_exit(int code) override;
    std::expected<void, std::string> set_tray_texts(const shell::TrayLabels& labels) override;
    bool tray_host_present() override;
    std::expected<void, std::string> window_action(WindowAction action) override;
    std::expected<bool, std::string> window_is_maximized() override;
    std::expected<bool, std::string> window_is_visible() override;
    std::expected<void, std::string> window_set_theme(std::string_view theme) override;
    std::expected<void, std::string> hide_main_window() override;
    std::expected<shell::FileChoice, std::string> choose_file(
        const shell::FileDialog& dialog) override;

    // The exit code asked for with request_exit (0 until then).
    int exit_code() const;

  private:
    MainWindow* window_ = nullptr;
    Tray* tray_ = nullptr;
    std::atomic<int> exit_code_{0};
};

}  // namespace nt::gui
