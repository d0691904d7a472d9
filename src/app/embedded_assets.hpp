#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nt::app {

// One file of the front end's build, as the build step embedded it.
struct EmbeddedAsset {
    std::string_view path;        // "/" + the file's path inside the build folder
    std::string_view compressed;  // Brotli stream
    std::size_t size;             // bytes once decompressed
};

// The content-policy sources ("'sha256-...'") a page adds for the module scripts it loads.
struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// Defined by the generated source of the nt_assets library; both are sorted by path.
std::span<const EmbeddedAsset> embedded_asset_entries();
std::span<const PageHashes> embedded_page_hashes();

}  // namespace nt::app
