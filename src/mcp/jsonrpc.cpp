/*
 * Turns raw input bytes into lines, lines into classified messages, and answers back into JSON
 * text. LineSplitter keeps the unfinished line between calls, so input may arrive in pieces of any
 * size, and finish must be called once the input ends. Reading reports bad input as an Incoming of
 * kind invalid that carries the code and the id to answer with.
 */
#include "mcp/jsonrpc.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace nt::mcp {

// Closes the current line, whether a line feed or the end of input ended it, and resets the state
// for the next one. An overlong line still yields an entry, so the caller can answer it.
void LineSplitter::end_line(std::vector<Line>& out) {
    if (skipping_) {
        out.push_back(Line{.text = {}, .too_long = true});
    } else {
        if (!partial_.empty() && partial_.back() == '\r')
            partial_.pop_back();
        if (!partial_.empty())
            out.push_back(Line{.text = std::move(partial_), .too_long = false});
    }
    partial_.clear();
    skipping_ = false;
}

std::vector<LineSplitter::Line> LineSplitter::feed(std::string_view bytes) {
    std::vector<Line> out;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        // Without a line feed, lf is npos and substr takes all the rest.
        const std::string_view piece = bytes.substr(0, lf);
        if (!skipping_) {
            // Tested before appending, so partial_ never grows past the limit. The carriage return
            // counts: with a limit of 4, "abcd" and a line feed pass, but "abcd" with a carriage
            // return before the line feed is 5 bytes and is skipped.
            if (partial_.size() + piece.size() > max_line_bytes_) {
                skipping_ = true;
                partial_.clear();
                // clear alone would keep the capacity, up to the whole limit, for as long as the
                // rest is being skipped.
                partial_.shrink_to_fit();
            } else {
                partial_.append(piece);
            }
        }
        if (lf == std::string_view::npos)
            break;
        end_line(out);
        bytes.remove_prefix(lf + 1);
    }
    return out;
}

std::vector<LineSplitter::Line> LineSplitter::finish() {
    std::vector<Line> out;
    if (skipping_ || !partial_.empty())
        end_line(out);
    return out;
}

namespace {

// A null or fractional id is not usable.
bool is_request_id(const nlohmann::json& id) {
    return id.is_string() || id.is_number_integer();
}

Incoming invalid(int code, nlohmann::json id = nullptr) {
    Incoming in;
    in.kind = Incoming::Kind::invalid;
    in.error_code = code;
    in.id = std::move(id);
    return in;
}

}  // namespace

Incoming read_incoming(std::string_view line) {
    auto parsed = json::parse_json(line);
    if (!parsed)
        return invalid(k_parse_error);
    return read_incoming_value(std::move(*parsed));
}

Incoming read_incoming_value(nlohmann::json message) {
    if (!message.is_object())
        return invalid(k_invalid_request);
    const auto id = message.find("id");
    const bool has_id = id != message.end();
    // Null when the id is absent or of a wrong type, so every refusal below can pass it on as it
    // is.
    const nlohmann::json usable_id = has_id && is_request_id(*id) ? *id : nlohmann::json();
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0")
        return invalid(k_invalid_request, usable_id);
    const auto method = message.find("method");
    if (method == message.end()) {
        // Comes before the check of the id's type, so a response with a null id still counts as a
        // response and gets no answer; without any id member it is invalid.
        if (has_id && (message.contains("result") || message.contains("error"))) {
            Incoming in;
            in.kind = Incoming::Kind::response;
            in.id = usable_id;
            return in;
        }
        return invalid(k_invalid_request, usable_id);
    }
    if (!method->is_string())
        return invalid(k_invalid_request, usable_id);
    // A bad id must not turn the message into a notification: {"id":null} with a method is
    // refused, and only a message with no id member at all is a notification.
    if (has_id && !is_request_id(*id))
        return invalid(k_invalid_request);
    Incoming in;
    in.kind = has_id ? Incoming::Kind::request : Incoming::Kind::notification;
    in.id = usable_id;
    in.method = method->get<std::string>();
    if (const auto params = message.find("params"); params != message.end())
        in.params = std::move(*params);
    return in;
}

std::string result_json(const nlohmann::json& id, std::string_view result) {
    json::JsonWriter w;
    // The fixed text around id and result takes 33 bytes, which leaves 15 for the id before the
    // buffer has to grow.
    w.reserve(result.size() + 48);
    w.begin_object();
    w.key("jsonrpc").string("2.0");
    w.key("id").value(id);
    // Written unchecked, so the caller must pass one complete JSON value.
    w.key("result").raw_value(result);
    w.end_object();
    return w.take();
}

std::string error_json(const nlohmann::json& id, int code, std::string_view message,
                       std::string_view data_json) {
    json::JsonWriter w;
    w.begin_object();
    w.key("jsonrpc").string("2.0");
    w.key("id").value(id);
    w.key("error").begin_object();
    w.key("code").integer(code);
    w.key("message").string(message);
    if (!data_json.empty())
        w.key("data").raw_value(data_json);
    w.end_object();
    w.end_object();
    return w.take();
}

std::string result_line(const nlohmann::json& id, std::string_view result) {
    std::string line = result_json(id, result);
    line += '\n';
    return line;
}

std::string error_line(const nlohmann::json& id, int code, std::string_view message) {
    std::string line = error_json(id, code, message);
    line += '\n';
    return line;
}

std::string notification_line(std::string_view method) {
    json::JsonWriter w;
    w.begin_object();
    w.key("jsonrpc").string("2.0");
    w.key("method").string(method);
    w.end_object();
    std::string line = w.take();
    line += '\n';
    return line;
}

}  // namespace nt::mcp
