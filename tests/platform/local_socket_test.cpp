#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace nt::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_nobody = 65534;
constexpr Timeout k_wait{10000};

class LocalSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("nt-sock-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        ::chmod(root.c_str(), 0700);
        path = root / "s.sock";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path path;
};

TEST_F(LocalSocketTest, CarriesLinesBetweenTwoEndsOfOneUser) {
    auto listener = listen_local(path);
    ASSERT_TRUE(listener) << listener.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = connect_local(path, k_wait);
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(wait_readable(listener->get(), k_wait).value_or(false));
    auto server = accept_local(listener->get());
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(peer_uid(server->get()), ::geteuid());

    // Two lines in one write, then a line longer than one read.
    const std::string big(100000, 'x');
    ASSERT_TRUE(send_all(client->get(), "one\ntwo\n" + big + "\n", k_wait));
    LineReader reader(server->get());
    EXPECT_EQ(reader.read_line(200000, k_wait).value_or("?"), "one");
    EXPECT_EQ(reader.read_line(200000, k_wait).value_or("?"), "two");
    EXPECT_EQ(reader.read_line(200000, k_wait).value_or("?"), big);

    // Nothing more comes yet; then a line that is too long; then the end of the stream.
    EXPECT_EQ(reader.read_line(10, Timeout(0)).error().problem, SocketProblem::timed_out);
    ASSERT_TRUE(send_all(client->get(), "0123456789A\n", k_wait));
    EXPECT_EQ(reader.read_line(10, k_wait).error().problem, SocketProblem::too_long);

    // A connection that ends in the middle of a line.
    auto late = connect_local(path, k_wait);
    ASSERT_TRUE(late);
    ASSERT_TRUE(wait_readable(listener->get(), k_wait).value_or(false));
    auto late_server = accept_local(listener->get());
    ASSERT_TRUE(late_server);
    ASSERT_TRUE(send_all(late->get(), "unfinished", k_wait));
    late->reset();
    LineReader late_reader(late_server->get());
    EXPECT_EQ(late_reader.read_line(100, k_wait).error().problem, SocketProblem::closed);
}

TEST_F(LocalSocketTest, ReplacesOnlyASocketNobodyAnswersOn) {
    {
        auto first = listen_local(path);
        ASSERT_TRUE(first);
        // A second listener must not take over a socket that is in use.
        auto second = listen_local(path);
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message.find("already listens"), std::string::npos);
        EXPECT_TRUE(connect_local(path, k_wait));
    }
    // The listener is gone but its socket file stays, as after a crash.
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(connect_local(path, k_wait).error().problem, SocketProblem::nobody_listening);
    auto again = listen_local(path);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(connect_local(path, k_wait));
}

TEST_F(LocalSocketTest, LeavesOtherFilesAlone) {
    std::ofstream(path) << "keep";
    EXPECT_FALSE(listen_local(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(connect_local(root / "missing.sock", k_wait).error().problem,
              SocketProblem::nobody_listening);
    EXPECT_FALSE(listen_local(root / std::string(120, 'n')));  // longer than a socket name
    EXPECT_FALSE(listen_local(""));                            // never the abstract namespace
}

// ---- Another user ----------------------------------------------------------------------

// A child that becomes uid nobody and runs body with raw system calls only (the test
// process may have threads); its exit code is body's answer.
pid_t run_as_nobody(int (*body)(const char*, int), const char* socket_path, int ready_fd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0)
            ::_exit(90);
        ::_exit(body(socket_path, ready_fd));
    }
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

sockaddr_un raw_address(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return addr;
}

int connect_and_write(const char* path, int) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = raw_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return 1;
    // The refusal may come first; a write after it must not end the child.
    static_cast<void>(::send(fd, "hello\n", 6, MSG_NOSIGNAL));
    char byte;
    // 0: the other end closed (or reset, as it dropped what was sent) without answering.
    return ::read(fd, &byte, 1) <= 0 ? 0 : 2;
}

int listen_and_accept(const char* path, int ready_fd) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = raw_address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0)
        return 1;
    static_cast<void>(::write(ready_fd, "r", 1));
    const int conn = ::accept(fd, nullptr, nullptr);
    char byte;
    // 0: the connecting side hung up without sending anything.
    return conn >= 0 && ::read(conn, &byte, 1) == 0 ? 0 : 2;
}

class OtherUserTest : public LocalSocketTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "running a peer as another user needs root";
        LocalSocketTest::SetUp();
        // Open to everyone, so that only the peer check stands between the users.
        ::chmod(root.c_str(), 0777);
    }
};

TEST_F(OtherUserTest, TheListenerRefusesAConnectionOfAnotherUser) {
    auto listener = listen_local(path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const pid_t child = run_as_nobody(&connect_and_write, path.c_str(), -1);
    ASSERT_TRUE(wait_readable(listener->get(), k_wait).value_or(false));
    auto accepted = accept_local(listener->get());
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().problem, SocketProblem::other_user);
    EXPECT_NE(accepted.error().message.find("uid 65534"), std::string::npos);
    EXPECT_EQ(exit_code_of(child), 0);
}

TEST_F(OtherUserTest, TheConnectingSideRefusesAListenerOfAnotherUser) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = run_as_nobody(&listen_and_accept, path.c_str(), ready[1]);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    auto connected = connect_local(path, k_wait);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().problem, SocketProblem::other_user);
    EXPECT_EQ(exit_code_of(child), 0);
}

}  // namespace
}  // namespace nt::platform
