/*
 * Pins the exact text of the platform record and its script, the update channel chosen from
 * APPIMAGE, and the shell commands a window may call. The text checks pass the update choice as a
 * bool, so they do not depend on the environment; the form without an argument does. That variable
 * belongs to the whole process, so the test that changes it puts the old value back.
 */
#include "app/platform_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_config.hpp"

namespace nt::app {
namespace {

// Key order and the absence of spaces are part of the expected text. The value is inserted without
// escaping, so pass plain words only.
std::string record_json(std::string_view updates) {
    return R"({"platform":"desktop","capabilities":{"file_manager":true,"tray":true,)"
           R"("autostart":true,"updates":")" +
           std::string(updates) +
           R"(","browser_capture":true,"mcp":true,"quit":true,"folder_picker":true,)"
           R"("share_intake":false,"haptics":false,"icon_service":true}})";
}

TEST(PlatformRecord, JsonAndScriptAreExact) {
    EXPECT_EQ(serialize_AppInfo(desktop_app_info(true)), record_json("self"));
    EXPECT_EQ(serialize_AppInfo(desktop_app_info(false)), record_json("none"));
    // defineProperty leaves the property read-only unless told otherwise; with configurable false,
    // a page script can neither reassign nor redefine it.
    EXPECT_EQ(platform_record_script(desktop_app_info(true)),
              "Object.defineProperty(window, '__NORAL__', { value: Object.freeze(" +
                  record_json("self") + "), configurable: false });");
}

TEST(PlatformRecord, UpdatesItselfOnlyWhenRunningAsAnAppImage) {
    const char* saved = std::getenv("APPIMAGE");
    // Copied because the pointer from getenv may stop being valid once setenv or unsetenv runs.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* appimage;  // nullptr: unset
        UpdateChannel updates;
    } cases[] = {
        {nullptr, UpdateChannel::none},
        {"", UpdateChannel::none},
        {"/home/u/Noral_Tac.AppImage", UpdateChannel::self},
    };
    // An empty APPIMAGE counts the same as an unset one.
    for (const auto& c : cases) {
        if (c.appimage) {
            setenv("APPIMAGE", c.appimage, 1);
        } else {
            unsetenv("APPIMAGE");
        }
        // EXPECT and not ASSERT, so that a failure still reaches the code below that restores the
        // variable.
        EXPECT_EQ(desktop_app_info().capabilities.updates, c.updates)
            << (c.appimage ? c.appimage : "(unset)");
    }
    if (previous) {
        setenv("APPIMAGE", previous->c_str(), 1);
    } else {
        unsetenv("APPIMAGE");
    }
}

TEST(ShellGrants, OnlyTheListedCommandsInTheMainWindowOfTheAppOrigin) {
    const struct {
        std::string_view command;
        std::string_view window;
        bool app_origin;
        bool allowed;
    } cases[] = {
        {"plugin:app|version", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:event|emit", "main", true, false},
        {"plugin:dialog|open", "main", true, false},
        {"plugin:opener|open_url", "main", true, false},
        {"plugin:updater|check", "main", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:app|version", "second", true, false},
        {"plugin:app|version", "main", false, false},
        {"plugin:window|close", "", true, false},
    };
    // Command, window and origin must all fit. "plugin:app|version" is allowed once, then refused
    // with only the window changed and again with only the origin changed, so each condition is
    // tested alone.
    for (const auto& c : cases) {
        EXPECT_EQ(shell_command_allowed(c.command, c.window, c.app_origin), c.allowed)
            << c.command << " in " << c.window << (c.app_origin ? "" : " from elsewhere");
    }
}

}  // namespace
}  // namespace nt::app
