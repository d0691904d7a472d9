// The assistants' tool server: speaks the Model Context Protocol on standard input and
// output and relays every tool call to Noral Tac.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "mcp/handover.hpp"
#include "mcp/session.hpp"

extern char** environ;

int main() {
    if (const char* value = std::getenv(nt::mcp::k_server_variable)) {
        if (const auto self = nt::mcp::own_program_path()) {
            if (const auto target = nt::mcp::handover_target(value, *self))
                nt::mcp::exec_handover(*target, environ);
        }
    }
    // An assistant that closed its end is a failed write, which ends the session.
    ::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        status = nt::mcp::serve_session(nt::mcp::SessionOptions{});
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << '\n';
        std::_Exit(1);
    }
    // Exchanges still waiting for the application are not waited for.
    std::_Exit(status);
}
