#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/open_requests.hpp"

namespace nt::shell {
namespace {

namespace fs = std::filesystem;

// ---- The test program as a launch of its own -------------------------------------------
//
// Started with NT_SI_HELPER set, this program acts as one launch of the application before
// any test runs: "second" tries to start and ends with 0 when it handed its arguments over,
// 3 when it became the first launch and 4 on failure; "hold" becomes the first launch, says
// "ready" on standard output and waits to be killed.

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');)
        out.push_back(arg);
    if (!out.empty())
        out.erase(out.begin());
    return out;
}

[[noreturn]] void run_helper(std::string_view mode) {
    const char* runtime = std::getenv("NT_SI_RUNTIME");
    const char* data = std::getenv("NT_SI_DATA");
    if (!runtime || !data)
        std::_Exit(5);
    const LaunchMessage launch{own_arguments(), current_working_folder().string()};
    auto got = SingleInstance::acquire_in(runtime, data, launch, {});
    if (!got) {
        std::fprintf(stderr, "%s\n", got.error().message.c_str());
        std::_Exit(4);
    }
    if (mode == "hold") {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    std::_Exit(got->role == SingleInstance::Role::forwarded ? 0 : 3);
}

[[maybe_unused]] const bool k_helper_checked = [] {
    if (const char* mode = std::getenv("NT_SI_HELPER"))
        run_helper(mode);
    return true;
}();

// ---- Fixture ---------------------------------------------------------------------------

// Everything a child needs is built before fork: the test process has threads, so the
// child only changes folder and replaces itself.
struct Spawn {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> env;
    std::string cwd;
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("nt-instance-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::create_directories(root / "data");
        fs::create_directories(root / "elsewhere");
        ::chmod((root / "run").c_str(), 0700);
        runtime = root / "run";
        data = root / "data";
    }
    void TearDown() override { fs::remove_all(root); }

    SingleInstance::OnLaunch collector() {
        return [this](LaunchMessage m) {
            const std::lock_guard lock(mutex);
            received.push_back(std::move(m));
            changed.notify_all();
        };
    }

    // Waits for n launches; a launch that never comes fails the test instead of hanging it.
    std::vector<LaunchMessage> wait_for_launches(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= n; });
        return received;
    }

    pid_t start_helper(const std::string& mode, const std::vector<std::string>& args,
                       const fs::path& cwd, const fs::path& data_folder, int stdout_fd = -1) {
        Spawn s;
        s.argv_text.push_back(fs::read_symlink("/proc/self/exe").string());
        s.argv_text.insert(s.argv_text.end(), args.begin(), args.end());
        s.env_text = {"NT_SI_HELPER=" + mode, "NT_SI_RUNTIME=" + runtime.string(),
                      "NT_SI_DATA=" + data_folder.string()};
        for (auto& a : s.argv_text)
            s.argv.push_back(a.data());
        s.argv.push_back(nullptr);
        for (auto& e : s.env_text)
            s.env.push_back(e.data());
        s.env.push_back(nullptr);
        s.cwd = cwd.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (stdout_fd >= 0)
                ::dup2(stdout_fd, 1);
            if (::chdir(s.cwd.c_str()) != 0)
                ::_exit(6);
            ::execve(s.argv[0], s.argv.data(), s.env.data());
            ::_exit(7);
        }
        return pid;
    }

    static int exit_code_of(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    int run_second(const std::vector<std::string>& args, const fs::path& cwd) {
        return exit_code_of(start_helper("second", args, cwd, data));
    }

    fs::path root;
    fs::path runtime;
    fs::path data;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchMessage> received;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsArgumentsAndEnds) {
    auto first = SingleInstance::acquire_in(runtime, data, {}, collector());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->role, SingleInstance::Role::first);

    const std::vector<std::string> args = {
        "list.ntac", "noraltac://import?url=x", "with space", "", "--autostart", "\"quoted\"\\"};
    EXPECT_EQ(run_second(args, root / "elsewhere"), 0);
    EXPECT_EQ(run_second({}, root), 0);
    const auto got = wait_for_launches(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (LaunchMessage{args, (root / "elsewhere").string()}));
    EXPECT_EQ(got[1], (LaunchMessage{{}, root.string()}));
}

#ifdef NT_NORALTAC_PROGRAM
// The program itself hands a later launch over before it looks for a display, so a launch
// from a session without one (a terminal, a link handler) still reaches the running
// application and ends with 0.
TEST_F(SingleInstanceTest, TheProgramForwardsALaunchWithoutADisplay) {
    auto first = SingleInstance::acquire(data, {}, collector());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->role, SingleInstance::Role::first);

    const std::vector<std::string> args = {"noraltac://import?url=https%3A%2F%2Fexample.com%2F",
                                           "--autostart"};
    Spawn s;
    s.argv_text.push_back(NT_NORALTAC_PROGRAM);
    s.argv_text.insert(s.argv_text.end(), args.begin(), args.end());
    // No DISPLAY or WAYLAND_DISPLAY: GTK could not start.
    s.env_text = {"NORALTAC_DATA_DIR=" + data.string(), "HOME=" + root.string(),
                  "PATH=/usr/bin:/bin"};
    for (auto& a : s.argv_text)
        s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    for (auto& e : s.env_text)
        s.env.push_back(e.data());
    s.env.push_back(nullptr);
    s.cwd = (root / "elsewhere").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(s.cwd.c_str()) != 0)
            ::_exit(6);
        ::execve(s.argv[0], s.argv.data(), s.env.data());
        ::_exit(7);
    }
    EXPECT_EQ(exit_code_of(pid), 0);
    const auto got = wait_for_launches(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (LaunchMessage{args, (root / "elsewhere").string()}));
}
#endif

TEST_F(SingleInstanceTest, OneInstancePerDataFolderHoweverItIsSpelled) {
    auto first = SingleInstance::acquire_in(runtime, data, {}, collector());
    ASSERT_TRUE(first) << first.error().message;
    fs::create_symlink(data, root / "data-link");
    struct Case {
        fs::path data_folder;
        int want_exit;
    };
    const Case cases[] = {
        {root / "data" / ".." / "data" / "", 0},
        {root / "data-link", 0},
        {root / "elsewhere", 3},  // another library runs on its own
    };
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_of(start_helper("second", {}, root, c.data_folder)), c.want_exit)
            << c.data_folder;
}

TEST_F(SingleInstanceTest, AKilledFirstLaunchLeavesNothingThatBlocks) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t holder = start_helper("hold", {}, root, data, out[1]);
    ::close(out[1]);
    char ready[6] = {};
    ASSERT_EQ(::read(out[0], ready, 6), 6);
    ::close(out[0]);
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    EXPECT_EQ(exit_code_of(holder), 100 + SIGKILL);

    // Its lock file and socket are still there.
    const auto paths = instance_paths(runtime, data);
    ASSERT_TRUE(fs::exists(fs::symlink_status(paths.lock)));
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(paths.socket)));

    auto first = SingleInstance::acquire_in(runtime, data, {}, collector());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->role, SingleInstance::Role::first);
    EXPECT_EQ(run_second({"a.ntac"}, root), 0);
    EXPECT_EQ(wait_for_launches(1).at(0).args, std::vector<std::string>{"a.ntac"});

    // Ended in order, it removes its socket, and the next start is first again.
    first->instance.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.socket)));
    EXPECT_EQ(run_second({}, root), 3);
}

TEST_F(SingleInstanceTest, ArgumentsOverTheLimitAreNotHandedOver) {
    auto first = SingleInstance::acquire_in(runtime, data, {}, collector());
    ASSERT_TRUE(first);
    // A second launch in this same process: the lock belongs to another open file.
    const LaunchMessage huge{{std::string(k_max_launch_message_bytes, 'a')}, "/"};
    auto second = SingleInstance::acquire_in(runtime, data, huge, {});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("too long"), std::string::npos);
    const LaunchMessage fits{{std::string(k_max_launch_message_bytes - 100, 'a')}, "/"};
    auto third = SingleInstance::acquire_in(runtime, data, fits, {});
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->role, SingleInstance::Role::forwarded);
    EXPECT_EQ(wait_for_launches(1).at(0), fits);
}

TEST(LaunchMessageTest, ReadsOnlyTheExpectedShape) {
    const LaunchMessage m{{"a", "ü", ""}, "/home/u"};
    EXPECT_EQ(launch_message_line(m), R"({"args":["a","ü",""],"cwd":"/home/u"})");
    EXPECT_EQ(parse_launch_message(*launch_message_line(m)), m);
    // Bytes that are not UTF-8 (possible in a Linux argument) still travel.
    EXPECT_EQ(launch_message_line({{"\xff"}, ""}), "{\"args\":[\"\xEF\xBF\xBD\"],\"cwd\":\"\"}");
    for (const char* bad :
         {"", "[]", "{}", R"({"args":["a"]})", R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})",
          R"({"args":[1],"cwd":"/"})", R"({"args":[],"cwd":null})", R"({"args":[],"cwd":"/"} x)"})
        EXPECT_EQ(parse_launch_message(bad), std::nullopt) << bad;
}

// A connector running as another user, with raw system calls only; its exit code: 0 when
// the instance dropped the connection without an answer, 1 when it could not connect, 2
// when it was answered.
int hand_over_as_nobody(const char* socket_path) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 3;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return 1;
    const char line[] = "{\"args\":[\"intruder\"],\"cwd\":\"/\"}\n";
    // The refusal may come first; a write after it must not end the child.
    static_cast<void>(::send(fd, line, sizeof line - 1, MSG_NOSIGNAL));
    char answer[4];
    return ::read(fd, answer, sizeof answer) <= 0 ? 0 : 2;
}

TEST_F(SingleInstanceTest, ALaunchOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a launch as another user needs root";
    auto first = SingleInstance::acquire_in(runtime, data, {}, collector());
    ASSERT_TRUE(first);
    // Opened up, so that only the check of the peer's user stands in the way.
    ::chmod(runtime.c_str(), 0777);
    ::chmod(first->instance->paths().socket.c_str(), 0666);
    const std::string socket_path = first->instance->paths().socket.string();
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(hand_over_as_nobody(socket_path.c_str()));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The instance still serves its own user, and the refused launch never arrived.
    ::chmod(runtime.c_str(), 0700);
    EXPECT_EQ(run_second({"mine"}, root), 0);
    const auto got = wait_for_launches(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].args, std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace nt::shell
