// The minisign texts of an update: a public key, and a signature file checked against a
// package. The first byte picks: even, the rest is a public key text; odd, the rest is a
// signature file and the package's bytes, split at the first line "--8<--", checked with a
// fixed key (so that mutated signatures of that key reach the comment checks).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/minisign.hpp"
#include "fuzz_target.hpp"

namespace {

constexpr std::string_view k_fixed_key =
    "untrusted comment: minisign public key 78493298DEA43EA0\n"
    "RWSgPqTemDJJeO/VLUR4vIvBOl+qSWSvDWehZnU19O/zy14cwsDNOz00\n";

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::updates;
    if (size == 0)
        return;
    const auto text = nt::fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto key = parse_minisign_public_key(text);
        if (!key)
            NT_FUZZ_CHECK(!key.error().empty());
        return;
    }
    static const MinisignPublicKey key = *parse_minisign_public_key(k_fixed_key);
    const auto [signature, package] = nt::fuzz::split_at(text, "\n--8<--\n");
    auto comment = verify_minisign(key, signature, package);
    if (comment) {
        static_cast<void>(trusted_comment_field(*comment, "version"));
        static_cast<void>(trusted_comment_field(*comment, "file"));
    } else {
        NT_FUZZ_CHECK(!comment.error().message.empty());
    }
}
