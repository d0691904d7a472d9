#pragma once

// JSON forms of the remaining feed command answers and of the refresh progress event: feed
// and link previews, a post saved into the library, the OPML export and import outcomes, and
// the reader of the place a post is saved to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::records {

struct FeedPreview {
    std::optional<std::string> title;
    std::optional<std::string> site_url;
    std::optional<std::string> icon_url;
    // Kept in single precision and written in that precision's shortest form; a value that
    // is not finite is written as null.
    std::optional<float> posts_per_day;
    std::optional<std::string> last_post_at;
};

struct FoundFeed {
    std::string url;
    std::optional<std::string> title;
    std::string kind;  // "rss", "atom" or "json"
};

struct LinkPreview {
    std::string url;
    // The compact JSON object of the page metadata, as its own writer produced it.
    std::string metadata;
    std::vector<FoundFeed> feeds;
    bool is_feed = false;
    std::optional<std::string> subscribed_uid;
};

enum class SavePlace : std::uint8_t { library, reading, inbox };

struct SavedPost {
    store::Bookmark bookmark;
    bool created = false;
    // The undo journal entry of the save; none when it recorded none.
    std::optional<std::int64_t> command;
};

struct OpmlExportOutcome {
    enum class Kind : std::uint8_t { saved, cancelled };
    Kind outcome = Kind::cancelled;
    std::string file_name;  // saved: the last path component only
    std::uint32_t count = 0;

    static OpmlExportOutcome saved(std::string file_name, std::uint32_t count);
    static OpmlExportOutcome cancelled() { return {}; }
};

enum class FeedSkipReason : std::uint8_t { invalid_url, refused };

std::string_view feed_skip_reason_name(FeedSkipReason reason);

struct SkippedFeed {
    std::string title;
    std::string url;
    FeedSkipReason reason = FeedSkipReason::invalid_url;
    friend bool operator==(const SkippedFeed&, const SkippedFeed&) = default;
};

struct OpmlImportResult {
    std::uint32_t added = 0;
    std::uint32_t existing = 0;
    std::vector<SkippedFeed> skipped;  // in file order
};

struct FeedsRefresh {
    bool running = false;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
};

// ---- Writers (compact layout) ----

std::string respond_feed_preview(const FeedPreview& preview);
std::string respond_link_preview(const LinkPreview& preview);
std::string respond_saved_post(const SavedPost& post);
std::string respond_opml_export(const OpmlExportOutcome& outcome);
std::string respond_opml_import(const OpmlImportResult& result);
// The payload of "feeds-refresh".
std::string serialize_feeds_refresh(const FeedsRefresh& progress);

// ---- Readers ----

// "library", "reading", "inbox", or {"<name>": null}.
const json::ChoiceReader<SavePlace>& save_place_reader();
// The `place` argument of save_feed_item; the error is the whole invalid-args text.
TextResult<SavePlace> deserialize_SavePlace_command_arg(const json::CommandArgs& args);

}  // namespace nt::records
