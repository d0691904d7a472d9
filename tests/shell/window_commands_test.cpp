/*
 * Sends shell command names with JSON arguments to the command handler and checks both the answer
 * and what reached the desktop. A recording desktop stands in for the real window: it stores the
 * actions and themes it receives and answers the other calls with fixed values. Comparing these
 * records after a refusal shows whether a command was stopped before it touched the window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window_commands.hpp"

namespace nt::shell {
namespace {

// Each window action and theme is appended in call order, so back() is the effect of the latest
// command. The maximized flag is set by the tests; toggle_maximize is recorded but does not change
// it.
class RecordingDesktop final : public Desktop {
  public:
    std::vector<WindowAction> actions;
    std::vector<std::string> themes;
    bool maximized = false;

    std::optional<bool> main_window_decorated() override { return false; }
    void show_and_focus_main_window() override {}
    bool request_exit(int) override { return true; }
    std::expected<void, std::string> set_tray_texts(const TrayLabels&) override { return {}; }
    std::expected<void, std::string> window_action(WindowAction action) override {
        actions.push_back(action);
        return {};
    }
    std::expected<bool, std::string> window_is_maximized() override { return maximized; }
    std::expected<bool, std::string> window_is_visible() override { return true; }
    std::expected<void, std::string> window_set_theme(std::string_view theme) override {
        themes.emplace_back(theme);
        return {};
    }
};

// The desktop may be null, which stands for an application without a main window. The version
// passed here is the text that the version command must return, as a quoted JSON string.
Answer ask(std::string_view name, Desktop* desktop, std::string_view args = "{}") {
    return answer_shell_command(name, nlohmann::json::parse(args), desktop, "2.29.0");
}

TEST(ShellCommandTest, WindowBarActionsReachTheWindow) {
    RecordingDesktop desktop;
    using A = Desktop::WindowAction;
    const std::pair<const char*, A> cases[] = {
        {"plugin:window|minimize", A::minimize},
        {"plugin:window|toggle_maximize", A::toggle_maximize},
        // A double click on the bar's drag region maximises like the button.
        {"plugin:window|internal_toggle_maximize", A::toggle_maximize},
        {"plugin:window|close", A::close},
        {"plugin:window|start_dragging", A::start_dragging},
    };
    for (const auto& [name, action] : cases) {
        EXPECT_EQ(ask(name, &desktop), Answer::resolve("null")) << name;
        // An ASSERT is needed because back() on an empty vector is undefined.
        ASSERT_FALSE(desktop.actions.empty());
        EXPECT_EQ(desktop.actions.back(), action) << name;
    }
    desktop.maximized = true;
    EXPECT_EQ(ask("plugin:window|is_maximized", &desktop), Answer::resolve("true"));
    EXPECT_EQ(ask("plugin:window|is_visible", &desktop), Answer::resolve("true"));
    EXPECT_EQ(ask("plugin:app|version", &desktop), Answer::resolve("\"2.29.0\""));
}

TEST(ShellCommandTest, ThemeAndSubscriptionArgumentsAreChecked) {
    RecordingDesktop desktop;
    EXPECT_EQ(ask("plugin:window|set_theme", &desktop, R"({"theme":"dark"})"),
              Answer::resolve("null"));
    EXPECT_EQ(desktop.themes, std::vector<std::string>{"dark"});
    // An unknown theme and a missing one are both refused before the window is called, so the list
    // still holds only "dark".
    EXPECT_FALSE(ask("plugin:window|set_theme", &desktop, R"({"theme":"purple"})").resolved);
    EXPECT_FALSE(ask("plugin:window|set_theme", &desktop).resolved);
    EXPECT_EQ(desktop.themes.size(), 1u);

    const Answer first = ask("plugin:event|listen", &desktop, R"({"event":"library-status"})");
    const Answer second = ask("plugin:event|listen", &desktop, R"({"event":"library-status"})");
    ASSERT_TRUE(first.resolved && second.resolved);
    // Two subscriptions to the same event get different answers, so they can be told apart later.
    EXPECT_NE(first.json, second.json);
    EXPECT_FALSE(ask("plugin:event|listen", &desktop).resolved);
}

TEST(ShellCommandTest, NoWindowAndUnknownCommandsAreRefused) {
    EXPECT_EQ(ask("plugin:window|minimize", nullptr),
              reject_with_text("there is no main window"));
    RecordingDesktop desktop;
    // The refusal repeats the full command name, and the empty action list below shows that
    // nothing was forwarded.
    EXPECT_EQ(ask("plugin:window|set_size", &desktop),
              reject_with_text("plugin:window|set_size not allowed"));
    EXPECT_TRUE(desktop.actions.empty());
    // Recognising a shell command goes by its name and needs neither a desktop nor arguments.
    EXPECT_TRUE(is_shell_command("plugin:event|emit"));
    EXPECT_FALSE(is_shell_command("get_desktop"));
}

}  // namespace
}  // namespace nt::shell
