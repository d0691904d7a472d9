/*
 * Turns a failed pool task into an internal command error.
 */
#include "commands/frame.hpp"

namespace nt::commands {

CommandError join_error_to_command_error(TaskError error) {
    return internal_error(std::move(error.message));
}

}  // namespace nt::commands
