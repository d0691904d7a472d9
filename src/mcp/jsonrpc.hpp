#pragma once

// JSON-RPC 2.0 as the assistant speaks it on standard input and output: one message per
// line; a line may hold a batch where the session's revision allows one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nt::mcp {

// A longer line is skipped whole and answered as unreadable, so that one hostile message
// costs at most this much memory.
inline constexpr std::size_t k_max_line_bytes = 4 * 1024 * 1024;

inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;

// Cuts input into lines. A carriage return before the line feed is dropped; empty lines are
// dropped as well.
class LineSplitter {
public:
    struct Line {
        std::string text;
        // The line ran past k_max_line_bytes; its text is empty.
        bool too_long = false;
    };

    explicit LineSplitter(std::size_t max_line_bytes = k_max_line_bytes)
        : max_line_bytes_(max_line_bytes) {}

    // The lines that these bytes complete.
    std::vector<Line> feed(std::string_view bytes);
    // At the end of input: the unterminated rest, when there is one.
    std::vector<Line> finish();

private:
    void end_line(std::vector<Line>& out);

    std::size_t max_line_bytes_;
    std::string partial_;
    bool skipping_ = false;
};

struct Incoming {
    enum class Kind : std::uint8_t {
        request,
        notification,
        // A response to a request of ours: this server sends none, so it is dropped.
        response,
        // Answered with `error_code` under `id` (null when it could not be read).
        invalid,
    };
    Kind kind = Kind::invalid;
    nlohmann::json id;
    std::string method;
    // Null when the message has none.
    nlohmann::json params;
    int error_code = k_invalid_request;
};

// Reads one line: unreadable JSON is a parse error, anything but a JSON-RPC 2.0 object an
// invalid request.
Incoming read_incoming(std::string_view line);
// The same for a value read already (a line's, or one member of a batch).
Incoming read_incoming_value(nlohmann::json message);

// One message as compact JSON, members in the protocol's order.
std::string result_json(const nlohmann::json& id, std::string_view result_json);
// `data_json`: compact JSON of the error's data, or empty for none.
std::string error_json(const nlohmann::json& id, int code, std::string_view message,
                       std::string_view data_json = {});

// Whole lines, line feed included.
std::string result_line(const nlohmann::json& id, std::string_view result_json);
std::string error_line(const nlohmann::json& id, int code, std::string_view message);
std::string notification_line(std::string_view method);

}  // namespace nt::mcp
