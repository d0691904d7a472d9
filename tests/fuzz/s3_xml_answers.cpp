// The XML answers of the storage-bucket requests. The first byte picks the reader (list page,
// upload id, list-parts page, completion answer); the rest is the answer. Whatever reads must
// keep the promises the uploads rely on.

#include <cstddef>
#include <cstdint>

#include "backup/s3_xml.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    const auto text = nt::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            if (auto page = nt::backup::read_list_objects_page(text))
                NT_FUZZ_CHECK(!page->next_token || page->next_token->size() <= text.size());
            break;
        case 1:
            if (auto id = nt::backup::read_upload_id(text))
                NT_FUZZ_CHECK(!id->empty());
            break;
        case 2:
            if (auto page = nt::backup::read_list_parts_page(text))
                NT_FUZZ_CHECK(!page->truncated || (page->next_marker && *page->next_marker != 0));
            break;
        default:
            if (auto code = nt::backup::read_complete_error(text))
                NT_FUZZ_CHECK(!code->empty() && code->size() <= 64);
            break;
    }
}
