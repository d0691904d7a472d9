#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nt::json {

enum class Layout { compact, pretty };

// Appends the escaped content of a UTF-8 text (no quotes) to out; each ill-formed sequence
// (its maximal subpart) is written as U+FFFD.
void write_json_escaped_text(std::string& out, std::string_view text);
// Appends the text as one quoted JSON string.
void write_json_string_value(std::string& out, std::string_view text);
// Appends a real number: shortest round-trip text, whole values keep ".0", very small and
// very large magnitudes in exponent form, NaN and the infinities as null.
void write_json_real(std::string& out, double value);
// The same for a single-precision value: the shortest text that reads back as the same
// float (0.1f is "0.1", not the digits of its widening to double).
void write_json_real32(std::string& out, float value);

// Streaming writer for records: keys are written in the order the caller gives them.
class JsonWriter {
public:
    explicit JsonWriter(Layout layout = Layout::compact) : layout_(layout) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& real(double value);
    JsonWriter& real32(float value);
    JsonWriter& string(std::string_view value);
    // A value that is already JSON text in this writer's layout (for example another
    // record's compact form).
    JsonWriter& raw_value(std::string_view json_text);
    // A free-form value (object keys in ascending byte order).
    JsonWriter& value(const nlohmann::json& value);

    template <typename T>
    JsonWriter& optional_string(const T& maybe) {
        return maybe ? string(*maybe) : null();
    }
    template <typename T>
    JsonWriter& optional_integer(const T& maybe) {
        return maybe ? integer(*maybe) : null();
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // Room for a reply whose size is known ahead, so that a large one is not copied while
    // it grows.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    struct Level {
        bool is_object;
        bool empty = true;
    };
    void before_value();
    void newline_indent(std::size_t depth);

    Layout layout_;
    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

std::string write_json_value_compact(const nlohmann::json& value);
std::string write_json_value_pretty(const nlohmann::json& value);

// "[1,2,3]": a list of row ids as one SQL parameter read with json_each.
std::string ids_to_json_array_text(std::span<const std::int64_t> ids);
// ["a","b"]: a list of texts as one compact JSON array text.
std::string serialize_to_json_text(std::span<const std::string> texts);

}  // namespace nt::json
