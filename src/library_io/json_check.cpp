#include "library_io/json_check.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/url/http_link.hpp"
#include "core/url/public_address.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"
#include "web/metadata.hpp"

namespace nt::library_io {

namespace {

using records::RestoreDamage;
using records::RestoreItem;
using records::RestoreProblem;

using Checked = std::expected<records::JsonLibrary, RestoreProblem>;

std::unexpected<RestoreProblem> damaged(RestoreItem item, std::size_t index, RestoreDamage damage,
                                        std::string detail) {
    return std::unexpected(RestoreProblem{RestoreProblem::Damaged{
        item, static_cast<std::uint32_t>(index), damage, std::move(detail)}});
}

bool blank(std::string_view text) {
    return store::trim_collection_name(text).empty();
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        pos += utf8::decode_next(text, pos).length;
        ++count;
    }
    return count;
}

// The tag name form of the copy: trimmed, then full Unicode lower case.
std::string tag_form(std::string_view name) {
    return store::lower_collection_name(store::trim_collection_name(name));
}

bool normalize_in_place(std::string& time) {
    auto normal = normalize_timestamp_text(time);
    if (!normal)
        return false;
    time = std::move(*normal);
    return true;
}

bool normalize_in_place(std::optional<std::string>& time) {
    return !time || normalize_in_place(*time);
}

// A collection is in a loop when following its parents comes back to it. Each chain is
// walked once: a walk stops at a collection already judged, and a walk that meets its own
// path has found a loop, whose members are the path from that point on.
std::optional<std::size_t> first_collection_in_loop(
    const std::vector<records::JsonCollection>& collections) {
    const std::size_t n = collections.size();
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        index_of.emplace(collections[i].uid, i);
    std::vector<std::optional<std::size_t>> parent_of(n);
    for (std::size_t i = 0; i < n; ++i)
        if (const auto& p = collections[i].parent)
            if (const auto it = index_of.find(*p); it != index_of.end())
                parent_of[i] = it->second;

    enum : std::uint8_t { unseen, on_path, judged };
    std::vector<std::uint8_t> state(n, unseen);
    std::vector<bool> in_loop(n, false);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != unseen)
            continue;
        path.clear();
        std::optional<std::size_t> at = start;
        while (at && state[*at] == unseen) {
            state[*at] = on_path;
            path.push_back(*at);
            at = parent_of[*at];
        }
        if (at && state[*at] == on_path) {
            for (auto it = path.rbegin(); it != path.rend(); ++it) {
                in_loop[*it] = true;
                if (*it == *at)
                    break;
            }
        }
        for (const std::size_t i : path)
            state[i] = judged;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (in_loop[i])
            return i;
    return std::nullopt;
}

std::optional<RestoreProblem> check_collections(std::vector<records::JsonCollection>& collections) {
    std::unordered_set<std::string> uids;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        auto& c = collections[i];
        const std::size_t index = i + 1;
        c.name = store::trim_collection_name(c.name);
        if (blank(c.uid) || !uids.insert(c.uid).second)
            return damaged(RestoreItem::collection, index, RestoreDamage::repeated_uid, c.uid)
                .error();
        if (c.name.empty())
            return damaged(RestoreItem::collection, index, RestoreDamage::missing_name, "").error();
        if (!names.insert(c.name).second)
            return damaged(RestoreItem::collection, index, RestoreDamage::repeated_name, c.name)
                .error();
        const std::string written = c.created_at;
        if (!normalize_in_place(c.created_at))
            return damaged(RestoreItem::collection, index, RestoreDamage::bad_date, written)
                .error();
        // A colour or icon this build does not draw would reach every view; like a refused
        // picture address it is dropped, never a reason to refuse the copy.
        if (c.color && !store::is_collection_colour(*c.color))
            c.color.reset();
        if (c.icon && !store::is_collection_icon(*c.icon))
            c.icon.reset();
    }
    for (std::size_t i = 0; i < collections.size(); ++i) {
        const auto& parent = collections[i].parent;
        if (parent && !uids.contains(*parent))
            return damaged(RestoreItem::collection, i + 1, RestoreDamage::unknown_parent, *parent)
                .error();
    }
    if (const auto looped = first_collection_in_loop(collections))
        return damaged(RestoreItem::collection, *looped + 1, RestoreDamage::loop,
                       collections[*looped].uid)
            .error();
    return std::nullopt;
}

std::optional<RestoreProblem> check_tags(std::vector<records::JsonTag>& tags) {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        auto& t = tags[i];
        const std::size_t index = i + 1;
        t.name = tag_form(t.name);
        if (t.name.empty())
            return damaged(RestoreItem::tag, index, RestoreDamage::missing_name, "").error();
        if (!names.insert(t.name).second)
            return damaged(RestoreItem::tag, index, RestoreDamage::repeated_name, t.name).error();
        const std::string written = t.created_at;
        if (!normalize_in_place(t.created_at))
            return damaged(RestoreItem::tag, index, RestoreDamage::bad_date, written).error();
    }
    return std::nullopt;
}

// The uids and addresses seen are views of the bookmarks' own texts, which stay in place
// while the check runs: the sets copy nothing.
std::optional<RestoreProblem> check_bookmark(records::JsonBookmark& b, std::size_t index,
                                             std::unordered_set<std::string_view>& uids,
                                             std::unordered_set<std::string_view>& urls,
                                             const std::unordered_set<std::string>& collections) {
    if (blank(b.uid) || !uids.insert(b.uid).second)
        return damaged(RestoreItem::bookmark, index, RestoreDamage::repeated_uid, b.uid).error();
    auto link = url::check_http_link(b.url);
    if (!link)
        return damaged(RestoreItem::bookmark, index, RestoreDamage::bad_address, b.url).error();
    b.url = std::move(link->text);
    if (!urls.insert(b.url).second)
        return damaged(RestoreItem::bookmark, index, RestoreDamage::repeated_address, b.url)
            .error();
    if (blank(b.domain))
        b.domain = web::domain_of_url(b.url);
    if (b.image_url && !url::is_fetchable_url_text(*b.image_url))
        b.image_url.reset();
    if (b.favicon_url && !url::is_fetchable_url_text(*b.favicon_url))
        b.favicon_url.reset();
    if (b.site_name)
        b.site_name = web::clean_site_name(*b.site_name);
    // A time that does not read is left as it was written, for the problem to show.
    for (std::string* time : {&b.created_at, &b.updated_at}) {
        if (!normalize_in_place(*time))
            return damaged(RestoreItem::bookmark, index, RestoreDamage::bad_date, *time).error();
    }
    for (std::optional<std::string>* time : {&b.triaged_at, &b.deleted_at, &b.reading_at, &b.read_at}) {
        if (!normalize_in_place(*time))
            return damaged(RestoreItem::bookmark, index, RestoreDamage::bad_date, **time).error();
    }
    if (b.collection && !collections.contains(*b.collection))
        return damaged(RestoreItem::bookmark, index, RestoreDamage::unknown_collection,
                       *b.collection)
            .error();
    if (b.source && (blank(*b.source) || scalar_count(*b.source) > k_max_source_chars))
        return damaged(RestoreItem::bookmark, index, RestoreDamage::bad_source, *b.source).error();
    if (!(b.reading_progress >= 0.0))
        b.reading_progress = 0.0;
    else if (b.reading_progress > 1.0)
        b.reading_progress = 1.0;
    // A bookmark carries a few tags: a look along the kept ones finds a repeat.
    std::vector<std::string> tags;
    tags.reserve(b.tags.size());
    for (const auto& name : b.tags) {
        std::string form = tag_form(name);
        if (form.empty() || std::find(tags.begin(), tags.end(), form) != tags.end())
            continue;
        tags.push_back(std::move(form));
    }
    b.tags = std::move(tags);
    return std::nullopt;
}

// The format marker and version are read before the document: "not ours" and "newer" are
// answers about the file, not damage inside it.
std::optional<RestoreProblem> check_marker(const nlohmann::json& value) {
    if (!value.is_object())
        return RestoreProblem{RestoreProblem::NotOurs{}};
    const auto format = value.find("format");
    if (format == value.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != "noral-tac")
        return RestoreProblem{RestoreProblem::NotOurs{}};
    const auto version = value.find("version");
    if (version == value.end())
        return RestoreProblem{RestoreProblem::NotOurs{}};
    std::uint64_t number = 0;
    if (version->is_number_unsigned())
        number = version->get<std::uint64_t>();
    else if (version->is_number_integer() && version->get<std::int64_t>() >= 0)
        number = static_cast<std::uint64_t>(version->get<std::int64_t>());
    else
        return RestoreProblem{RestoreProblem::NotOurs{}};
    if (number >= 2) {
        // A version beyond 32 bits is reported as the largest that fits.
        const auto shown = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(number, std::numeric_limits<std::uint32_t>::max()));
        return RestoreProblem{RestoreProblem::Newer{shown}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_timestamp_text(std::string_view text) {
    const std::string trimmed = store::trim_collection_name(text);
    const auto at = parse_rfc3339_instant(trimmed);
    if (!at)
        return std::nullopt;
    // The stored form holds four-digit years only.
    static const auto first = parse_rfc3339_instant("0000-01-01T00:00:00Z");
    static const auto last = parse_rfc3339_instant("9999-12-31T23:59:59.999999999Z");
    if (!first || !last || *at < *first || *at > *last)
        return std::nullopt;
    return format_instant_timestamp(*at);
}

namespace {

Checked read_document_by_tree(std::string_view text) {
    auto value = json::parse_json_to_depth(text, k_max_library_json_depth);
    if (!value)
        return std::unexpected(RestoreProblem{RestoreProblem::NotJson{}});
    if (auto problem = check_marker(*value))
        return std::unexpected(std::move(*problem));
    auto read = records::deserialize_JsonLibrary_from_value(*value);
    // The tree may be large; it is not needed past this point.
    *value = nullptr;
    if (!read)
        return damaged(RestoreItem::file, 0, RestoreDamage::structure, read.error().message);
    return std::move(*read);
}

// The marker as check_marker takes it, on the fast path: true only when the copy is ours
// and of a version this build reads. Anything else is for the tree reader to word.
bool fast_marker_passes(const json::detail::FastValue& root) {
    using json::detail::FastKind;
    if (json::detail::fast_kind(root) != FastKind::object)
        return false;
    int formats = 0;
    int versions = 0;
    bool format_ok = false;
    bool version_ok = false;
    const bool walked = json::detail::fast_members(
        root, [&](std::string_view key, const json::detail::FastValue& v) {
            if (key == "format") {
                ++formats;
                format_ok = json::detail::fast_kind(v) == FastKind::string &&
                            json::detail::fast_string(v) == "noral-tac";
            } else if (key == "version") {
                ++versions;
                version_ok = json::detail::fast_kind(v) == FastKind::signed_integer &&
                             json::detail::fast_signed(v) >= 0 && json::detail::fast_signed(v) <= 1;
            }
            return true;
        });
    return walked && formats == 1 && versions == 1 && format_ok && version_ok;
}

Checked read_document(std::string_view text) {
    records::JsonLibrary library;
    if (json::detail::fast_visit_text(text, k_max_library_json_depth,
                                      [&](const json::detail::FastValue& root) {
                                          return fast_marker_passes(root) &&
                                                 records::read_JsonLibrary_fast(root, library);
                                      }))
        return library;
    return read_document_by_tree(text);
}

Checked check_document(std::string_view text, bool fast) {
    constexpr std::string_view k_bom = "\xEF\xBB\xBF";
    while (text.starts_with(k_bom))
        text.remove_prefix(k_bom.size());
    auto read = fast ? read_document(text) : read_document_by_tree(text);
    if (!read)
        return read;
    records::JsonLibrary library = std::move(*read);

    if (auto problem = check_collections(library.collections))
        return std::unexpected(std::move(*problem));
    if (auto problem = check_tags(library.tags))
        return std::unexpected(std::move(*problem));
    std::unordered_set<std::string> collection_uids;
    collection_uids.reserve(library.collections.size());
    for (const auto& c : library.collections)
        collection_uids.insert(c.uid);
    std::unordered_set<std::string_view> uids;
    std::unordered_set<std::string_view> urls;
    uids.reserve(library.bookmarks.size());
    urls.reserve(library.bookmarks.size());
    for (std::size_t i = 0; i < library.bookmarks.size(); ++i)
        if (auto problem =
                check_bookmark(library.bookmarks[i], i + 1, uids, urls, collection_uids))
            return std::unexpected(std::move(*problem));
    return library;
}

}  // namespace

Checked check_library_json(std::string_view text) {
    return check_document(text, true);
}

Checked check_library_json_by_tree(std::string_view text) {
    return check_document(text, false);
}

db::DbResult<records::RestorePreview> count_all_bookmarks(db::Connection& connection,
                                                          const records::JsonLibrary& library) {
    auto count = NT_TRY(connection.query_row("SELECT count(*) FROM bookmarks", [](const db::Row& row) {
        return row.get<std::int64_t>(0);
    }));
    return records::RestorePreview{
        static_cast<std::uint32_t>(library.bookmarks.size()),
        static_cast<std::uint32_t>(library.collections.size()),
        static_cast<std::uint32_t>(library.tags.size()),
        library.exported_at,
        static_cast<std::uint32_t>(std::max<std::int64_t>(count, 0)),
    };
}

}  // namespace nt::library_io
