/*
 * Turns a list's text into a ParsedList, or into a ListReadError that says why it is refused.
 * parse_list_file first settles everything that can refuse the text: size, JSON, header, title,
 * sections and item count. It then fills the optional details and hands the items, group by group,
 * to a Reader that writes links, feeds and counters into the same ParsedList. The groups hold
 * pointers into the parsed JSON document, which therefore has to stay alive and unchanged until
 * the last item is read.
 */
#include "lists/format.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "lists/text_rules.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace nt::lists {

namespace {

using Json = nlohmann::json;
using Kind = ListReadError::Kind;

// The member tables serve count_unknown alone; the reading code names its members itself. A member
// that is read but not entered here would be reported as a skipped detail in lists with a minor
// version above 0.
constexpr std::array<std::string_view, 16> k_document_members = {
    "$schema", "format",      "app",    "kind",    "version",  "generator", "id",       "title",
    "description", "author", "license", "language", "updated", "homepage",  "sections", "items"};
constexpr std::array<std::string_view, 2> k_author_members = {"name", "url"};
constexpr std::array<std::string_view, 2> k_section_members = {"name", "items"};
constexpr std::array<std::string_view, 5> k_link_members = {"type", "url", "title", "description", "tags"};
constexpr std::array<std::string_view, 4> k_feed_members = {"type", "url", "site", "title"};

// Plain range comparisons keep these three tests to ASCII whatever the locale, so a byte of a
// multi-byte UTF-8 character fails them.
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return is_lower(c) || (c >= 'A' && c <= 'Z');
}

// Looks at one level, without descending into values. The callers make sure of an object first,
// because items() on an array would yield indexes as keys. A link with "type", "url" and "rating"
// gives 1.
template <std::size_t N>
std::uint32_t count_unknown(const Json& object, const std::array<std::string_view, N>& known) {
    std::uint32_t n = 0;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end())
            ++n;
    }
    return n;
}

// Returns a pointer into the object, valid while the object lives. A member that is present but
// null gives a non-null pointer to a JSON null, so callers that treat null as absent test for it
// themselves.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type looks the same as a missing one to the caller; this is how a bad detail
// is dropped without failing the list.
const std::string* string_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> one_line(const Json& object, std::string_view key, std::size_t n) {
    const std::string* s = string_member(object, key);
    return s ? store::tidy_one_line_text(*s, n) : std::nullopt;
}

std::optional<std::string> several_lines(const Json& object, std::string_view key, std::size_t n) {
    const std::string* s = string_member(object, key);
    return s ? store::tidy_multiline_text(*s, n) : std::nullopt;
}

// A refused address is dropped here without touching the counters, unlike the address of an entry
// in read_link.
std::optional<std::string> cleaned_link(const Json& object, std::string_view key) {
    const std::string* s = string_member(object, key);
    if (!s)
        return std::nullopt;
    auto checked = clean_list_link_url(*s);
    if (auto* text = std::get_if<std::string>(&checked))
        return std::move(*text);
    return std::nullopt;
}

// The text is taken exactly as written or not at all; nothing is trimmed or corrected before the
// check.
template <typename Check>
std::optional<std::string> checked_text(const Json& object, std::string_view key, Check check) {
    const std::string* s = string_member(object, key);
    if (s && check(*s))
        return *s;
    return std::nullopt;
}

// The items of one group: missing or null is none, an array is taken, anything else
// refuses the text.
std::optional<const Json*> group_items(const Json& holder) {
    // Static because its address is returned: callers can iterate an empty array instead of
    // handling a null pointer.
    static const Json k_none = Json::array();
    const Json* items = member(holder, "items");
    if (items == nullptr || items->is_null())
        return &k_none;
    if (!items->is_array())
        return std::nullopt;
    return items;
}

// Duplicates are compared after tidying, so two spellings that tidy to the same tag count once.
// The cap applies to tags held, not to elements read: unusable elements take up no place.
void add_tags(std::vector<std::string>& held, const Json& tags) {
    if (!tags.is_array())
        return;
    for (const auto& element : tags) {
        if (held.size() >= k_max_link_tags)
            return;
        if (!element.is_string())
            continue;
        auto tag = tidy_list_tag(element.get_ref<const std::string&>());
        if (tag && std::find(held.begin(), held.end(), *tag) == held.end())
            held.push_back(std::move(*tag));
    }
}

// Carries what must be remembered from one item to the next in a single pass over all groups. It
// writes through a reference, so the list has to outlive it.
struct Reader {
    ParsedList& list;
    // Maps a link's key to its index in list.links. An index stays right when the vector grows,
    // where a pointer or reference would dangle.
    std::unordered_map<std::string, std::size_t> link_keys;
    std::unordered_set<std::string> feed_links;

    // The number of entries accepted so far. It has to be read before the new entry is pushed:
    // with 3 links and 1 feed held, the next entry gets 4, whichever kind it is.
    std::uint32_t next_at() const {
        return static_cast<std::uint32_t>(list.links.size() + list.feeds.size());
    }

    void add_refusal(LinkRefusal refusal) {
        if (refusal == LinkRefusal::not_web)
            ++list.not_web;
        else
            ++list.invalid;
    }

    // Accepts a new link, or merges a repeated one into its first appearance. Each call that gets
    // here ends in one new link or one step of a counter.
    void read_link(const Json& item, const std::optional<std::string>& section) {
        const std::string* url = string_member(item, "url");
        if (!url) {
            ++list.invalid;
            return;
        }
        auto checked = clean_list_link_url(*url);
        if (auto* refusal = std::get_if<LinkRefusal>(&checked)) {
            add_refusal(*refusal);
            return;
        }
        std::string link = std::get<std::string>(std::move(checked));
        // Different spellings with the same key count as one link. A link for which no key can be
        // computed is compared by its full text.
        std::string key = store::compute_url_key(link).value_or(link);
        std::vector<std::string> tags;
        if (const Json* t = member(item, "tags"))
            add_tags(tags, *t);
        // The first appearance keeps its address, title and description, even where it has no
        // title and the repeat does; the repeat adds just tags and its section. If the earlier
        // link holds 19 tags and the repeat brings 3 new ones, the first is added and the other
        // two are dropped.
        if (auto it = link_keys.find(key); it != link_keys.end()) {
            ParsedLink& earlier = list.links[it->second];
            for (auto& tag : tags) {
                if (earlier.tags.size() >= k_max_link_tags)
                    break;
                if (std::find(earlier.tags.begin(), earlier.tags.end(), tag) == earlier.tags.end())
                    earlier.tags.push_back(std::move(tag));
            }
            if (section && std::find(earlier.sections.begin(), earlier.sections.end(), *section) ==
                               earlier.sections.end())
                earlier.sections.push_back(*section);
            ++list.repeated;
            return;
        }
        ParsedLink parsed;
        parsed.url = std::move(link);
        parsed.title = one_line(item, "title", k_max_entry_title_chars);
        parsed.description = several_lines(item, "description", k_max_description_chars);
        parsed.tags = std::move(tags);
        if (section)
            parsed.sections.push_back(*section);
        parsed.at = next_at();
        // The size before the push is the index the link is about to get, so these two lines must
        // stay in this order.
        link_keys.emplace(std::move(key), list.links.size());
        list.links.push_back(std::move(parsed));
    }

    // Repeats are found by the checked address itself, not by a key, and nothing is merged: the
    // first feed keeps its title, site and section.
    void read_feed(const Json& item, const std::optional<std::string>& section) {
        const std::string* url = string_member(item, "url");
        if (!url) {
            ++list.invalid;
            return;
        }
        auto checked = check_list_feed_url(*url);
        if (auto* refusal = std::get_if<LinkRefusal>(&checked)) {
            add_refusal(*refusal);
            return;
        }
        std::string link = std::get<std::string>(std::move(checked));
        // insert takes a copy, so link still holds its text for the move into parsed.url below.
        if (!feed_links.insert(link).second) {
            ++list.repeated;
            return;
        }
        ParsedFeed parsed;
        parsed.url = std::move(link);
        parsed.title = one_line(item, "title", k_max_entry_title_chars);
        parsed.site = cleaned_link(item, "site");
        parsed.section = section;
        parsed.at = next_at();
        list.feeds.push_back(std::move(parsed));
    }

    // An item that is no object, has no string "type" or has another type counts as skipped. That
    // is different from invalid, which counts links and feeds whose address is missing or refused.
    void read_item(const Json& item, const std::optional<std::string>& section) {
        const std::string* type = item.is_object() ? string_member(item, "type") : nullptr;
        const bool link = type && *type == "link";
        const bool feed = type && *type == "feed";
        if (!link && !feed) {
            ++list.skipped_items;
            return;
        }
        // Unknown members are counted before the entry is judged, so an entry that turns out
        // repeated or refused still adds to the total.
        if (list.newer)
            list.skipped_details += link ? count_unknown(item, k_link_members) : count_unknown(item, k_feed_members);
        if (link)
            read_link(item, section);
        else
            read_feed(item, section);
    }
};

// items points into the parsed document or at the static empty array of group_items, and is never
// null.
struct Group {
    std::optional<std::string> name;
    const Json* items;
};

}  // namespace

// The emptiness test comes first because front() and begin() + 1 need at least one character. For
// a single letter the remaining range is empty and all_of is true.
bool is_application_word(std::string_view text) {
    if (text.empty() || text.size() > 32 || !is_lower(text.front()))
        return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_list_id(std::string_view text) {
    if (text.empty() || text.size() > 64 || !(is_lower(text.front()) || is_digit(text.front())))
        return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Cuts one subtag from the front on each pass. "pt-BR" passes as "pt" and "BR"; "en-" fails
// because the subtag after the dash is empty, and "x-abc" fails because its first subtag has one
// letter.
bool check_language_tag(std::string_view text) {
    bool first = true;
    while (true) {
        const std::size_t dash = text.find('-');
        // Without a dash the count is npos, and substr then takes the whole rest.
        const std::string_view subtag = text.substr(0, dash);
        if (first) {
            if (subtag.size() < 2 || subtag.size() > 3 || !std::all_of(subtag.begin(), subtag.end(), is_alpha))
                return false;
        } else if (subtag.size() < 2 || subtag.size() > 8 ||
                   !std::all_of(subtag.begin(), subtag.end(), [](char c) { return is_alpha(c) || is_digit(c); })) {
            return false;
        }
        if (dash == std::string_view::npos)
            return true;
        text.remove_prefix(dash + 1);
        first = false;
    }
}

// The length test comes first so that the fixed positions below exist, and the digit test comes
// before number(), which subtracts '0' without checking.
bool check_list_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!is_digit(text[i]))
            return false;
    const auto number = [&](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    // The month has to be in range before it is used as an index into k_days.
    if (month < 1 || month > 12 || day < 1)
        return false;
    constexpr std::array<int, 12> k_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not, so "2000-02-29" passes and "1900-02-29" fails.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = month == 2 && leap ? 29 : k_days[static_cast<std::size_t>(month - 1)];
    return day <= days;
}

// "1.12" is supported with minor 12, and "2.0" is newer. "1", "1.01", "0.9" and "1.2.3" are
// malformed; in the last, the minor part "2.3" holds a character that is no digit.
ListVersion read_list_version(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return {};
    const std::string_view major = text.substr(0, dot);
    const std::string_view minor = text.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), is_digit) && (s.size() == 1 || s.front() != '0');
    };
    if (!digits(major) || !digits(minor))
        return {};
    if (major == "0")
        return {};
    if (major.size() >= 10 || major != "1")
        return {VersionCheck::newer, 0};
    // Four digits keep the value at 9999 or less, well inside 32 bits. The limit is tested after
    // the major version, so "1.10000" is malformed but "2.10000" is newer.
    if (minor.size() > 4)
        return {};
    std::uint32_t value = 0;
    for (char c : minor)
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return {VersionCheck::supported, value};
}

// The order of the checks decides which error is told when several apply: a list for another
// application gives other_app even if its version is malformed.
std::expected<ParsedList, ListReadError> parse_list_file(std::string_view text) {
    const auto fail = [](Kind kind, std::string app = {}) {
        return std::unexpected(ListReadError{kind, std::move(app)});
    };
    if (text.size() > k_max_list_bytes)
        return fail(Kind::too_big);
    // Drops a UTF-8 byte order mark before parsing. Its three bytes have already counted towards
    // the size limit.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    auto parsed = json::parse_json_to_depth(text, k_max_list_depth);
    if (!parsed || !parsed->is_object())
        return fail(Kind::not_a_list);
    const Json& doc = *parsed;

    const std::string* format = string_member(doc, "format");
    if (!format || *format != "noral")
        return fail(Kind::not_a_list);
    const std::string* app = string_member(doc, "app");
    // The word must be well formed before it is compared, so what other_app carries into a message
    // is at most 32 plain characters.
    if (!app || !is_application_word(*app))
        return fail(Kind::not_a_list);
    if (*app != "tac")
        return fail(Kind::other_app, *app);
    const std::string* kind = string_member(doc, "kind");
    if (!kind || !is_application_word(*kind))
        return fail(Kind::not_a_list);
    // A well-formed but unknown kind is taken for something a newer application can read; a
    // malformed one means that this is no list.
    if (*kind != "list")
        return fail(Kind::needs_newer_app);
    const std::string* version_text = string_member(doc, "version");
    if (!version_text)
        return fail(Kind::not_a_list);
    const ListVersion version = read_list_version(*version_text);
    if (version.check == VersionCheck::malformed)
        return fail(Kind::not_a_list);
    if (version.check == VersionCheck::newer)
        return fail(Kind::needs_newer_app);

    ParsedList list;
    auto title = one_line(doc, "title", k_max_title_chars);
    if (!title)
        return fail(Kind::not_a_list);
    list.title = std::move(*title);

    std::vector<Group> groups;
    const Json* sections = member(doc, "sections");
    if (sections != nullptr && !sections->is_null()) {
        // group_items and one_line below rely on each section being an object. One stray element
        // refuses the text, unlike a stray item, which is just counted.
        if (!sections->is_array() ||
            !std::all_of(sections->begin(), sections->end(), [](const Json& s) { return s.is_object(); }))
            return fail(Kind::not_a_list);
        if (sections->size() > k_max_list_sections)
            return fail(Kind::too_big);
        for (const Json& section : *sections) {
            auto items = group_items(section);
            if (!items)
                return fail(Kind::not_a_list);
            // A section without a usable name is kept as an unnamed group, so its items are read
            // as if they stood outside any section.
            groups.push_back({one_line(section, "name", k_max_title_chars), *items});
        }
    }
    auto top = group_items(doc);
    if (!top)
        return fail(Kind::not_a_list);
    // Items outside sections come last, wherever "items" stands in the document. A link that is
    // also in a section therefore keeps the section's version as its first appearance.
    groups.push_back({std::nullopt, *top});

    // Counts raw elements over all groups, before anything is judged: 4,000 in sections and 1,001
    // outside make 5,001 and are refused. A list whose items all turn out unusable is not empty by
    // this count and is still accepted.
    std::size_t elements = 0;
    for (const auto& group : groups)
        elements += group.items->size();
    if (elements > k_max_list_items)
        return fail(Kind::too_big);
    if (elements == 0)
        return fail(Kind::empty);

    list.version = "1." + std::to_string(version.minor);
    list.generator = one_line(doc, "generator", k_max_generator_chars);
    list.id = checked_text(doc, "id", is_list_id);
    list.description = several_lines(doc, "description", k_max_description_chars);
    const Json* author = member(doc, "author");
    if (author != nullptr && author->is_object()) {
        list.author_name = one_line(*author, "name", k_max_title_chars);
        list.author_url = cleaned_link(*author, "url");
    }
    list.license = one_line(doc, "license", k_max_license_chars);
    list.language = checked_text(doc, "language", check_language_tag);
    list.updated = checked_text(doc, "updated", check_list_date);
    list.homepage = cleaned_link(doc, "homepage");

    // Counts named sections as written, including ones with no items and ones that share a name.
    list.sections = static_cast<std::uint32_t>(
        std::count_if(groups.begin(), groups.end(), [](const Group& g) { return g.name.has_value(); }));
    // Has to be set before the Reader runs, because read_item decides by it whether to count
    // unknown members.
    list.newer = version.minor > 0;
    if (list.newer) {
        list.skipped_details = count_unknown(doc, k_document_members);
        if (author != nullptr && author->is_object())
            list.skipped_details += count_unknown(*author, k_author_members);
        if (sections != nullptr && sections->is_array())
            for (const Json& section : *sections)
                list.skipped_details += count_unknown(section, k_section_members);
    }

    Reader reader{list, {}, {}};
    // elements is an upper bound for the links, so the map need not rehash while it is filled.
    reader.link_keys.reserve(elements);
    reader.feed_links.reserve(16);
    for (const auto& group : groups)
        for (const Json& item : *group.items)
            reader.read_item(item, group.name);
    // The list owns all its strings and keeps no pointer into the parsed document, which ends with
    // this function.
    return list;
}

// parse_list_file does not return unreadable itself; that kind is there for callers that fail to
// get the text.
std::string list_read_error_message(const ListReadError& error) {
    switch (error.kind) {
        case Kind::not_a_list:
            return "This file isn't a Noral list";
        case Kind::needs_newer_app:
            return "This list needs a newer Noral Tac";
        case Kind::other_app:
            return "This list is for Noral app \"" + error.app + "\"";
        case Kind::too_big:
            return "A list is at most 2 MB and 5,000 items";
        case Kind::empty:
            return "This list is empty";
        case Kind::unreadable:
            return "The file could not be read";
    }
    return "This file isn't a Noral list";
}

}  // namespace nt::lists
