#pragma once

// The answers of the shareable-list commands: the preview of a list, the import report,
// the built list text, and the outcomes of downloading and of reading a list file. Each is
// written as one compact JSON object; the outcomes carry their variant under "outcome".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nt::records {

struct ListMeta {
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> author_name;
    std::optional<std::string> author_url;
    std::optional<std::string> license;
    std::optional<std::string> language;
    std::optional<std::string> updated;
    std::optional<std::string> homepage;
    std::optional<std::string> id;
    std::optional<std::string> generator;
    std::string version;
};

enum class PreviewItemKind { link, feed };
// new_: a link not in the library, or a feed not followed yet.
enum class PreviewItemStatus { new_, saved, in_trash, followed };

struct PreviewItem {
    PreviewItemKind kind = PreviewItemKind::link;
    std::string url;
    std::optional<std::string> title;
    std::string host;
    std::optional<std::string> site;
    PreviewItemStatus status = PreviewItemStatus::new_;
    std::optional<std::int64_t> bookmark_id;
    std::optional<std::string> feed_uid;
};

struct PreviewGroup {
    // None for the entries outside any section.
    std::optional<std::string> name;
    std::optional<std::string> tag;
    std::vector<PreviewItem> items;
};

struct ExistingCollection {
    std::int64_t id = 0;
    std::string name;
};

struct NewFeed {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> site;
    std::optional<std::string> section;
};

struct ListPreview {
    ListMeta meta;
    std::string source;
    bool newer = false;
    std::uint32_t links = 0;
    std::uint32_t feeds = 0;
    std::uint32_t sections = 0;
    std::uint32_t sectioned_links = 0;
    std::uint32_t new_links = 0;
    std::uint32_t already_saved = 0;
    std::uint32_t in_trash = 0;
    std::uint32_t repeated = 0;
    std::uint32_t not_web = 0;
    std::uint32_t invalid = 0;
    std::uint32_t feeds_followed = 0;
    std::uint32_t skipped_details = 0;
    std::uint32_t skipped_items = 0;
    std::vector<NewFeed> new_feeds;
    std::optional<ExistingCollection> existing_collection;
    std::vector<PreviewGroup> groups;
};

struct ListPreviewOutcome {
    struct Ready {
        ListPreview preview;
    };
    struct NotAList {};
    struct NeedsNewerApp {};
    struct OtherApp {
        // The list's own "app" value.
        std::string app;
    };
    struct TooBig {};
    struct Empty {};
    struct Unreadable {};
    std::variant<Ready, NotAList, NeedsNewerApp, OtherApp, TooBig, Empty, Unreadable> value;
};

struct ListImportReport {
    std::uint32_t added = 0;
    std::uint32_t already_saved = 0;
    std::uint32_t in_trash = 0;
    std::uint32_t repeated = 0;
    std::uint32_t not_web = 0;
    std::uint32_t invalid = 0;
    std::uint32_t skipped_items = 0;
    std::uint32_t feeds_followed = 0;
    std::uint32_t feeds_already = 0;
    std::optional<std::int64_t> collection_id;
};

struct BundleListText {
    // Empty when the list is too big.
    std::string text;
    std::uint32_t items = 0;
    std::uint32_t left = 0;
    // The byte size the text would have had (saturated), when too big.
    std::optional<std::uint32_t> too_big;
};

struct ListDownloadOutcome {
    struct Done {
        std::string text;
        std::string url;
    };
    struct NotHttps {};
    struct Refused {};
    struct Status {
        std::uint16_t status = 0;
    };
    struct TooBig {};
    struct Timeout {};
    struct Unreachable {};
    struct TooManyRedirects {};
    struct NotAList {};
    struct Cancelled {};
    std::variant<Done, NotHttps, Refused, Status, TooBig, Timeout, Unreachable, TooManyRedirects,
                 NotAList, Cancelled>
        value;
};

struct ListFileReadOutcome {
    struct Read {
        std::string text;
        std::string name;
    };
    struct NotAList {};
    struct TooBig {};
    struct Unreadable {};
    std::variant<Read, NotAList, TooBig, Unreadable> value;
};

// The payload of "list-download-progress"; total is null when the length is not known.
struct ListDownloadProgress {
    std::uint32_t ticket = 0;
    std::uint32_t received = 0;
    std::optional<std::uint32_t> total;
};

std::string serialize_list_download_progress(const ListDownloadProgress& progress);
std::string respond_list_preview_outcome(ListPreviewOutcome outcome);
std::string respond_list_import_outcome(ListImportReport report);
std::string respond_bundle_list_text(BundleListText bundle);
std::string respond_list_download_outcome(ListDownloadOutcome outcome);
std::string respond_list_file_read_outcome(ListFileReadOutcome outcome);

}  // namespace nt::records
