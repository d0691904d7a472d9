// What AI assistants may do with the library, and how to set them up.

#include "commands/registration.hpp"
#include "records/assistant_args.hpp"

namespace nt::commands {

void add_assistant_access_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_mcp_setup", params(), later));
    rows.add(async_command("get_mcp_status", params(db()), later));
    rows.add(async_command("save_mcpb", params(), later));
    rows.add(async_command(
        "set_mcp_access",
        params(db(), enumeration("access", "Access", &records::assistant::deserialize_Access_from_value)),
        later));
}

}  // namespace nt::commands
