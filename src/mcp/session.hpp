#pragma once

// One assistant session on two descriptors: the protocol runs on one thread, every exchange
// with the application on a pool of blocking threads.

#include "mcp/relay.hpp"

namespace nt::mcp {

struct SessionOptions {
    int input_fd = 0;
    int output_fd = 1;
    // Exchanges that may wait for the application at once.
    unsigned blocking_threads = 8;
    AskApp ask = &ask_app;
};

// Serves until the input ends or the output breaks, answering what was already asked before
// it returns. 0 once initialize was answered, 1 when the session never got that far.
int serve_session(const SessionOptions& options);

}  // namespace nt::mcp
