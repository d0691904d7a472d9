#pragma once

// A file descriptor closed when it goes; close() closes it earlier, so that a failing close
// (the last chance to hear of a write that did not reach the disk) is seen.

#include <unistd.h>

#include <utility>

namespace nt::archive {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

  private:
    int fd_ = -1;
};

}  // namespace nt::archive
