/*
 * Turns a bundle model into the text of a list file. build_list_bundle walks the model's sections
 * in order, reads bookmarks and collection names from the database and feeds from the caller's
 * span, and tidies each entry before keeping it. Entries gather in three places: loose items,
 * named sections and one feed section. A second pass settles clashing section names, and the
 * document is then serialized and measured against the size limits. Database errors end the build
 * at once, while an unusable entry is merely skipped.
 */
#include "lists/bundle.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/result.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "lists/format.hpp"
#include "lists/text_rules.hpp"
#include "records/list_file_records.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace nt::lists {

namespace {

using records::BundleItem;
using records::BundleOrigin;
using records::ListItem;

struct NamedSection {
    std::string title;
    std::vector<ListItem> entries;
};

struct BookmarkRow {
    std::string url;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> notes;
};

db::DbResult<std::optional<std::string>> collection_name(db::Connection& c, std::int64_t id) {
    auto st = NT_TRY(c.cached("SELECT name FROM collections WHERE id = ?1"));
    NT_TRY(st->bind_all(id));
    return st->query_optional([](const db::Row& row) { return row.get<std::string>(0); });
}

// A bookmark with deleted_at set gives no row, just like an id that does not exist, so the builder
// treats both as gone.
db::DbResult<std::optional<BookmarkRow>> bookmark_row(db::Connection& c, std::int64_t id) {
    auto st = NT_TRY(c.cached(
        "SELECT url, title, description, notes FROM bookmarks WHERE id = ?1 AND deleted_at IS NULL"));
    NT_TRY(st->bind_all(id));
    return st->query_optional([](const db::Row& row) -> db::DbResult<BookmarkRow> {
        return BookmarkRow{NT_TRY(row.get<std::string>(0)), NT_TRY(row.get<std::string>(1)),
                           NT_TRY(row.get<std::optional<std::string>>(2)),
                           NT_TRY(row.get<std::optional<std::string>>(3))};
    });
}

// The names come sorted from SQL but are sorted again here, because tidying can change them and
// make two equal, and unique only drops equal neighbours. The cut to 20 comes last, so repeats do
// not use up places and the first 20 in byte order stay.
db::DbResult<std::vector<std::string>> bookmark_tags(db::Connection& c, std::int64_t id) {
    auto st = NT_TRY(c.cached(
        "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = ?1 "
        "ORDER BY t.name"));
    NT_TRY(st->bind_all(id));
    std::vector<std::string> out;
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        if (auto tag = tidy_list_tag(NT_TRY(row.get<std::string>(0))))
            out.push_back(std::move(*tag));
        return {};
    }));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > 20)
        out.resize(20);
    return out;
}

std::optional<std::string> one_line(std::string_view text, std::size_t n) {
    return store::tidy_one_line_text(text, n);
}

}  // namespace

// For " Rock & Roll!" the trimmed, lower-cased text gives "rock", one '-' for the space, nothing
// more for "& " because the last character is already '-', then "roll" and a '-' for the '!',
// which the final loop removes: "rock-roll". A separator is not written while the result is empty,
// so there is no leading '-'. Letters outside a-z act as separators too.
std::string list_slug(std::string_view text) {
    const std::string lower = store::unicode_lower_case(trim_white_space(text));
    std::string out;
    for (std::size_t pos = 0; pos < lower.size();) {
        const auto d = utf8::decode_next(lower, pos);
        pos += d.length;
        const char32_t c = d.scalar;
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
            out.push_back(static_cast<char>(c));
        else if (!out.empty() && out.back() != '-')
            out.push_back('-');
    }
    // Only ASCII was written, so a cut by bytes cannot split a character. It can leave a '-' at
    // the end, which is why trimming follows it.
    if (out.size() > 64)
        out.resize(64);
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out;
}

db::DbResult<records::BundleListText> build_list_bundle(db::Connection& c, const records::BundleModel& model,
                                                        std::span<const BundleFeed> feeds,
                                                        std::string_view generator, std::string_view language,
                                                        std::string_view date) {
    // The keys are views into the uid strings of `feeds`, which must stay unchanged while the map
    // is in use. When two feeds share a uid, emplace keeps the first.
    std::unordered_map<std::string_view, const BundleFeed*> feeds_by_uid;
    feeds_by_uid.reserve(feeds.size());
    for (const auto& feed : feeds)
        feeds_by_uid.emplace(feed.uid, &feed);
    const std::string feed_section_name = one_line(model.feeds_section, 120).value_or("Feeds");

    // Both sets live across all sections, so a link that appears in two of them stays only in the
    // earlier one. Links and feeds are tracked apart: the same address may appear once as each.
    std::unordered_set<std::string> link_keys;
    std::unordered_set<std::string> feed_links;
    std::vector<ListItem> feed_entries;
    std::vector<ListItem> top;
    std::vector<NamedSection> named;
    std::uint32_t items = 0;
    std::uint32_t left = 0;

    for (const auto& section : model.sections) {
        std::optional<std::string> title;
        if (const auto* col = std::get_if<BundleOrigin::Collection>(&section.origin.value)) {
            // The stored name wins over the one in the model. The model's name serves when the
            // collection is gone or its stored name tidies to nothing; if that fails as well, the
            // section has no title and its entries become loose items.
            if (auto name = NT_TRY(collection_name(c, col->id)))
                title = one_line(*name, 120);
            if (!title)
                title = one_line(section.name, 120);
        } else if (const auto* tag = std::get_if<BundleOrigin::Tag>(&section.origin.value)) {
            title = one_line(tag->name, 120);
            if (!title)
                title = one_line(section.name, 120);
        }
        std::vector<ListItem> entries;
        for (const auto& item : section.items) {
            if (const auto* b = std::get_if<BundleItem::Bookmark>(&item.value)) {
                auto row = NT_TRY(bookmark_row(c, b->id));
                // `left` counts records that could not be found. Entries dropped further down for
                // a refused address or as repeats are not added to it.
                if (!row) {
                    ++left;
                    continue;
                }
                auto tags = NT_TRY(bookmark_tags(c, b->id));
                std::optional<std::string> description;
                if (b->use_note && row->notes)
                    description = store::tidy_multiline_text(*row->notes, 2000);
                // The description also steps in when a note was asked for but is absent or tidies
                // to nothing.
                if (!description && row->description)
                    description = store::tidy_multiline_text(*row->description, 2000);
                auto link = clean_list_link_url(row->url);
                auto* text = std::get_if<std::string>(&link);
                if (text == nullptr)
                    continue;
                // Addresses are compared by their key, so two spellings with the same key count as
                // one link. Without a key the cleaned address itself is compared. The first
                // spelling met is the one written out.
                std::string key = store::compute_url_key(*text).value_or(*text);
                if (!link_keys.insert(std::move(key)).second)
                    continue;
                entries.push_back(
                    {ListItem::Link{std::move(*text), one_line(row->title, 500), std::move(description), std::move(tags)}});
            } else {
                const auto& f = std::get<BundleItem::Feed>(item.value);
                auto it = feeds_by_uid.find(f.uid);
                if (it == feeds_by_uid.end()) {
                    ++left;
                    continue;
                }
                const BundleFeed& feed = *it->second;
                auto link = check_list_feed_url(feed.link);
                auto* text = std::get_if<std::string>(&link);
                if (text == nullptr || !feed_links.insert(*text).second)
                    continue;
                std::optional<std::string> site;
                // A refused site address costs the feed only its site; the entry itself stays.
                if (feed.site) {
                    auto checked = clean_list_link_url(*feed.site);
                    if (auto* s = std::get_if<std::string>(&checked))
                        site = std::move(*s);
                }
                std::optional<std::string> feed_title;
                if (feed.title)
                    feed_title = one_line(*feed.title, 500);
                entries.push_back({ListItem::Feed{std::move(*text), std::move(site), std::move(feed_title)}});
            }
        }
        // Counted here because the vector may be moved away below. Loose, named and feed entries
        // all add to the same total.
        items += static_cast<std::uint32_t>(entries.size());
        const auto move_into = [&](std::vector<ListItem>& into) {
            into.insert(into.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        };
        // Feed and link origins are merged across sections whatever name the model gave them.
        // Other origins need a title to become a named section, and without entries they leave no
        // trace in the file.
        if (std::holds_alternative<BundleOrigin::Feeds>(section.origin.value)) {
            move_into(feed_entries);
        } else if (std::holds_alternative<BundleOrigin::Links>(section.origin.value)) {
            move_into(top);
        } else if (!entries.empty()) {
            if (!title)
                move_into(top);
            else
                named.push_back({std::move(*title), std::move(entries)});
        }
    }

    std::vector<records::ListSection> finals;
    const std::string feed_lower = store::unicode_lower_case(feed_section_name);
    for (auto& section : named) {
        std::string title = std::move(section.title);
        // The feed section keeps its name and the other one gives way, ignoring case: with feeds
        // present and both words at their defaults, a collection "feeds" becomes "feeds · links".
        // If no feed was kept there is no clash, and the title stays.
        if (!feed_entries.empty() && store::unicode_lower_case(title) == feed_lower) {
            const std::string word = one_line(model.links_word, 120).value_or("links");
            if (auto renamed = one_line(title + " \u00B7 " + word, 120))
                title = std::move(*renamed);
        }
        // Sections whose final titles match exactly are joined, in the order they came; "Music"
        // and "music" stay apart. This runs after the renaming so that a renamed title can join an
        // equal one too.
        auto same = std::find_if(finals.begin(), finals.end(),
                                 [&](const records::ListSection& s) { return s.name == title; });
        if (same != finals.end())
            same->items.insert(same->items.end(), std::make_move_iterator(section.entries.begin()),
                               std::make_move_iterator(section.entries.end()));
        else
            finals.push_back({std::move(title), std::move(section.entries)});
    }
    if (!feed_entries.empty())
        finals.push_back({feed_section_name, std::move(feed_entries)});
    // Taken before `finals` is moved into the document, since the limit check below still needs
    // it.
    const std::size_t section_count = finals.size();

    records::ListDocument doc;
    doc.format = "noral";
    doc.app = "tac";
    doc.kind = "list";
    doc.version = "1.0";
    doc.generator = std::string(generator);
    doc.title = one_line(model.title, 120).value_or(std::string());
    // A title without ASCII letters or digits gives an empty slug, and the id is then left unset.
    if (auto slug = list_slug(doc.title); !slug.empty())
        doc.id = std::move(slug);
    doc.description = store::tidy_multiline_text(model.description, 2000);
    if (auto author = one_line(model.author_name, 120))
        doc.author = records::ListAuthor{std::move(author), std::nullopt};
    doc.license = "CC0-1.0";
    if (const std::string_view lang = trim_white_space(language); check_language_tag(lang))
        doc.language = std::string(lang);
    if (check_list_date(date))
        doc.updated = std::string(date);
    if (!finals.empty())
        doc.sections = std::move(finals);
    doc.items = std::move(top);

    records::BundleListText out;
    records::serialize_list_document(doc, out.text);
    out.text.push_back('\n');
    out.items = items;
    out.left = left;
    // Any one limit is enough to withhold the text, yet `too_big` holds its size in bytes even
    // when the item or section count was the cause. The newline added above keeps that size above
    // zero. `items` and `left` stay filled in.
    if (items > k_max_list_items || section_count > k_max_list_sections || out.text.size() > k_max_list_bytes) {
        out.too_big = static_cast<std::uint32_t>(std::min<std::size_t>(out.text.size(), 4'294'967'295u));
        out.text.clear();
    }
    return out;
}

}  // namespace nt::lists
