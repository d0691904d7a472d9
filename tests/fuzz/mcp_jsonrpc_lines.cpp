// What the assistant writes to noraltac-mcp: any bytes, cut into lines (a 256-byte limit
// here, so that skipping is reached) and read as JSON-RPC messages; each line is also taken
// as an answer of the application and mapped to a tool result. Every line kept is within the
// limit, every answer the server would write is one JSON object on one line with the id it
// was given, and structured content appears only for an object result.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/relay.hpp"

namespace {

void check_line(const std::string& line, const nlohmann::json& id) {
    NT_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    NT_FUZZ_CHECK(line.find('\n') == line.size() - 1);
    auto back = nt::json::parse_json(line);
    NT_FUZZ_CHECK(back.has_value() && back->is_object());
    NT_FUZZ_CHECK(back->at("id") == id);
}

void as_answer(const std::string& text) {
    auto answer = nt::json::parse_json(text);
    if (!answer)
        return;
    const nt::mcp::CallOutcome out = nt::mcp::answer_to_tool_result(*answer);
    if (out.invalid_params)
        return;
    auto result = nt::json::parse_json(out.tool_result);
    NT_FUZZ_CHECK(result.has_value() && result->is_object());
    NT_FUZZ_CHECK(result->at("content").size() == 1);
    NT_FUZZ_CHECK(result->at("content").at(0).at("type") == "text");
    if (const auto s = result->find("structuredContent"); s != result->end()) {
        NT_FUZZ_CHECK(s->is_object());
        NT_FUZZ_CHECK(result->at("isError") == false);
    }
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t limit = 256;
    nt::mcp::LineSplitter splitter(limit);
    // The first byte sets the size of the pieces the input arrives in.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    const std::string_view text = nt::fuzz::as_text(data, size);
    std::vector<nt::mcp::LineSplitter::Line> lines;
    for (std::size_t at = size == 0 ? 0 : 1; at < text.size(); at += piece)
        for (auto& line : splitter.feed(text.substr(at, piece)))
            lines.push_back(std::move(line));
    for (auto& line : splitter.finish())
        lines.push_back(std::move(line));
    for (const auto& line : lines) {
        NT_FUZZ_CHECK(line.text.size() <= limit);
        NT_FUZZ_CHECK(line.too_long == line.text.empty());
        NT_FUZZ_CHECK(line.text.find('\n') == std::string::npos);
        if (line.too_long)
            continue;
        const nt::mcp::Incoming in = nt::mcp::read_incoming(line.text);
        NT_FUZZ_CHECK(in.id.is_null() || in.id.is_string() || in.id.is_number_integer());
        if (in.kind == nt::mcp::Incoming::Kind::request)
            check_line(nt::mcp::result_line(in.id, "{}"), in.id);
        if (in.kind == nt::mcp::Incoming::Kind::invalid)
            check_line(nt::mcp::error_line(in.id, in.error_code, "x"), in.id);
        as_answer(line.text);
    }
}
