#pragma once

// One running application per user and library: the first launch holds a lock and listens
// on a socket in the runtime folder; a later launch of the same user hands its arguments
// and working folder to it over that socket and ends. Both are keyed by the data folder, so
// two libraries (NORALTAC_DATA_DIR) can run side by side.
//
// The second launch sends one line, {"args":[...],"cwd":"..."} (the arguments after the
// program path), and waits for the one-line answer "ok".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "platform/local_socket.hpp"

namespace nt::shell {

struct LaunchMessage {
    // The arguments after the program path.
    std::vector<std::string> args;
    // Empty when the launch could not read its working folder.
    std::string cwd;
    friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

inline constexpr std::size_t k_max_launch_message_bytes = std::size_t{1} << 20;

// The JSON line without its newline; texts that are not UTF-8 have their bad bytes replaced.
// Nothing when it would be longer than k_max_launch_message_bytes.
std::optional<std::string> launch_message_line(const LaunchMessage& message);
std::optional<LaunchMessage> parse_launch_message(std::string_view line);

struct InstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// instance-<hash>.lock and instance-<hash>.sock, the hash taken of the data folder's
// canonical path so that any spelling of one folder gives the same names.
InstancePaths instance_paths(const std::filesystem::path& runtime_folder,
                             const std::filesystem::path& data_folder);

class SingleInstance {
  public:
    // Runs on the instance's own thread for every later launch, one at a time; whoever
    // touches the window from it posts to the window's thread.
    using OnLaunch = std::function<void(LaunchMessage)>;

    enum class Role { first, forwarded };
    struct Acquired {
        Role role = Role::first;
        // Set for the first launch; the instance serves until it is destroyed.
        std::unique_ptr<SingleInstance> instance;
    };

    // Becomes the first launch for data_folder, or hands launch to the one that runs and
    // answers forwarded (the caller then ends with exit code 0). Fails when the runtime
    // folder is unsafe, the running launch does not answer, or it runs as another user.
    static TextResult<Acquired> acquire(const std::filesystem::path& data_folder,
                                        const LaunchMessage& launch, OnLaunch on_launch);
    // The same in a given runtime folder, which the caller has checked.
    static TextResult<Acquired> acquire_in(const std::filesystem::path& runtime_folder,
                                           const std::filesystem::path& data_folder,
                                           const LaunchMessage& launch, OnLaunch on_launch);

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Stops serving, removes the socket and gives up the lock.
    ~SingleInstance();

    const InstancePaths& paths() const { return paths_; }

  private:
    SingleInstance(InstancePaths paths, platform::UniqueFd lock, platform::UniqueFd listener,
                   platform::UniqueFd wake, OnLaunch on_launch);
    void serve();

    InstancePaths paths_;
    platform::UniqueFd lock_;
    platform::UniqueFd listener_;
    platform::UniqueFd wake_;
    OnLaunch on_launch_;
    std::thread thread_;
};

}  // namespace nt::shell
