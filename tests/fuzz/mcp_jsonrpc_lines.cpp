// What the assistant writes to noraltac-mcp: any bytes, cut into lines (a 256-byte limit
// here, so that skipping is reached) and read as JSON-RPC messages, a batch's members one by
// one; a request's envelope and subscription filter are read as the envelope revisions read
// them; each line is also taken as an answer of the application and mapped to a tool result
// under both rules for refused arguments. Every line kept is within the limit, every answer
// the server would write is one JSON object on one line with the id it was given (stamped
// results stay objects), and structured content appears only for an object result.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/relay.hpp"
#include "mcp/request_envelope.hpp"

namespace {

void check_line(const std::string& line, const nlohmann::json& id) {
    NT_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    NT_FUZZ_CHECK(line.find('\n') == line.size() - 1);
    auto back = nt::json::parse_json(line);
    NT_FUZZ_CHECK(back.has_value() && back->is_object());
    NT_FUZZ_CHECK(back->at("id") == id);
}

void as_answer(const std::string& text, bool refusals_as_tool_errors) {
    auto answer = nt::json::parse_json(text);
    if (!answer)
        return;
    const nt::mcp::CallOutcome out =
        nt::mcp::answer_to_tool_result(*answer, refusals_as_tool_errors);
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

void check_message(const nt::mcp::Incoming& in) {
    NT_FUZZ_CHECK(in.id.is_null() || in.id.is_string() || in.id.is_number_integer());
    if (in.kind == nt::mcp::Incoming::Kind::request) {
        check_line(nt::mcp::result_line(in.id, "{}"), in.id);
        const std::string stamped = nt::mcp::stamp_result("{\"a\":1}", true);
        auto back = nt::json::parse_json(stamped);
        NT_FUZZ_CHECK(back.has_value() && back->is_object() && back->at("resultType") == "complete");
        if (nt::mcp::has_envelope_claim(in.params)) {
            const nlohmann::json* meta = nt::mcp::request_meta(in.params);
            NT_FUZZ_CHECK(meta != nullptr);
            if (auto issue = nt::mcp::envelope_issue(*meta)) {
                NT_FUZZ_CHECK(!issue->key.empty() && !issue->problem.empty());
                NT_FUZZ_CHECK(nt::json::parse_json(nt::mcp::envelope_issue_data(*issue)).has_value());
                NT_FUZZ_CHECK(!nt::mcp::has_valid_envelope(in.params));
            }
            const auto version = nt::mcp::envelope_version(in.params);
            NT_FUZZ_CHECK(nt::json::parse_json(nt::mcp::unsupported_version_data(version)).has_value());
            static_cast<void>(nt::mcp::envelope_client_name(in.params));
        }
        if (const auto filter = nt::mcp::read_listen_filter(in.params)) {
            auto ack = nt::json::parse_json(nt::mcp::listen_acknowledged_json(in.id, *filter));
            NT_FUZZ_CHECK(ack.has_value() && ack->at("params").at("_meta").size() == 1);
        }
    }
    if (in.kind == nt::mcp::Incoming::Kind::invalid)
        check_line(nt::mcp::error_line(in.id, in.error_code, "x"), in.id);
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
        check_message(nt::mcp::read_incoming(line.text));
        if (auto batch = nt::json::parse_json(line.text); batch && batch->is_array())
            for (auto& member : *batch)
                check_message(nt::mcp::read_incoming_value(std::move(member)));
        as_answer(line.text, false);
        as_answer(line.text, true);
    }
}
