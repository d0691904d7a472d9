#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nt::updates {

// Why an update did not happen. password_cancelled and install_failed come from installs
// through a system package installer, which this build never runs; they stay because the
// front end has a text for each name.
enum class UpdateProblem : std::uint8_t {
    no_connection,
    bad_signature,
    password_cancelled,
    install_failed,
    failed,
};

std::string_view update_problem_name(UpdateProblem problem);

// The states of the application's own update, in their declared order.
namespace update_state {
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
    std::chrono::system_clock::time_point checked_at;
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct CheckFailed {
    std::chrono::system_clock::time_point checked_at;
    friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};
struct Available {
    std::string version;
    // Plain text lines; release notes are never treated as markup.
    std::vector<std::string> notes;
    std::string notes_url;
    friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
    std::string version;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
    std::string version;
    friend bool operator==(const Installing&, const Installing&) = default;
};
struct Failed {
    std::string version;
    UpdateProblem problem = UpdateProblem::failed;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Pacman {
    friend bool operator==(const Pacman&, const Pacman&) = default;
};
}  // namespace update_state

using UpdateStatus =
    std::variant<update_state::Unknown, update_state::Checking, update_state::UpToDate,
                 update_state::CheckFailed, update_state::Available, update_state::Downloading,
                 update_state::Installing, update_state::Failed, update_state::Pacman>;

// The name written under "state".
std::string_view update_state_name(const UpdateStatus& status);

// RFC 3339 in UTC with the offset "+00:00" and a fraction only when it is not zero (3, 6 or
// 9 digits, the fewest that hold it).
std::string format_checked_at(std::chrono::system_clock::time_point t);

// The compact JSON form: "state" first, then the state's own keys in their order. Used for
// the command results and the update-status event alike.
std::string write_update_status(const UpdateStatus& status);

}  // namespace nt::updates
