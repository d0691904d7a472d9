/*
 * Runs the desktop and tray commands through the dispatcher against an in-memory desktop, and
 * checks the parser that reads tray labels. A fixture test sets up the fake, sends a call whose
 * handle carries the registry, runtime and services, waits for the answer, then compares its JSON
 * and what the fake recorded. Tests that store labels register a TrayState before their first
 * call, since the setting and getting commands meet only through it. The parser tests need neither
 * fixture nor dispatcher.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/desktop.hpp"
#include "shell/dispatch_support.hpp"
#include "shell/managed_states.hpp"
#include "shell/tray_state.hpp"
#include "core/json_read.hpp"

namespace nt::shell {
namespace {

using testing::DispatchFixture;

// Stands in for the real window and tray. Its members have no lock, so a test changes them before
// it dispatches a call and reads them after the answer has come.
class FakeDesktop final : public Desktop {
  public:
    std::optional<bool> decorated;
    std::string tray_failure;  // non-empty: set_tray_texts fails with it
    // Holds accepted texts only; a call refused through tray_failure adds nothing.
    std::vector<TrayLabels> shown;
    std::vector<int> exits;
    bool tray_host = true;

    std::optional<bool> main_window_decorated() override { return decorated; }
    void show_and_focus_main_window() override {}
    // Records the code and returns, so the test process lives on after a quit command.
    bool request_exit(int code) override {
        exits.push_back(code);
        return true;
    }
    bool tray_host_present() override { return tray_host; }
    std::expected<void, std::string> set_tray_texts(const TrayLabels& labels) override {
        if (!tray_failure.empty())
            return std::unexpected(tray_failure);
        shown.push_back(labels);
        return {};
    }
};

class DesktopCommandTest : public DispatchFixture {
  protected:
    // Kept by its concrete type, so a test can still change the object that services already
    // holds.
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<AppServices> services = std::make_shared<AppServices>();

    void SetUp() override { services->set_desktop(desktop); }
    // The inherited answer_of(name, args) builds its handle without services; this one passes
    // them, which is how a command reaches the fake desktop.
    Answer answer_with_desktop(std::string name, std::string_view args = "{}") {
        return answer_of(Call{std::move(name), testing::args_from(args), answers.responder(),
                              AppHandle(states, runtime, services)});
    }
};

TEST(TrayLabelsTest, ReadByKeyOrPosition) {
    // An empty read means the text must be refused, and only then is error compared.
    struct Case {
        std::string_view json;
        std::optional<TrayLabels> read;
        std::string_view error;
    };
    const TrayLabels abc{"a", "b", "c"};
    // An unknown key in an object is ignored, but a fourth array element is refused. With several
    // fields absent the first one is named: {"quit":"b"} lacks open and tooltip and reports open.
    const Case cases[] = {
        {R"(["a","b","c"])", abc, ""},
        {R"({"open":"a","quit":"b","tooltip":"c"})", abc, ""},
        {R"({"tooltip":"c","open":"a","quit":"b","extra":1})", abc, ""},
        {R"(["","",""])", TrayLabels{}, ""},
        {R"(["a","b"])", std::nullopt,
         "invalid length 2, expected struct TrayLabels with 3 elements"},
        {R"(["a","b","c","d"])", std::nullopt,
         "invalid length 4, expected fewer elements in array"},
        {R"(["a",1,"c"])", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"({"open":"a","quit":"b"})", std::nullopt, "missing field `tooltip`"},
        {R"({"quit":"b"})", std::nullopt, "missing field `open`"},
        {R"({"open":null,"quit":"b","tooltip":"c"})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct TrayLabels"},
    };
    for (const auto& c : cases) {
        const auto r = read_tray_labels(nlohmann::json::parse(c.json));
        if (c.read) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message;
            EXPECT_EQ(*r, *c.read) << c.json;
        } else {
            // Must stop the test here, because error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message, c.error) << c.json;
        }
    }
}

TEST(TrayLabelsTest, AKeyGivenTwiceIsRefused) {
    // Starts from text, because a parsed nlohmann object keeps one value per key and the repeated
    // open would be gone before the reader saw it.
    const auto r = json::read_json_text(R"({"open":"a","open":"b","quit":"b","tooltip":"c"})",
                                        read_tray_labels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `open`");
}

TEST(TrayLabelsTest, DefaultsAreTheShippedTexts) {
    const TrayLabels d = default_tray_labels();
    EXPECT_EQ(d.open, "Open Noral Tac");
    EXPECT_EQ(d.quit, "Quit");
    EXPECT_EQ(d.tooltip, "Noral Tac \xE2\x80\x94 your link library");
    // Counts bytes, not characters: the dash takes three in UTF-8, so 10 + 3 + 18 = 31 for 29
    // characters.
    EXPECT_EQ(d.tooltip.size(), 31u);
}

TEST_F(DesktopCommandTest, DesktopRecordFollowsTheWindowFrame) {
    struct Case {
        std::optional<bool> decorated;
        const char* json;
    };
    // A native frame leaves the right-hand button list empty. A missing window gives the same
    // record as an undecorated one.
    const Case cases[] = {
        {false,
         R"({"native_frame":false,"linux":true,"left":[],"right":["minimize","maximize","close"],"tray":true,"appimage":false})"},
        {true,
         R"({"native_frame":true,"linux":true,"left":[],"right":[],"tray":true,"appimage":false})"},
        // No main window.
        {std::nullopt,
         R"({"native_frame":false,"linux":true,"left":[],"right":["minimize","maximize","close"],"tray":true,"appimage":false})"},
    };
    for (const Case& k : cases) {
        desktop->decorated = k.decorated;
        EXPECT_EQ(answer_with_desktop("get_desktop"), Answer::resolve(k.json));
    }
    // No tray host on the session: the page offers no hiding into the tray.
    desktop->decorated = false;
    desktop->tray_host = false;
    EXPECT_EQ(
        answer_with_desktop("get_desktop"),
        Answer::resolve(
            R"({"native_frame":false,"linux":true,"left":[],"right":["minimize","maximize","close"],"tray":false,"appimage":false})"));
    // Called directly, as the fake has no member that turns appimage on. The tray value comes from
    // the arguments here, so tray_host being false has no effect.
    EXPECT_EQ(
        desktop_record_json(false, true, true),
        R"({"native_frame":false,"linux":true,"left":[],"right":["minimize","maximize","close"],"tray":true,"appimage":true})");
}

TEST_F(DesktopCommandTest, TrayLabelsChangeOnlyOnceTheTrayShowsThem) {
    states->manage(std::make_shared<TrayState>());
    const std::string defaults =
        R"({"open":"Open Noral Tac","quit":"Quit","tooltip":"Noral Tac — your link library"})";
    EXPECT_EQ(answer_with_desktop("get_tray_labels"), Answer::resolve(defaults));

    // Object and array forms.
    EXPECT_EQ(answer_with_desktop("set_tray_labels",
                                  R"({"labels":{"open":"Öffnen","quit":"Beenden","tooltip":"T"}})"),
              Answer::resolve("null"));
    EXPECT_EQ(answer_with_desktop("get_tray_labels"),
              Answer::resolve(R"({"open":"Öffnen","quit":"Beenden","tooltip":"T"})"));
    EXPECT_EQ(answer_with_desktop("set_tray_labels", R"({"labels":["a","b","c"]})"),
              Answer::resolve("null"));
    // Guards the index below: two successful calls so far, two entries.
    ASSERT_EQ(desktop->shown.size(), 2u);
    EXPECT_EQ(desktop->shown[1], (TrayLabels{"a", "b", "c"}));

    // A tray that cannot take the texts leaves the stored labels as they were.
    desktop->tray_failure = "menu item gone";
    // The desktop's error text becomes the message of the rejection. The labels read back next are
    // still a, b, c from the last accepted call, not x, y, z.
    EXPECT_EQ(answer_with_desktop("set_tray_labels", R"({"labels":["x","y","z"]})"),
              Answer::reject(R"({"code":"internal","message":"menu item gone"})"));
    EXPECT_EQ(answer_with_desktop("get_tray_labels"),
              Answer::resolve(R"({"open":"a","quit":"b","tooltip":"c"})"));
}

TEST_F(DesktopCommandTest, TrayLabelsRefuseIncompleteRecords) {
    // Registered so that the refusal can only come from the arguments, not from an absent state.
    states->manage(std::make_shared<TrayState>());
    const Answer a =
        answer_with_desktop("set_tray_labels", R"({"labels":{"open":"a","quit":"b"}})");
    // A bad argument is rejected with a plain JSON string, unlike the tray failure above, which is
    // an object with code and message.
    EXPECT_EQ(testing::rejection_text(a),
              "invalid args `labels` for command `set_tray_labels`: missing field `tooltip`");
    // Shows that the arguments are read before the desktop is touched.
    EXPECT_TRUE(desktop->shown.empty());
}

TEST_F(DesktopCommandTest, QuitHandsExitCodeZeroToTheEventLoop) {
    EXPECT_EQ(answer_with_desktop("quit_app"), Answer::resolve("null"));
    // One element with the value 0, so a second exit request would fail this too.
    EXPECT_EQ(desktop->exits, std::vector<int>{0});
}

}  // namespace
}  // namespace nt::shell
