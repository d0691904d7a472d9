#pragma once

// The article HTML of an offline copy: which images a save downloads, the rewrite that
// points the saved ones at the copy (the others at their absolute web address, responsive
// alternatives removed), and the stored copy turned back into the article the reader shows,
// its images inlined as data: addresses.
//
// The HTML is parsed as a fragment in the context of a body element and written back as
// the HTML serialisation of the fragment's children; elements are visited in document
// order. Nesting deeper than the page parser's bound is flattened first.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.hpp"
#include "records/offline_records.hpp"
#include "web/offline/offline_store.hpp"

namespace nt::web::offline {

// Normalised image address text -> the file name it was saved under ("03.png").
using OfflineImageMap = std::map<std::string, std::string>;

// The src resolved against the article (trimmed), when it is an http or https address.
std::optional<url::Url> resolve_image_address(std::string_view src, const url::Url* base);

// The img sources in order of first appearance, each once, at most `limit`.
std::vector<url::Url> collect_article_image_urls(std::string_view html, std::string_view article_url,
                                                 std::size_t limit);

std::string point_article_images_to_offline_copy(std::string_view html,
                                                 std::string_view article_url,
                                                 const OfflineImageMap& saved);

// The html of a stored copy with each noral-offline: image inlined (an image the copy
// lacks loses its src). Consumes the images it inlines.
std::string inline_offline_images(std::string_view html, std::map<std::string, std::string>& images);

// The copy's row with its article; none when article.json is no usable object.
std::optional<records::OfflineCopyView> build_offline_article_reply(LoadedOfflineCopy loaded);

}  // namespace nt::web::offline
