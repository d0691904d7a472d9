// Outside JSON text: parse_json must refuse or give a tree no deeper than the limit, and
// the tree written out again must read back as the same tree. The fast path, whole and
// piece by piece, must step aside or give that same tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// The fast path's tree, written so that integers and reals stay apart.
std::optional<std::string> fast_tree(std::string_view text, std::size_t depth) {
    std::optional<std::string> out;
    const bool ok = nt::json::detail::fast_visit_text(
        text, depth, [&](const nt::json::detail::FastValue& root) {
            return nt::json::detail::fast_as_tree(root, [&](const nlohmann::json& tree) {
                out = nt::json::write_json_value_compact(tree);
                return true;
            });
        });
    return ok ? out : std::nullopt;
}

void check_fast_path(std::string_view text, std::size_t depth) {
    for (const nt::json::detail::FastPieces pieces :
         {nt::json::detail::FastPieces{std::size_t{1} << 20, std::size_t{1} << 20},
          nt::json::detail::FastPieces{0, 16}}) {
        const auto old = nt::json::detail::set_fast_pieces(pieces);
        const auto fast = fast_tree(text, depth);
        nt::json::detail::set_fast_pieces(old);
        if (!fast)
            continue;
        auto tree = nt::json::parse_json_to_depth(text, depth);
        NT_FUZZ_CHECK(tree.has_value());
        NT_FUZZ_CHECK(*fast == nt::json::write_json_value_compact(*tree));
    }
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    check_fast_path(text, nt::json::k_max_json_depth);
    check_fast_path(text, 3);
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
