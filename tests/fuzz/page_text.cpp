// decode_page_text on any bytes. The first byte picks the Content-Type given beside them
// (none, a charset of the standard by index, or a malformed header); the rest is the page.
// The text must be valid UTF-8 and the encoding one the choice allows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "web/charset.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    static const char* const k_types[] = {
        nullptr, "text/html", "text/html; charset=utf-8", "text/html; charset=shift_jis",
        "text/html; charset=gb18030", "text/html; charset=big5", "text/html; charset=euc-jp",
        "text/html; charset=iso-2022-jp", "text/html; charset=euc-kr", "text/html; charset=utf-16be",
        "text/html; charset=utf-16le", "text/html; charset=windows-1255", "text/html; charset=koi8-u",
        "text/html; charset=x-user-defined", "text/html; charset=iso-2022-kr", "text/html; charset=\"",
        "charset=utf-8", ";;;=;charset", "text/html; charset=windows-874", "text/html; charset=ibm866",
    };
    const char* type = k_types[data[0] % std::size(k_types)];
    const auto bytes = nt::fuzz::as_text(data + 1, size - 1);
    const std::optional<std::string_view> content_type =
        type ? std::optional<std::string_view>(type) : std::nullopt;
    const auto page = nt::web::decode_page_text(bytes, content_type);
    NT_FUZZ_CHECK(nt::utf8::is_valid(page.text));
    NT_FUZZ_CHECK(page.encoding == nt::web::pick_page_encoding(bytes, content_type) ||
                  bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                  bytes.starts_with("\xFE\xFF"));
}
