#include "library_io/json_check.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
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
    return trim_white_space(text).empty();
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

// A time already written in the stored form ("YYYY-MM-DDTHH:MM:SS.mmmZ", a real date and
// time of day) is its own stored form: nothing to trim or write again.
bool in_stored_form(std::string_view time) {
    return time.size() == 24 && time[10] == 'T' && time[19] == '.' && time[23] == 'Z' &&
           parse_rfc3339_instant(time).has_value();
}

bool normalize_in_place(std::string& time) {
    if (in_stored_form(time))
        return true;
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

// The uids and addresses seen: views of the bookmarks' own texts while the bookmarks stay
// in place as the check runs (the sets copy nothing), copies when each bookmark is dropped
// once checked.
template <typename Seen>
std::optional<RestoreProblem> check_bookmark(records::JsonBookmark& b, std::size_t index,
                                             std::unordered_set<Seen>& uids,
                                             std::unordered_set<Seen>& urls,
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
    if (in_stored_form(text))
        return std::string(text);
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

// Steps after the reading, before the bookmarks: the collections and tags are checked and
// tidied, and the collection uids gathered for the bookmarks' check.
std::optional<RestoreProblem> check_collections_and_tags(
    records::JsonLibrary& library, std::unordered_set<std::string>& collection_uids) {
    if (auto problem = check_collections(library.collections))
        return problem;
    if (auto problem = check_tags(library.tags))
        return problem;
    collection_uids.reserve(library.collections.size());
    for (const auto& c : library.collections)
        collection_uids.insert(c.uid);
    return std::nullopt;
}

Checked check_read(records::JsonLibrary library) {
    std::unordered_set<std::string> collection_uids;
    if (auto problem = check_collections_and_tags(library, collection_uids))
        return std::unexpected(std::move(*problem));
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

// What the fast reading came to.
enum class FastOutcome : std::uint8_t {
    // The check's answer (for kept bookmarks, the tidied document).
    answered,
    // The tree reader decides and words the problem.
    for_the_tree,
    // Bookmarks that came before the collections or tags can only be checked once the
    // whole document is read; they were not kept.
    needs_the_bookmarks,
};

// The fast reading, which checks each bookmark as it is read when the collections and tags
// come before the bookmarks in the text, as the export writes them; otherwise the checks
// run once the whole document is read. Every verdict is the one check_read gives on the
// whole document: a problem found along the way is held until the reading has gone through
// to the end, since a document that does not read, or is not a copy of ours, is refused for
// that first. Without `keep`, each bookmark is dropped once checked and only counted in
// `bookmarks_read`: the document answered has no bookmarks.
template <bool keep>
FastOutcome read_and_check_fast(std::string_view text, Checked& answer,
                                std::size_t& bookmarks_read) {
    using Seen = std::conditional_t<keep, std::string_view, std::string>;
    records::JsonLibrary library;
    bool collections_read = false;
    bool tags_read = false;
    // Decided at the first bookmark.
    std::optional<bool> as_read;
    std::optional<RestoreProblem> problem;
    std::unordered_set<std::string> collection_uids;
    std::unordered_set<Seen> uids;
    std::unordered_set<Seen> urls;
    [[maybe_unused]] const records::JsonBookmark* first_place = nullptr;
    std::size_t announced = 0;
    bookmarks_read = 0;

    const auto on_collections = [&](std::vector<records::JsonCollection>&) {
        collections_read = true;
        return true;
    };
    const auto on_tags = [&](std::vector<records::JsonTag>&) {
        tags_read = true;
        return true;
    };
    const auto on_bookmark = [&](records::JsonBookmark& bookmark) {
        ++bookmarks_read;
        if (!as_read) {
            as_read = collections_read && tags_read;
            if (!*as_read)
                return keep;
            problem = check_collections_and_tags(library, collection_uids);
            // The list was made room for all its bookmarks before the first was read, or
            // their number was announced.
            const std::size_t room =
                keep ? library.bookmarks.capacity()
                     : json::detail::list_room<records::JsonBookmark>(announced);
            uids.reserve(room);
            urls.reserve(room);
            if constexpr (keep)
                first_place = library.bookmarks.data();
        }
        if (!*as_read || problem)
            return true;
        if constexpr (keep) {
            // The sets hold views of the texts of the bookmarks in the list; were the list
            // moved to make room, they would point nowhere.
            if (library.bookmarks.data() != first_place)
                return false;
        }
        problem = check_bookmark(bookmark, bookmarks_read, uids, urls, collection_uids);
        return true;
    };

    using json::detail::FastKind;
    const bool read = json::detail::fast_visit_text(
        text, k_max_library_json_depth, [&](const json::detail::FastValue& root) {
            return json::detail::fast_kind(root) == FastKind::object &&
                   records::read_JsonLibrary_fast(root, library,
                                                  {on_collections, on_tags, on_bookmark, keep, &announced});
        });
    if (!keep && as_read == false)
        return FastOutcome::needs_the_bookmarks;
    // The marker as check_marker takes it: anything else is for the tree reader to word.
    if (!read || library.format != "noral-tac" || library.version > 1)
        return FastOutcome::for_the_tree;
    if (!as_read.value_or(false))
        answer = check_read(std::move(library));
    else if (problem)
        answer = std::unexpected(std::move(*problem));
    else
        answer = std::move(library);
    return FastOutcome::answered;
}

std::string_view without_byte_order_marks(std::string_view text) {
    constexpr std::string_view k_bom = "\xEF\xBB\xBF";
    while (text.starts_with(k_bom))
        text.remove_prefix(k_bom.size());
    return text;
}

Checked check_document(std::string_view text, bool fast) {
    text = without_byte_order_marks(text);
    if (fast) {
        Checked checked;
        std::size_t bookmarks = 0;
        if (read_and_check_fast<true>(text, checked, bookmarks) == FastOutcome::answered)
            return checked;
    }
    auto read = read_document_by_tree(text);
    if (!read)
        return read;
    return check_read(std::move(*read));
}

records::RestorePreview preview_of(const records::JsonLibrary& library, std::size_t bookmarks) {
    return records::RestorePreview{
        static_cast<std::uint32_t>(bookmarks),
        static_cast<std::uint32_t>(library.collections.size()),
        static_cast<std::uint32_t>(library.tags.size()),
        library.exported_at,
        0,
    };
}

}  // namespace

Checked check_library_json(std::string_view text) {
    return check_document(text, true);
}

Checked check_library_json_by_tree(std::string_view text) {
    return check_document(text, false);
}

std::expected<records::RestorePreview, records::RestoreProblem> check_library_json_preview(
    std::string_view text) {
    Checked checked;
    std::size_t bookmarks = 0;
    switch (read_and_check_fast<false>(without_byte_order_marks(text), checked, bookmarks)) {
        case FastOutcome::answered:
            break;
        case FastOutcome::for_the_tree:
            checked = check_library_json_by_tree(text);
            bookmarks = checked ? checked->bookmarks.size() : 0;
            break;
        case FastOutcome::needs_the_bookmarks:
            checked = check_library_json(text);
            bookmarks = checked ? checked->bookmarks.size() : 0;
            break;
    }
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return preview_of(*checked, bookmarks);
}

db::DbResult<records::RestorePreview> count_all_bookmarks(db::Connection& connection,
                                                          records::RestorePreview preview) {
    auto count = NT_TRY(connection.query_row("SELECT count(*) FROM bookmarks", [](const db::Row& row) {
        return row.get<std::int64_t>(0);
    }));
    preview.current = static_cast<std::uint32_t>(std::max<std::int64_t>(count, 0));
    return preview;
}

}  // namespace nt::library_io
