/*
 * Serves a browser extension over framed messages, one at a time: serve_native_host() reads a
 * length and a body, answer_for_body() checks and relays the body, and encode_frame() packs the
 * answer. A message that is refused or cannot be relayed is answered with an object from
 * host_error(), and the loop goes on. Reading, writing and the relay are functions passed in by
 * the caller.
 */
#include "relay/native_host.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "relay/json_fault.hpp"

namespace nt::relay {

namespace {

using Json = nlohmann::json;

constexpr std::string_view k_origin_prefix = "chrome-extension://";

enum class ReadOutcome { complete, ended, failed };

// Exactly size bytes; ended when the input stops first.
ReadOutcome read_exact(const HostIo& io, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // A read may give fewer bytes than asked for, so the rest is asked for again until size is
        // reached. A size of 0 completes without a read.
        const long n = io.read(buffer + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return ReadOutcome::ended;
        // A signal interrupted the read before any byte arrived, so it is simply tried again.
        if (errno == EINTR)
            continue;
        return ReadOutcome::failed;
    }
    return ReadOutcome::complete;
}

// Reads and drops size bytes through a small buffer; false on a read failure.
bool discard(const HostIo& io, std::uint64_t size) {
    char buffer[8192];
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer));
        const long n = io.read(buffer, want);
        if (n > 0) {
            size -= static_cast<std::uint64_t>(n);
            continue;
        }
        // Not a failure: the caller can still write its answer, and its next header read then
        // finds the end.
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        return false;
    }
    return true;
}

std::string compact(const Json& value) {
    json::JsonWriter w;
    w.value(value);
    return w.take();
}

std::string frame_of(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // Shifting puts the lowest byte first whatever the machine's own order: 300 is 0x12C and
    // becomes 2C 01 00 00.
    for (int k = 0; k < 4; ++k)
        frame.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    frame.append(body);
    return frame;
}

}  // namespace

std::optional<std::string> caller_from_arguments(std::span<const std::string> args) {
    if (args.empty())
        return std::nullopt;
    if (args[0].size() >= k_origin_prefix.size() && args[0].starts_with(k_origin_prefix))
        return args[0];
    // The first argument was no origin, so only a second one can name the caller.
    if (args.size() == 1)
        return std::nullopt;
    return args[1];
}

// A false answer does not stop the message: it is still relayed, only without leave to start the
// application.
bool may_start_for(const Json& message) {
    if (!message.is_object())
        return false;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "show" || t == "search" || t == "capture";
}

Json host_error(std::string_view code, std::string_view message) {
    Json out = Json::object();
    out["code"] = std::string(code);
    out["message"] = std::string(message);
    out["ok"] = false;
    return out;
}

Json answer_for_body(std::string_view body, const std::optional<std::string>& caller,
                     const Relay& relay) {
    // Runs before the parser so that a syntax fault is answered with its line and column. What the
    // parser itself refuses afterwards is answered in its own words.
    if (auto fault = describe_json_fault(body))
        return host_error("invalid_request", *fault);
    auto message = json::parse_json(body);
    if (!message)
        return host_error("invalid_request", message.error().message);
    // The assistant's tools are not the browser's to reach, whatever the page sends.
    if (message->is_object()) {
        const auto type = message->find("type");
        if (type != message->end() && type->is_string() &&
            type->get_ref<const std::string&>() == "mcp")
            return host_error("invalid_request", "Unknown message");
    }
    // Has to be asked before the message is moved into the envelope below.
    const bool may_start = may_start_for(*message);
    Json envelope = Json::object();
    // The key is there even without a caller, as null, so the envelope has the same two keys for
    // each message.
    envelope["caller"] = caller ? Json(*caller) : Json(nullptr);
    envelope["message"] = std::move(*message);
    auto answer = relay(envelope, may_start);
    // A body within the frame limit can still make an envelope past the line limit.
    if (!answer && answer.error().kind == ClientErrorKind::too_large)
        return host_error("invalid_request", "message too large");
    if (!answer)
        return host_error("app_unavailable", k_not_running_message);
    return std::move(*answer);
}

std::string encode_frame(const Json& answer) {
    std::string body = compact(answer);
    // The size is that of the body without its 4 length bytes. The replacement is short and fixed,
    // so it fits.
    if (body.size() > k_max_frame_bytes)
        body = compact(host_error("app_unavailable", k_not_running_message));
    return frame_of(body);
}

void serve_native_host(const HostIo& io, const std::optional<std::string>& caller,
                       const Relay& relay) {
    for (;;) {
        unsigned char header[4];
        if (read_exact(io, reinterpret_cast<char*>(header), 4) != ReadOutcome::complete)
            return;
        // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more
        // shifted by 24 would run into the sign bit. 2C 01 00 00 gives 44 + 256 = 300.
        const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                                     (static_cast<std::uint32_t>(header[1]) << 8) |
                                     (static_cast<std::uint32_t>(header[2]) << 16) |
                                     (static_cast<std::uint32_t>(header[3]) << 24);
        Json answer;
        if (length > k_max_frame_bytes) {
            // The refused body must still be read off, or its first bytes would be taken for the
            // next header.
            if (!discard(io, length))
                return;
            answer = host_error("invalid_request", "message too large");
        } else {
            // Allocated only after the length check, so a header alone cannot claim more than
            // k_max_frame_bytes.
            std::string body(length, '\0');
            if (read_exact(io, body.data(), length) != ReadOutcome::complete)
                return;
            answer = answer_for_body(body, caller, relay);
        }
        if (!io.write(encode_frame(answer)))
            return;
    }
}

}  // namespace nt::relay
