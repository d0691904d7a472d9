#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/embedded_assets.hpp"

namespace nt::app {

// A read-only view of an asset table: entries and page hashes, each sorted by path.
class AssetTable {
  public:
    AssetTable(std::span<const EmbeddedAsset> entries, std::span<const PageHashes> page_hashes)
        : entries_(entries), page_hashes_(page_hashes) {}

    // The entry with exactly this path, or nullptr.
    const EmbeddedAsset* find(std::string_view path) const;
    // The entry a request path names: the exact path, then the path + ".html", then the
    // path + "/index.html", then "/index.html" (so the bare origin and every unknown path
    // give the page); nullptr only when even the page is missing. A query or fragment is
    // ignored.
    const EmbeddedAsset* resolve(std::string_view request_path) const;
    // The extra script sources of a page's content policy (none for other files).
    std::span<const std::string_view> hashes_for(std::string_view path) const;

    std::span<const EmbeddedAsset> entries() const { return entries_; }

  private:
    std::span<const EmbeddedAsset> entries_;
    std::span<const PageHashes> page_hashes_;
};

// The front end built into this program.
const AssetTable& embedded_assets();

// The file's bytes. Fails only when the stored stream is damaged or does not have the
// recorded size.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The media type of a response: by extension for pages, style sheets and scripts (a module
// script is refused under any non-script type), by content for fonts.
std::string_view media_type_for(std::string_view path, std::string_view body);

// The content policy text of a response for the file at path: the configured directives
// with that page's script hashes added to script-src.
std::string content_policy_for(const AssetTable& table, std::string_view path);
std::string content_policy_for(std::string_view path);

struct AssetResponse {
    std::string_view path;  // the entry that answered
    std::string_view media_type;
    std::string content_policy;
    std::string body;
};

enum class AssetFailure {
    not_found,  // nothing answers the path, not even the page
    damaged,    // the stored file cannot be decompressed
};

// Everything a scheme handler or HTTP server needs to answer a request path.
std::expected<AssetResponse, AssetFailure> serve_asset(const AssetTable& table,
                                                       std::string_view request_path);
std::expected<AssetResponse, AssetFailure> serve_asset(std::string_view request_path);

}  // namespace nt::app
