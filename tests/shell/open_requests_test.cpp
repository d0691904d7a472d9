/*
 * Checks how a launch's arguments become at most one request, for a list file or an import link,
 * and how the page gets it. parse_open_request judges a single argument; the launch functions go
 * through the arguments in order and put the first request found into PendingOpens, a single slot
 * that take() empties. A second launch also emits an event and may show the window, while start-up
 * just stores. Real files and symlinks back these tests, because acceptance depends on what is on
 * disk, and the last test reaches the same slot through commands.
 */
#include "shell/open_requests.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/dispatch_support.hpp"
#include "shell/managed_states.hpp"
#include "shell/state_registry.hpp"

namespace nt::shell {
namespace {

namespace fs = std::filesystem;

// A folder of list files and look-alikes, removed afterwards.
class ListFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests apart when several run at once.
        root = fs::temp_directory_path() /
               ("nt-open-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that ended early may have left a folder of this name
        // behind.
        fs::remove_all(root);
        fs::create_directories(root / "sub");
        // A folder with a list file's extension, to show that the name alone is not enough.
        fs::create_directories(root / "folder.ntac");
        for (const char* name : {"list.ntac", "UPPER.NTAC", "with space.NTAC", "other.txt",
                                 "-dash.ntac", ".ntac", "sub/inner.ntac", "quote\".ntac"})
            std::ofstream(root / name) << "{}";
        // The three links mix names and targets: a list name on a text file, a list name on a
        // list, and a text name on a list. Only the second is right on both sides.
        fs::create_symlink(root / "other.txt", root / "disguised.ntac");
        fs::create_symlink(root / "list.ntac", root / "alias.ntac");
        fs::create_symlink(root / "list.ntac", root / "alias.txt");
    }
    void TearDown() override { fs::remove_all(root); }

    std::string at(const std::string& name) const { return (root / name).string(); }
    // The expected request holds the full path under root, whichever spelling the argument used.
    OpenRequest file(const std::string& name) const { return ListFileRequest{at(name)}; }

    fs::path root;
};

// At most one of the two expectations is set in a row. With both empty, the argument must be
// refused.
struct ParseCase {
    std::string argument;
    std::optional<std::string> want_url;   // a link request
    std::optional<std::string> want_file;  // a list file, by its name under root
};

using OpenRequestParsing = ListFiles;

TEST_F(OpenRequestParsing, AcceptsOnlyImportLinksToHttpsAddresses) {
    const std::string enc = "https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc";
    const ParseCase cases[] = {
        {"noraltac://import?url=" + enc, "https://example.com/a?b=c", {}},
        // Scheme and host in capitals, a "/" path and further parameters.
        {"NORALTAC://IMPORT/?x=1&url=" + enc + "&y", "https://example.com/a?b=c", {}},
        {"  noraltac://import?url=https://Example.COM  \t", "https://example.com/", {}},
        // '+' is a space in the query, and the address is trimmed.
        {"noraltac://import?url=+https%3A%2F%2Fexample.com%2F+", "https://example.com/", {}},
        {"noraltac://import?url=https%3A%2F%2Fexample.com%3A8443%2F",
         "https://example.com:8443/",
         {}},
        {"noraltac://import:?url=" + enc, "https://example.com/a?b=c", {}},
        {"noraltac://import?url=http%3A%2F%2Fexample.com%2F", {}, {}},
        {"noraltac://import?url=javascript%3Aalert(1)", {}, {}},
        {"noraltac://import?url=https%3A%2F%2Fu%3Ap%40example.com%2F", {}, {}},
        {"noraltac://import?url=https%3A%2F%2Fu%40example.com%2F", {}, {}},
        {"noraltac://import?url=not%20a%20url", {}, {}},
        {"noraltac://import?url=" + enc + "&url=" + enc, {}, {}},
        {"noraltac://import?link=" + enc, {}, {}},
        {"noraltac://import", {}, {}},
        {"noraltac://export?url=" + enc, {}, {}},
        {"noraltac://import/add?url=" + enc, {}, {}},
        {"noraltac://import?url=" + enc + "#", {}, {}},
        {"noraltac://import?url=" + enc + "#top", {}, {}},
        {"noraltac://me@import?url=" + enc, {}, {}},
        {"noraltac://me:pw@import?url=" + enc, {}, {}},
        {"noraltac://import:8080?url=" + enc, {}, {}},
        {"noraltac:import?url=" + enc, {}, {}},
        {"noraltac:", {}, {}},
        // Another scheme that only begins like ours is neither a link nor a path.
        {"noraltacx://import?url=" + enc, {}, {}},
        {"https://example.com/list.ntac", {}, {}},
        {"-noraltac://import?url=" + enc, {}, {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_open_request(c.argument, root);
        if (c.want_url)
            EXPECT_EQ(got, OpenRequest(LinkRequest{*c.want_url})) << c.argument;
        else
            EXPECT_EQ(got, std::nullopt) << c.argument;
    }
}

TEST_F(OpenRequestParsing, AcceptsExistingListFilesByPathOrFileUrl) {
    const std::string r = root.string();
    // Escapes in a file URL are decoded, yet an escaped slash, backslash or NUL is refused.
    // "sub%2Finner.ntac" would decode to a file that exists, so the refusal comes from the escape
    // and not from a missing file. Likewise "-dash.ntac" exists but is taken for an option because
    // of its dash. The host may be absent or localhost, and ".ntac" has no name before its
    // extension.
    const ParseCase cases[] = {
        {at("list.ntac"), {}, "list.ntac"},
        {"list.ntac", {}, "list.ntac"},
        {"./sub/../list.ntac", {}, "list.ntac"},
        {"sub/inner.ntac", {}, "sub/inner.ntac"},
        {"UPPER.NTAC", {}, "UPPER.NTAC"},
        {"  list.ntac\n", {}, "list.ntac"},
        // A link named like a list file counts by what it points at.
        {"alias.ntac", {}, "list.ntac"},
        {"disguised.ntac", {}, {}},
        {"alias.txt", {}, {}},
        {"other.txt", {}, {}},
        {"folder.ntac", {}, {}},
        {"missing.ntac", {}, {}},
        {".ntac", {}, {}},
        {"list.ntac/", {}, {}},
        {"-dash.ntac", {}, {}},
        {"--autostart", {}, {}},
        {"--activation-token=list.ntac", {}, {}},
        {"file://" + r + "/with%20space.NTAC", {}, "with space.NTAC"},
        {"FILE://localhost" + r + "/list.ntac", {}, "list.ntac"},
        {"file:" + r + "/list.ntac", {}, "list.ntac"},
        {"file://" + r + "/quote%22.ntac", {}, "quote\".ntac"},
        {"file://" + r + "/sub%2Finner.ntac", {}, {}},
        {"file://" + r + "/sub%2finner.ntac", {}, {}},
        {"file://" + r + "/sub%5Cinner.ntac", {}, {}},
        {"file://" + r + "/list.ntac%00.txt", {}, {}},
        {"file://server" + r + "/list.ntac", {}, {}},
        {"file://" + r + "/other.txt", {}, {}},
        {"file:", {}, {}},
        {"", {}, {}},
        {" \t ", {}, {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_open_request(c.argument, root);
        if (c.want_file)
            EXPECT_EQ(got, file(*c.want_file)) << c.argument;
        else
            EXPECT_EQ(got, std::nullopt) << c.argument;
    }
}

TEST_F(OpenRequestParsing, RelativePathsNeedAKnownWorkingFolder) {
    EXPECT_EQ(parse_open_request("list.ntac", root), file("list.ntac"));
    // The folder is the caller's to supply: the same kind of bare name now resolves below sub.
    EXPECT_EQ(parse_open_request("inner.ntac", root / "sub"), file("sub/inner.ntac"));
    // This process's own working folder holds the file, but an unknown or relative working
    // folder of the launch must not fall back to it.
    const auto before = fs::current_path();
    // The working folder belongs to the whole process, so it is put back at the end of the test,
    // before TearDown removes root.
    fs::current_path(root);
    EXPECT_EQ(parse_open_request("list.ntac", ""), std::nullopt);
    EXPECT_EQ(parse_open_request("list.ntac", "."), std::nullopt);
    // An absolute path needs no working folder, so an unknown one does not matter here.
    EXPECT_EQ(parse_open_request(at("list.ntac"), ""), file("list.ntac"));
    fs::current_path(before);
}

TEST_F(OpenRequestParsing, ArgumentsAreLimitedTo4096BytesAfterTrimming) {
    const std::string head = "noraltac://import?url=https%3A%2F%2Fexample.com%2F";
    // Plain letters need no escaping, so the padding brings the argument to exactly 4096 bytes and
    // comes through decoding unchanged. The four spaces added below make 4100, which still parses
    // because trimming comes first; one more letter does not.
    const std::string fits = head + std::string(4096 - head.size(), 'a');
    const auto got = parse_open_request("  " + fits + "  ", root);
    EXPECT_EQ(got, OpenRequest(
                       LinkRequest{"https://example.com/" + std::string(4096 - head.size(), 'a')}));
    EXPECT_EQ(parse_open_request(fits + "a", root), std::nullopt);
}

TEST(OpenRequestJson, WritesKindThenValue) {
    // The kind decides whether the second member is called path or url. Quotes in a file name have
    // to be escaped, or the page would receive broken JSON.
    EXPECT_EQ(open_request_to_json(ListFileRequest{"/a/\"b\".ntac"}),
              R"({"kind":"ntac-path","path":"/a/\"b\".ntac"})");
    EXPECT_EQ(open_request_to_json(LinkRequest{"https://example.com/"}),
              R"({"kind":"ntac-url","url":"https://example.com/"})");
}

// ---- Launches --------------------------------------------------------------------------

class LaunchTest : public ListFiles {
  protected:
    void SetUp() override {
        // This override replaces the one in ListFiles, so the base version must be called or root
        // and its files would not exist.
        ListFiles::SetUp();
        // The registry and the fixture share one PendingOpens, so a test can look at what the
        // launch code stored.
        states.manage(pending);
        // Name and payload are recorded as one string, so an event without data appears as
        // "open-request null". The request itself is not in the event; it has to be taken from the
        // slot.
        hooks.emit = [this](std::string_view event, std::string_view payload) {
            events.push_back(std::string(event) + " " + std::string(payload));
        };
        hooks.show_main_window = [this] { ++shown; };
    }

    void launch(std::vector<std::string> args, const fs::path& cwd) {
        handle_second_instance_launch(states, args, cwd, hooks);
    }

    StateRegistry states;
    std::shared_ptr<PendingOpens> pending = std::make_shared<PendingOpens>();
    LaunchHooks hooks;
    std::vector<std::string> events;
    int shown = 0;
};

TEST_F(LaunchTest, ShowsTheWindowAndHandsTheRequestToThePage) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> stored;  // name under root
        bool emitted;
        bool shows;
    };
    // "--autostart" keeps the window hidden but does not stop a request from being stored. In the
    // last row "other.txt" and "-x" are passed over, and "UPPER.NTAC" wins because it comes before
    // "list.ntac". A launch that brings nothing to open still shows the window.
    const Case cases[] = {
        {{}, {}, false, true},
        {{"list.ntac"}, "list.ntac", true, true},
        {{"--autostart"}, {}, false, false},
        {{"list.ntac", "--autostart"}, "list.ntac", true, false},
        {{"--activation-token=abc", "missing.ntac"}, {}, false, true},
        {{"other.txt", "-x", "UPPER.NTAC", "list.ntac"}, "UPPER.NTAC", true, true},
    };
    for (const auto& c : cases) {
        events.clear();
        shown = 0;
        launch(c.args, root);
        // Taking also empties the slot for the next row. A request left in it would hold back the
        // next one and keep the window from being shown.
        const auto taken = pending->take();
        if (c.stored)
            EXPECT_EQ(taken, file(*c.stored)) << ::testing::PrintToString(c.args);
        else
            EXPECT_EQ(taken, std::nullopt) << ::testing::PrintToString(c.args);
        EXPECT_EQ(events, c.emitted ? std::vector<std::string>{"open-request null"}
                                    : std::vector<std::string>{})
            << ::testing::PrintToString(c.args);
        EXPECT_EQ(shown, c.shows ? 1 : 0) << ::testing::PrintToString(c.args);
    }
}

TEST_F(LaunchTest, RelativeNamesFollowTheLaunchsWorkingFolder) {
    // Now both folders hold a list.ntac, so resolving against the wrong one would yield a valid
    // request for a different file instead of an obvious refusal.
    std::ofstream(root / "sub" / "list.ntac") << "{}";
    const auto before = fs::current_path();
    fs::current_path(root);
    launch({"list.ntac"}, root / "sub");
    fs::current_path(before);
    EXPECT_EQ(pending->take(), file("sub/list.ntac"));
}

TEST_F(LaunchTest, AWaitingRequestHoldsLaterOnesAndTheWindowBack) {
    const std::string link = "noraltac://import?url=https%3A%2F%2Fa.example%2F";
    // The first link fills the slot. The second, in the same launch, leaves no trace: a single
    // take below returns a.example and the next finds nothing.
    launch({link, "noraltac://import?url=https%3A%2F%2Fb.example%2F"}, root);
    EXPECT_EQ(shown, 1);
    launch({"list.ntac"}, root);
    EXPECT_EQ(shown, 1);           // dropped: the window stays where it is
    EXPECT_EQ(events.size(), 2u);  // the page still hears of it
    EXPECT_EQ(pending->take(), OpenRequest(LinkRequest{"https://a.example/"}));
    EXPECT_EQ(pending->take(), std::nullopt);

    // While the page shows a request, a new one is kept but the window is left alone.
    pending->set_list_open(true);
    launch({"list.ntac"}, root);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(pending->take(), file("list.ntac"));
    pending->set_list_open(false);
    // With the slot empty and the list closed again, nothing holds the window back, and the count
    // goes from 1 to 2.
    launch({}, root);
    EXPECT_EQ(shown, 2);
}

TEST_F(LaunchTest, WithoutPendingOpensARequestIsDroppedSilently) {
    StateRegistry empty;
    // False reports that the request could not be kept. No event goes out either, as the page
    // would find nothing to take.
    EXPECT_FALSE(emit_open_request(empty, file("list.ntac"), hooks.emit));
    EXPECT_TRUE(events.empty());
    handle_second_instance_launch(empty, std::vector<std::string>{"list.ntac"}, root, hooks);
    EXPECT_EQ(shown, 0);
}

TEST_F(LaunchTest, StartUpStoresTheFirstRequestOfItsOwnArguments) {
    // The result tells whether a request was stored. An option alone stores nothing.
    EXPECT_FALSE(take_startup_open_request(states, std::vector<std::string>{"--autostart"}, root));
    EXPECT_TRUE(take_startup_open_request(
        states, std::vector<std::string>{"--autostart", "missing.ntac", "list.ntac", "UPPER.NTAC"},
        root));
    EXPECT_EQ(pending->take(), file("list.ntac"));
    // Start-up sends no event; the request simply waits in the slot until it is taken.
    EXPECT_TRUE(events.empty());
}

// Without a fixture: the dying child would leave the fixture's folder behind.
TEST(StartUpOpenRequest, WithoutPendingOpensStopsTheProcess) {
    // In this style the child runs the test program afresh instead of continuing from a bare fork,
    // which is the dependable way when the process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StateRegistry empty;
    // A later launch without PendingOpens is dropped quietly, but at start-up the same gap ends
    // the process, even with no arguments. The pattern is a regular expression, so its parentheses
    // are escaped to match as written.
    EXPECT_DEATH(take_startup_open_request(empty, std::vector<std::string>{}, "/"),
                 "state\\(\\) called before manage\\(\\)");
}

// ---- Commands --------------------------------------------------------------------------

class OpenRequestCommands : public testing::DispatchFixture {};

TEST_F(OpenRequestCommands, TakeEmptiesTheSlotAndSetListOpenFlipsTheFlag) {
    auto pending = std::make_shared<PendingOpens>();
    states->manage(pending);
    // An empty slot is answered with null and not with an error, so the page may ask at any time.
    EXPECT_EQ(answer_of("take_pending_opens"), Answer::resolve("null"));
    pending->store(LinkRequest{"https://example.com/"});
    EXPECT_EQ(answer_of("take_pending_opens"),
              Answer::resolve(R"({"kind":"ntac-url","url":"https://example.com/"})"));
    // Each request is delivered once: asking again right after gives null.
    EXPECT_EQ(answer_of("take_pending_opens"), Answer::resolve("null"));

    // The command itself answers null either way, so its effect is read from the flag, the same
    // one that keeps the window back in the launch tests.
    EXPECT_EQ(answer_of("set_list_open", R"({"open":true})"), Answer::resolve("null"));
    EXPECT_TRUE(pending->list_open());
    EXPECT_EQ(answer_of("set_list_open", R"({"open":false})"), Answer::resolve("null"));
    EXPECT_FALSE(pending->list_open());
}

}  // namespace
}  // namespace nt::shell
