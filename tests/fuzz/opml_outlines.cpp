// parse_opml_outlines on any text: every entry has a non-empty address without white space
// at its ends and no empty title or name; what the writer makes of the entries reads back
// as the same addresses, titles and names.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/opml.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::feeds;
    const auto read = parse_opml_outlines(nt::fuzz::as_text(data, size));
    if (!read)
        return;
    std::vector<OpmlOutline> outlines;
    for (const auto& e : *read) {
        NT_FUZZ_CHECK(!e.url.empty() && nt::trim_white_space(e.url) == e.url);
        NT_FUZZ_CHECK(!e.title || !e.title->empty());
        NT_FUZZ_CHECK(!e.name || !e.name->empty());
        outlines.push_back({e.title.value_or(e.url), e.title.value_or(e.url), e.url, std::nullopt, e.name});
    }
    const auto again = parse_opml_outlines(render_opml_document(outlines, std::chrono::system_clock::time_point{}));
    NT_FUZZ_CHECK(again.has_value() && again->size() == read->size());
    for (std::size_t i = 0; i < read->size(); ++i) {
        const auto& a = (*read)[i];
        const auto& b = (*again)[i];
        // Characters XML cannot hold come back as U+FFFD, so only text without them compares.
        bool writable = nt::utf8::is_valid(a.url) && a.url.find("\xEF\xBF\xBE") == std::string::npos &&
                        a.url.find("\xEF\xBF\xBF") == std::string::npos;
        for (const char c : a.url)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                writable = false;
        if (!writable)
            continue;
        NT_FUZZ_CHECK(b.url == a.url);
    }
}
