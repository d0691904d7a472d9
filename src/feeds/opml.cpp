/*
 * Carries the list of followed feeds out to an OPML document and back in. On the way out feed rows
 * become outlines, outlines become one string, and that string is written to the file atomically.
 * On the way in the reader collects outlines that have an address, and the import checks each
 * address and adds the feeds not yet in the table. The attribute noralName carries the person's
 * own name for a feed apart from the feed's title, so both survive an export followed by an
 * import.
 */
#include "feeds/opml.hpp"

#include <array>
#include <cstdio>

#include "core/text.hpp"
#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "feeds/xml_reader.hpp"
#include "library_io/library_files.hpp"
#include "records/import_progress.hpp"

namespace nt::feeds {

namespace {

// An attribute value as the document holds it; see render_opml_document for what cannot be
// written as it stands.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    for (std::size_t pos = 0; pos < value.size();) {
        // Ill-formed bytes are stepped over by the length the decoder reports, so one bad byte
        // does not lose the rest of the value.
        const auto d = utf8::decode_next(value, pos);
        const char32_t c = d.valid ? d.scalar : utf8::k_replacement;
        switch (c) {
            case U'&': out.append("&amp;"); break;
            case U'<': out.append("&lt;"); break;
            case U'>': out.append("&gt;"); break;
            case U'"': out.append("&quot;"); break;
            case U'\'': out.append("&apos;"); break;
            // Tab, line feed and carriage return go out as numeric references, because an XML
            // reader turns the bare characters in an attribute into spaces.
            case U'\t': out.append("&#9;"); break;
            case U'\n': out.append("&#10;"); break;
            case U'\r': out.append("&#13;"); break;
            default:
                if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
                    utf8::append_scalar(out, utf8::k_replacement);
                else if (d.valid)
                    out.append(value.substr(pos, d.length));
                else
                    utf8::append_scalar(out, utf8::k_replacement);
        }
        pos += d.length;
    }
    out.push_back('"');
}

// Starts with Thursday because day 0 of the system clock, 1 January 1970, was one.
constexpr std::array<std::string_view, 7> k_weekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A namespace prefix is ignored and so is case, so "x:Outline" counts as an outline.
bool is_outline_name(std::string_view qname) {
    const auto colon = qname.find(':');
    const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    return equals_ignoring_ascii_case(local, "outline");
}

}  // namespace

std::vector<OpmlOutline> build_opml_outlines(std::span<const FeedRow> feeds) {
    std::vector<OpmlOutline> outlines;
    outlines.reserve(feeds.size());
    for (const auto& f : feeds) {
        OpmlOutline o;
        // The visible text prefers the person's own name, then the feed's title, then the address.
        // The title below leaves the person's name out, and the name stays absent when none was
        // given.
        o.text = f.title ? *f.title : f.feed_title ? *f.feed_title : f.url;
        o.title = f.feed_title ? *f.feed_title : f.url;
        o.xml_url = f.url;
        o.html_url = f.site_url;
        o.name = f.title;
        outlines.push_back(std::move(o));
    }
    return outlines;
}

std::string rfc2822_utc_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so an instant before 1970 keeps its proper second and day.
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{secs - day};
    // The second remainder keeps the index from 0 to 6 for days before 1970: day -1 gives -1, then
    // 6, which is Wednesday.
    const auto weekday_index = static_cast<std::size_t>(((day.time_since_epoch().count() % 7) + 7) % 7);
    char buffer[64];
    // The names come from the tables above and not from the locale, so the text is the same on
    // every machine. They can be printed as C strings because each view covers a whole literal.
    std::snprintf(buffer, sizeof buffer, "%s, %u %s %04d %02d:%02d:%02d +0000", k_weekdays[weekday_index].data(),
                  static_cast<unsigned>(ymd.day()), k_months[static_cast<unsigned>(ymd.month()) - 1].data(),
                  static_cast<int>(ymd.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return buffer;
}

std::string render_opml_document(std::span<const OpmlOutline> outlines, std::chrono::system_clock::time_point now) {
    std::string out;
    // An estimate that saves reallocations; longer outlines still fit, since the string grows.
    out.reserve(256 + outlines.size() * 160);
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n"
               "    <title>Noral Tac feeds</title>\n    <dateCreated>");
    out.append(rfc2822_utc_text(now));
    out.append("</dateCreated>\n  </head>\n  <body>\n");
    for (const auto& o : outlines) {
        out.append("    <outline");
        append_attribute(out, "type", "rss");
        append_attribute(out, "text", o.text);
        append_attribute(out, "title", o.title);
        append_attribute(out, "xmlUrl", o.xml_url);
        if (o.html_url)
            append_attribute(out, "htmlUrl", *o.html_url);
        if (o.name)
            append_attribute(out, "noralName", *o.name);
        out.append("/>\n");
    }
    out.append("  </body>\n</opml>\n");
    return out;
}

std::expected<void, CommandError> write_opml_file(const std::filesystem::path& path,
                                                  std::span<const OpmlOutline> outlines) {
    const std::string text = render_opml_document(outlines, std::chrono::system_clock::now());
    if (auto written = library_io::write_file_atomically(path, text); !written)
        return std::unexpected(internal_error(written.error().detail));
    return {};
}

std::expected<std::vector<OpmlEntry>, CommandError> parse_opml_outlines(std::string_view text) {
    std::vector<OpmlEntry> entries;
    xml::PullReader reader(text, xml::ReaderOptions{true});
    for (;;) {
        const xml::Event e = reader.next();
        if (e == xml::Event::eof)
            break;
        // Start tags are taken at whatever depth they occur, so feeds inside folders come out as
        // one flat list. A folder itself has no address and is passed over below.
        if (e != xml::Event::start || !is_outline_name(reader.qname()))
            continue;
        std::optional<std::string> text_value, title_value, url_value, name_value;
        for (const auto& a : reader.attributes()) {
            if (a.malformed)
                continue;
            const std::string_view local = a.local();
            std::optional<std::string>* slot = nullptr;
            if (equals_ignoring_ascii_case(local, "text"))
                slot = &text_value;
            else if (equals_ignoring_ascii_case(local, "title"))
                slot = &title_value;
            else if (equals_ignoring_ascii_case(local, "xmlUrl"))
                slot = &url_value;
            else if (equals_ignoring_ascii_case(local, "noralName"))
                slot = &name_value;
            // When two attributes differ only in case or prefix, the later one wins.
            if (slot)
                *slot = std::string(trim_white_space(a.value));
        }
        if (!url_value || url_value->empty())
            continue;
        auto present = [](std::optional<std::string>& v) {
            if (v && v->empty())
                v.reset();
        };
        present(text_value);
        present(title_value);
        present(name_value);
        OpmlEntry entry;
        entry.url = *url_value;
        // An export writes the address as the title of a feed without one. Such a title says
        // nothing, so the text is used instead: title equal to the address and text "News" give
        // "News".
        entry.title = title_value && *title_value != *url_value ? title_value : text_value;
        entry.name = name_value;
        entries.push_back(std::move(entry));
    }
    // Entries read before the document breaks off are still returned; the check below is for
    // documents that gave none.
    if (!entries.empty())
        return entries;
    // An OPML document without feeds is a valid empty list as long as the reader did not fail.
    // Anything else without entries is an error.
    if (!reader.failed() && ascii_lowercase(text).find("<opml") != std::string::npos)
        return entries;
    return std::unexpected(invalid_request_error("Not an OPML file"));
}

bool feed_address_is_web(std::string_view text) {
    const auto parsed = url::parse_url(trim_white_space(text));
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

db::DbResult<OpmlImportOutcome> import_opml_feed_entries(db::Connection& library, std::span<const OpmlEntry> entries,
                                                        const store::EmitEventFn& emit) {
    // A database error returns before the commit at the end, so the import is not committed in
    // part.
    auto transaction = NT_TRY(db::Transaction::begin(library));
    OpmlImportOutcome outcome;
    const auto total = static_cast<std::uint32_t>(entries.size());
    std::uint32_t done = 0;
    for (const auto& entry : entries) {
        ++done;
        // An address that fails the check is recorded and the import goes on. A web address counts
        // as refused, other text as invalid.
        if (auto checked = validate_feed_url(entry.url); !checked) {
            outcome.skipped.push_back({entry.title.value_or(entry.url), entry.url,
                                       feed_address_is_web(entry.url) ? SkipReason::refused : SkipReason::invalid_url});
        } else {
            // The normalised form is both looked up and stored, so two spellings with the same
            // normal form add one feed and the second counts as existing.
            const std::string address = checked->href();
            auto exists = NT_TRY(library.cached("SELECT EXISTS (SELECT 1 FROM feeds WHERE url = ?1)"));
            NT_TRY(exists->bind_all(address));
            if (NT_TRY(exists->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); })) != 0) {
                ++outcome.existing;
            } else {
                std::optional<std::string_view> name;
                if (entry.name)
                    name = *entry.name;
                const FeedRow added = NT_TRY(insert_feed_row(library, address, name, FeedDestination::feeds));
                ++outcome.added;
                // Titles are handed back with the uid of the new feed and are not stored here.
                if (entry.title)
                    outcome.titles.emplace_back(added.uid, *entry.title);
            }
        }
        // Reached for added, existing and skipped entries alike, so the last event has done equal
        // to total.
        if (emit)
            emit("import-progress", records::import_progress_payload({done, total}));
    }
    NT_TRY(transaction.commit());
    return outcome;
}

}  // namespace nt::feeds
