#include "shell/window_commands.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace nt::shell {

namespace {

// Events reach every page whether or not it subscribed; a subscription is the page's own
// bookkeeping, and the shell hands out the id it drops it by.
std::atomic<std::uint64_t> g_last_subscription{0};

Answer from(const std::expected<void, std::string>& done) {
    if (!done)
        return reject_with_text(done.error());
    return Answer::resolve("null");
}

Answer from(const std::expected<bool, std::string>& value) {
    if (!value)
        return reject_with_text(value.error());
    return Answer::resolve(*value ? "true" : "false");
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_json_string_value(out, text);
    return out;
}

Answer invalid_args(std::string_view name, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += name;
    text += "`: ";
    text += why;
    return reject_with_text(text);
}

}  // namespace

Answer refuse_shell_command(std::string_view name) {
    std::string text(name);
    text += " not allowed";
    return reject_with_text(text);
}

Answer answer_shell_command(std::string_view name, const nlohmann::json& args, Desktop* desktop,
                            std::string_view version) {
    const std::string_view command = name.substr(k_shell_command_prefix.size());
    if (command == "app|version")
        return Answer::resolve(json_string(version));
    if (command == "event|listen") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
            return invalid_args(name, "event", "expected a text");
        return Answer::resolve(std::to_string(++g_last_subscription));
    }
    if (command == "event|unlisten")
        return Answer::resolve("null");

    if (desktop == nullptr)
        return reject_with_text(Desktop::k_no_main_window);
    using Action = Desktop::WindowAction;
    if (command == "window|minimize")
        return from(desktop->window_action(Action::minimize));
    if (command == "window|toggle_maximize" || command == "window|internal_toggle_maximize")
        return from(desktop->window_action(Action::toggle_maximize));
    if (command == "window|close")
        return from(desktop->window_action(Action::close));
    if (command == "window|start_dragging")
        return from(desktop->window_action(Action::start_dragging));
    if (command == "window|is_maximized")
        return from(desktop->window_is_maximized());
    if (command == "window|is_visible")
        return from(desktop->window_is_visible());
    if (command == "window|set_theme") {
        const auto theme = args.is_object() && args.contains("theme") && args["theme"].is_string()
                               ? args["theme"].get<std::string>()
                               : std::string();
        if (theme != "light" && theme != "dark")
            return invalid_args(name, "theme", "expected \"light\" or \"dark\"");
        return from(desktop->window_set_theme(theme));
    }
    return refuse_shell_command(name);
}

}  // namespace nt::shell
