#pragma once

// One request of the assistant-tool server over the capture socket: the protocol check,
// the access level, the record of which assistant called last, and the tool run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture.hpp"
#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/undo_journal.hpp"

namespace nt::assistant {

inline constexpr std::uint32_t k_assistant_protocol = 2;

struct AssistantResult {
    // The one JSON line (without its line feed) sent back.
    std::string reply;
    std::optional<capture::CaptureResult> captured;
    std::vector<store::Bookmark> changed;
    // The last client and time were written by this request.
    bool contact_noted = false;
};

// The caller holds the library lock and then the journal lock; never fails.
AssistantResult handle_assistant_tool_request(db::Connection& connection,
                                              store::UndoJournal& journal,
                                              const nlohmann::json& message,
                                              std::chrono::system_clock::time_point now);

}  // namespace nt::assistant
