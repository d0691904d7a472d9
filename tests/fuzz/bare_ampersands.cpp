// repair_bare_ampersands on any bytes: a repaired text has only "&" that start references
// (repairing it again changes nothing) and differs from the input only by "amp;" after "&".

#include <string_view>

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/parse.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto bytes = nt::fuzz::as_text(data, size);
    (void)nt::feeds::bare_ampersand_repair_applies(bytes);
    const auto repaired = nt::feeds::repair_bare_ampersands(bytes);
    if (!repaired)
        return;
    NT_FUZZ_CHECK(repaired->size() > bytes.size() && (repaired->size() - bytes.size()) % 4 == 0);
    NT_FUZZ_CHECK(!nt::feeds::repair_bare_ampersands(*repaired).has_value());
    auto folded = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            out.push_back(text[i]);
            if (text.compare(i, 5, "&amp;") == 0)
                i += 4;
        }
        return out;
    };
    NT_FUZZ_CHECK(folded(*repaired) == folded(bytes));
}
