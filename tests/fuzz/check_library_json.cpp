// A library JSON copy from outside: check_library_json refuses it with one problem or gives
// a tidied document, and a tidied document written out again passes the check unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "library_io/json_check.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    auto checked = nt::library_io::check_library_json(text);
    if (!checked)
        return;
    std::string written = nt::records::write_library_json(*checked);
    nt::records::finish_json_text_with_newline(written);
    auto again = nt::library_io::check_library_json(written);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *checked);
}
