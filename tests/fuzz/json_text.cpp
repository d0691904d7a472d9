// Outside JSON text: parse_json must refuse or give a tree no deeper than the limit, and
// the tree written out again must read back as the same tree.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "fuzz_target.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (const auto& child : value)
        deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    auto tree = nt::json::parse_json(text);
    if (!tree) {
        NT_FUZZ_CHECK(!tree.error().message.empty());
        return;
    }
    NT_FUZZ_CHECK(depth_of(*tree) <= nt::json::k_max_json_depth);

    nt::json::JsonWriter writer;
    writer.value(*tree);
    const std::string written = writer.take();
    auto again = nt::json::parse_json(written);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *tree);
}
