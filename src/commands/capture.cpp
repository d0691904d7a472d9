// The capture channel (the pipe server and the browser's contacts): rows whose bodies come
// with the pipe server.

#include "commands/registration.hpp"

namespace nt::commands {

void add_capture_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_capture_status", params(state<ChannelState>("state")), later));
    rows.add(async_command("repair_capture", params(state<ChannelState>("state")), later));
}

}  // namespace nt::commands
