#pragma once

// The list of followed feeds as an OPML 2.0 document: the outlines built from the feed
// list, a byte-exact writer, the tolerant reader of the outlines other applications write,
// and the import of read entries into the feeds table in one transaction.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "feeds/feeds_table.hpp"
#include "records/feed_replies.hpp"
#include "store/library_state.hpp"

namespace nt::feeds {

struct OpmlOutline {
    std::string text;
    std::string title;
    std::string xml_url;
    std::optional<std::string> html_url;
    std::optional<std::string> name;
    friend bool operator==(const OpmlOutline&, const OpmlOutline&) = default;
};

struct OpmlEntry {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> name;
    friend bool operator==(const OpmlEntry&, const OpmlEntry&) = default;
};

using SkipReason = records::FeedSkipReason;
using records::SkippedFeed;

struct OpmlImportOutcome {
    std::vector<SkippedFeed> skipped;
    std::uint32_t added = 0;
    std::uint32_t existing = 0;
    std::vector<std::pair<std::string, std::string>> titles;  // (feed uid, title)
};

std::vector<OpmlOutline> build_opml_outlines(std::span<const FeedRow> feeds);
// The whole document. Characters XML cannot hold (controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF, ill-formed bytes) are written as U+FFFD, so the file
// always reads back whole.
std::string render_opml_document(std::span<const OpmlOutline> outlines, std::chrono::system_clock::time_point now);
std::expected<void, CommandError> write_opml_file(const std::filesystem::path& path,
                                                  std::span<const OpmlOutline> outlines);
// "Mon, 7 Dec 2026 05:15:23 +0000".
std::string rfc2822_utc_text(std::chrono::system_clock::time_point at);

std::expected<std::vector<OpmlEntry>, CommandError> parse_opml_outlines(std::string_view text);

bool feed_address_is_web(std::string_view text);

// The caller holds the library lock; `emit` carries import-progress once per entry.
db::DbResult<OpmlImportOutcome> import_opml_feed_entries(db::Connection& library, std::span<const OpmlEntry> entries,
                                                        const store::EmitEventFn& emit);

}  // namespace nt::feeds
