#pragma once

// The tray icon with its two-item menu, shown through the desktop's status-notifier host.
// GTK thread only, except host_present.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray_state.hpp"

namespace nt::gui {

inline constexpr std::string_view k_tray_id = "main";

struct TrayActions {
    std::function<void()> open;
    std::function<void()> quit;
};

class Tray {
  public:
    // Builds the icon and its menu ("open", then "quit") with these texts.
    static std::expected<std::unique_ptr<Tray>, std::string> build(TrayActions actions,
                                                                   const shell::TrayLabels& labels);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    void set_texts(const shell::TrayLabels& labels);

    // Whether a status-notifier host is on the session bus now, so that the icon is shown
    // somewhere and a hidden window can be brought back. Any thread.
    bool host_present() const { return host_present_->load(); }

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<std::atomic<bool>> host_present_;
};

}  // namespace nt::gui
