#pragma once

// This test program started again as a child with a role of its own: the environment
// names the role (the child checks it before any test runs and never returns to them), and
// descriptor 3 of the child is the write end of a pipe whose read end the parent keeps.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nt::testing {

inline std::string this_test_program() {
    if (const char* helper = std::getenv("NT_TEST_HELPER"); helper && *helper)
        return helper;
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Answers the child's pid and the pipe's read end, or {-1, -1}. `env_text` is the child's
// whole environment ("NAME=value" each).
inline std::pair<pid_t, int> start_self_child(std::vector<std::string> env_text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, -1};
    // Everything the child needs is built before fork: it only moves the pipe and execs.
    std::string program = this_test_program();
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {program.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fds[1], 3) < 0)
            ::_exit(8);
        ::execve(program.c_str(), argv, env.data());
        ::_exit(9);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {-1, -1};
    }
    return {pid, fds[0]};
}

}  // namespace nt::testing
