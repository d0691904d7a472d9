// Every argument reader of the command table, reached as a call from the page reaches it:
// the first byte picks a command (by its place in the table), the rest is the JSON text of
// the call's arguments. Only the arguments are read; no body runs.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "commands/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state_registry.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::shell;
    if (size == 0)
        return;
    // Made on the first call, after the engine has forked, so its thread is the child's.
    static nt::Runtime runtime(1);
    static const AppHandle app(std::make_shared<StateRegistry>(), runtime);

    const auto table = nt::commands::command_table();
    const Command& command = table[data[0] % table.size()];
    auto args = nt::json::parse_json(nt::fuzz::as_text(data + 1, size - 1));
    if (!args)
        return;
    const auto refusal = command.read_arguments(app, CallArgs(std::move(*args)));
    if (refusal)
        NT_FUZZ_CHECK(refusal->message.find(command.name) != std::string::npos);
}
