// sniff_image_kind on any bytes and image_kind_from_content_type on the same bytes read as
// a header value. A sniffed kind is fixed by the first bytes: appending more never changes
// it, except for AVIF, whose brand list may be longer than the bytes so far. The media type
// of a kind read from a header reads back as that kind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_target.hpp"
#include "web/offline/article_images.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    namespace offline = nt::web::offline;
    const std::string bytes(nt::fuzz::as_text(data, size));
    const auto kind = offline::sniff_image_kind(bytes);
    if (kind && *kind != offline::OfflineImageKind::avif)
        NT_FUZZ_CHECK(offline::sniff_image_kind(bytes + std::string(64, '\0')) == kind);
    if (const auto declared = offline::image_kind_from_content_type(bytes))
        NT_FUZZ_CHECK(offline::image_kind_from_content_type(offline::image_kind_media_type(*declared)) ==
                      declared);
}
