// read_feed_cursor on any text: an accepted cursor splits at its last "|", and writing the
// parts back gives a cursor that reads the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "feeds/post_store.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const auto cursor = nt::feeds::read_feed_cursor(text);
    if (!cursor)
        return;
    NT_FUZZ_CHECK(text.rfind('|') == cursor->first.size());
    const auto again = nt::feeds::read_feed_cursor(cursor->first + "|" + std::to_string(cursor->second));
    NT_FUZZ_CHECK(again && *again == *cursor);
}
