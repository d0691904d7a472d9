#include "app/assets.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include <brotli/decode.h>

#include "app/app_config.hpp"
#include "core/text.hpp"

namespace nt::app {

namespace {

template <typename Row>
const Row* find_sorted(std::span<const Row> rows, std::string_view path) {
    const auto it = std::ranges::lower_bound(rows, path, {}, &Row::path);
    return it != rows.end() && it->path == path ? &*it : nullptr;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    return find_sorted(entries_, path);
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
    std::string path(request_path.substr(0, request_path.find_first_of("?#")));
    if (const auto* exact = find(path)) {
        return exact;
    }
    if (const auto* page = find(path + ".html")) {
        return page;
    }
    // The bare origin ("/" or "") gives "/index.html" here without a doubled slash.
    const std::string_view folder = std::string_view(path).ends_with('/')
                                        ? std::string_view(path).substr(0, path.size() - 1)
                                        : std::string_view(path);
    if (const auto* index = find(std::string(folder) + "/index.html")) {
        return index;
    }
    return find("/index.html");
}

std::span<const std::string_view> AssetTable::hashes_for(std::string_view path) const {
    const auto* row = find_sorted(page_hashes_, path);
    return row ? row->hashes : std::span<const std::string_view>{};
}

const AssetTable& embedded_assets() {
    static const AssetTable table(embedded_asset_entries(), embedded_page_hashes());
    return table;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    const auto result = BrotliDecoderDecompress(
        asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
        &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
        return std::unexpected("the embedded file " + std::string(asset.path) + " is damaged");
    }
    return out;
}

std::string_view media_type_for(std::string_view path, std::string_view body) {
    if (ends_with_ci(path, ".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends_with_ci(path, ".css")) {
        return "text/css";
    }
    if (ends_with_ci(path, ".js")) {
        return "text/javascript";
    }
    if (body.starts_with("wOF2")) {
        return "font/woff2";
    }
    return "application/octet-stream";
}

std::string content_policy_for(const AssetTable& table, std::string_view path) {
    const auto hashes = table.hashes_for(path);
    std::string policy;
    for (const auto& directive : k_content_policy) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive.name;
        policy += ' ';
        policy += directive.sources;
        if (directive.name == "script-src") {
            for (const auto hash : hashes) {
                policy += ' ';
                policy += hash;
            }
        }
    }
    return policy;
}

std::string content_policy_for(std::string_view path) {
    return content_policy_for(embedded_assets(), path);
}

std::expected<AssetResponse, AssetFailure> serve_asset(const AssetTable& table,
                                                       std::string_view request_path) {
    const auto* asset = table.resolve(request_path);
    if (!asset) {
        return std::unexpected(AssetFailure::not_found);
    }
    auto body = decompress_asset(*asset);
    if (!body) {
        return std::unexpected(AssetFailure::damaged);
    }
    AssetResponse response{
        .path = asset->path,
        .media_type = media_type_for(asset->path, *body),
        .content_policy = content_policy_for(table, asset->path),
        .body = std::move(*body),
    };
    return response;
}

std::expected<AssetResponse, AssetFailure> serve_asset(std::string_view request_path) {
    return serve_asset(embedded_assets(), request_path);
}

}  // namespace nt::app
