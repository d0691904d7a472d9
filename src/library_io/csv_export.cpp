/*
 * Builds the CSV text in memory: bookmarks and collections are read through the shared export
 * readers, the collections are turned into path texts, and each bookmark becomes one row. A
 * bookmark finds its path by collection uid, so the path map is complete before the first row is
 * written. The separator is passed in, and the same one has to reach the cell quoting and the row
 * joining, or a field could split in two. No state is kept between calls.
 */
#include "library_io/csv_export.hpp"

#include <langinfo.h>
#include <locale.h>

#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "library_io/export_readers.hpp"
#include "records/collection_records.hpp"

namespace nt::library_io {

namespace {

// "%Y-%m-%d %H:%M" in the computer's time zone, or empty for a text that is no RFC 3339
// date-time or a moment the local calendar cannot name.
std::string local_saved_text(std::string_view created_at) {
    auto instant = parse_rfc3339_instant(created_at, {.space_separator = true, .leap_second = true});
    if (!instant)
        return {};
    const std::time_t seconds = static_cast<std::time_t>(instant->seconds);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return {};
    char buffer[64];
    // strftime answers 0 when the result does not fit, which gives an empty text here too.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return std::string(buffer, n);
}

std::string join_tags(const std::vector<std::string>& tags, std::string_view joiner) {
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0)
            out += joiner;
        out += tags[i];
    }
    return out;
}

}  // namespace

std::unordered_map<std::string, std::string> export_collection_paths(
    std::span<const records::JsonCollection> collections) {
    // The keys are views of the uids inside `collections`, so the span's records must stay in
    // place while this map is used. For a repeated uid the last record wins.
    std::unordered_map<std::string_view, const records::JsonCollection*> by_uid;
    by_uid.reserve(collections.size());
    for (const auto& c : collections)
        by_uid[c.uid] = &c;

    std::unordered_map<std::string, std::string> paths;
    paths.reserve(collections.size());
    std::vector<std::string_view> names;
    for (const auto& start : collections) {
        names.clear();
        names.push_back(start.name);
        const records::JsonCollection* at = &start;
        // The count ends a loop that does not pass through the start: with three collections where
        // A is under B, and B and C are each other's parent, A's climb adds B, C, B and stops,
        // giving "B › C › B › A".
        for (std::size_t added = 0; added < collections.size(); ++added) {
            if (!at->parent)
                break;
            auto it = by_uid.find(*at->parent);
            // The uid is compared as well as the record, because with a repeated uid the map may
            // hold a different record than `start`.
            if (it == by_uid.end() || it->second == &start || it->second->uid == start.uid)
                break;
            at = it->second;
            names.push_back(at->name);
        }
        std::string path;
        // The names were gathered from the collection upwards, so they are read in reverse to put
        // the top level first.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (it != names.rbegin())
                path += " \u203a ";
            path += *it;
        }
        paths[start.uid] = std::move(path);
    }
    return paths;
}

char32_t csv_list_separator_for_decimal_point(std::string_view decimal_point) {
    return decimal_point == "," ? U';' : U',';
}

char32_t read_csv_list_separator() {
    // A locale object of our own rather than the process locale: the process may never
    // have called setlocale, and this stays safe on any thread.
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return U',';
    const char* point = nl_langinfo_l(RADIXCHAR, locale);
    const char32_t separator =
        csv_list_separator_for_decimal_point(point == nullptr ? "" : std::string_view(point));
    // `point` belongs to the locale object, so the separator has to be worked out before this
    // call.
    freelocale(locale);
    return separator;
}

// The apostrophe goes in before the quoting is decided, so it ends up inside the quotes: with ","
// as separator, =A1,B1 becomes "'=A1,B1". The prefix goes by the first character alone, so a note
// reading -5 is written as '-5. An empty text stays an empty field without quotes.
std::string csv_cell_text(std::string_view text, char32_t separator) {
    std::string field;
    if (!text.empty()) {
        switch (text.front()) {
            case '+':
            case '-':
            case '=':
            case '@':
            case '\t':
            case '\r':
                field += '\'';
                break;
            default:
                break;
        }
    }
    field += text;

    std::string sep;
    utf8::append_scalar(sep, separator);
    // Outer spaces are quoted too, since some readers trim them from a bare field.
    const bool quote = field.find(sep) != std::string::npos ||
                       field.find_first_of("\n\r\"") != std::string::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return field;
    std::string out;
    out.reserve(field.size() + 2);
    out += '"';
    // A quote inside the field is doubled: say "hi" becomes "say ""hi""".
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

db::DbResult<ExportText> write_library_csv(db::Connection& connection,
                                           const std::optional<std::vector<std::int64_t>>& ids,
                                           const records::CsvColumns& columns,
                                           char32_t separator) {
    auto bookmarks = NT_TRY(load_export_bookmarks(connection, ids, false));
    auto collections = NT_TRY(query_export_collections(connection));
    const auto paths = export_collection_paths(collections);

    ExportText out;
    // The mark lets spreadsheet applications recognise the text as UTF-8. It goes in directly,
    // outside any cell, because it must be the very first bytes.
    out.text = "\xEF\xBB\xBF";
    auto cell = [&](std::string_view text) { return csv_cell_text(text, separator); };
    out.text += records::join_csv_row(
        separator, {cell(columns.title), cell(columns.url), cell(columns.domain),
                    cell(columns.collection), cell(columns.tags), cell(columns.notes),
                    cell(columns.favorite), cell(columns.inbox), cell(columns.saved)});

    // The tag joiner uses the character that is not the separator, so joining tags does not by
    // itself force quotes around the cell.
    const std::string_view tag_joiner = separator == U',' ? "; " : ", ";
    for (const auto& b : bookmarks) {
        std::string path;
        if (b.collection) {
            if (auto it = paths.find(*b.collection); it != paths.end())
                path = it->second;
        }
        // The values must keep the order of the captions above. The inbox column is 1 while the
        // bookmark has no triage time. A collection uid without a path leaves its cell empty.
        out.text += records::join_csv_row(
            separator, {cell(b.title), cell(b.url), cell(b.domain), cell(path),
                        cell(join_tags(b.tags, tag_joiner)), cell(b.notes.value_or("")),
                        b.is_favorite ? "1" : "0", b.triaged_at ? "0" : "1",
                        local_saved_text(b.created_at)});
    }
    out.count = bookmarks.size();
    return out;
}

}  // namespace nt::library_io
