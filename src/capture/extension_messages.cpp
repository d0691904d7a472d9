/*
 * Turns one request line into an Envelope and an extension message into a reply. The line is read
 * in two steps, the envelope first and then the message inside it, and a message that cannot be
 * read is kept as an error so that it still gets an answer. handle_extension_message then notes
 * the calling browser, checks the protocol, runs the matching branch and saves the contacts last.
 * It sends nothing itself: the reply text and the flags in ExtensionResult tell the caller what to
 * do next. The replies are JSON built by hand with their keys in alphabetical order.
 */
#include "capture/extension_messages.hpp"

#include <unordered_map>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "library_io/capture_connections.hpp"
#include "store/bookmark_query.hpp"
#include "store/collections.hpp"
#include "store/counts.hpp"

#ifndef NT_APP_VERSION
// Used when the build defines no version; the text goes out in the hello and incompatible replies.
#define NT_APP_VERSION "0.0.0"
#endif

namespace nt::capture {

namespace {

using Json = nlohmann::json;
using json::defaulted_field;
using json::field;
using records::extension::Filter;
using records::extension::FilterKind;
using records::extension::MessageType;

constexpr std::size_t k_quick_search_limit = 50;
constexpr std::size_t k_quick_search_max_chars = 500;

// The host cannot pass on an answer over 1 MiB (the browser's limit for a message to the
// extension, and the relay's for a line with its line feed), so the search answer is held
// under that whatever the library holds: texts are cut to what the popup can show, and the
// lists keep their leading entries that fit, the matches before the collections.
constexpr std::size_t k_quick_search_reply_budget = 1048576 - 1;
// What the members besides the two lists can take: the counts, "more" and "ok".
constexpr std::size_t k_quick_search_reply_reserve = 1024;
// These caps shorten the texts before they are written as JSON. Escaping can lengthen a text again
// afterwards, so they do not replace the byte check made on each finished entry.
constexpr std::size_t k_quick_search_title_chars = 500;
constexpr std::size_t k_quick_search_url_chars = 2048;
constexpr std::size_t k_quick_search_domain_chars = 253;
constexpr std::size_t k_quick_search_name_chars = 100;
constexpr std::size_t k_quick_search_max_collections = 500;

// Hands the value on unchanged, so the envelope can carry a message whose shape is not known yet.
json::ReadResult<Json> read_any(const Json& value) {
    return value;
}

// Built on the first call and shared afterwards; initialising a function's static is thread-safe.
// The order of the fields is part of the protocol, because the array form is read by position:
// ["hello", 1, "2.0", "edge"] gives protocol 1, version 2.0 and browser edge. Moving a row here
// changes what such a message means.
const json::RecordReader<HelloMessage>& hello_reader() {
    static const json::RecordReader<HelloMessage> r{
        "Hello",
        {defaulted_field("protocol", &HelloMessage::protocol),
         defaulted_field("version", &HelloMessage::version),
         defaulted_field("browser", &HelloMessage::browser)}};
    return r;
}

// Only request_id and url have no default. A capture without a protocol is still read, and is
// turned down later by the protocol check with a more telling reply.
const json::RecordReader<CaptureMessage>& capture_reader() {
    static const json::RecordReader<CaptureMessage> r{
        "Capture",
        {defaulted_field("protocol", &CaptureMessage::protocol),
         defaulted_field("version", &CaptureMessage::version),
         defaulted_field("browser", &CaptureMessage::browser),
         field("request_id", &CaptureMessage::request_id),
         field("url", &CaptureMessage::url),
         defaulted_field("title", &CaptureMessage::title),
         defaulted_field("reading", &CaptureMessage::reading)}};
    return r;
}

// A missing query stays empty, which run_quick_search treats as no search text.
const json::RecordReader<SearchMessage>& search_reader() {
    static const json::RecordReader<SearchMessage> r{
        "Search",
        {defaulted_field("protocol", &SearchMessage::protocol),
         defaulted_field("query", &SearchMessage::query),
         defaulted_field("filter", &SearchMessage::filter, &records::extension::read_Filter)}};
    return r;
}

const json::RecordReader<ShowMessage>& show_reader() {
    static const json::RecordReader<ShowMessage> r{
        "Show", {defaulted_field("protocol", &ShowMessage::protocol)}};
    return r;
}

const json::RecordReader<LookupMessage>& lookup_reader() {
    static const json::RecordReader<LookupMessage> r{
        "Lookup",
        {defaulted_field("protocol", &LookupMessage::protocol),
         field("url", &LookupMessage::url)}};
    return r;
}

// Holds the tag from a first pass over an object message; the reader chosen by it then goes over
// the same object again.
struct TypeOnly {
    std::string type;
};

const json::RecordReader<TypeOnly>& type_reader() {
    static const json::RecordReader<TypeOnly> r{"Message", {field("type", &TypeOnly::type)}};
    return r;
}

// Widens the result for one message type to the variant. Both the error and the value are moved,
// so nothing is copied on the way.
template <typename M>
json::ReadResult<Message> as_message(json::ReadResult<M> read) {
    if (!read)
        return std::unexpected(std::move(read.error()));
    return Message(std::move(*read));
}

json::ReadResult<Message> read_variant(MessageType type, const Json& members) {
    switch (type) {
        case MessageType::hello:
            return as_message(hello_reader()(members));
        case MessageType::capture:
            return as_message(capture_reader()(members));
        case MessageType::search:
            return as_message(search_reader()(members));
        case MessageType::show:
            return as_message(show_reader()(members));
        case MessageType::lookup:
            return as_message(lookup_reader()(members));
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that checks enum switches can point out a new message type that is not handled.
    return std::unexpected(json::ReadError{"unknown message type"});
}

struct EnvelopeFields {
    std::optional<std::string> caller;
    Json message;
};

const json::RecordReader<EnvelopeFields>& envelope_reader() {
    static const json::RecordReader<EnvelopeFields> r{
        "Envelope",
        {json::optional_field("caller", &EnvelopeFields::caller),
         field("message", &EnvelopeFields::message, &read_any)}};
    return r;
}

// Only the object form counts as an assistant message; an array that starts with "mcp" goes to the
// extension reader. The string check must come before get_ref, which throws on another type.
bool is_assistant_message(const Json& message) {
    if (!message.is_object())
        return false;
    const auto type = message.find("type");
    return type != message.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "mcp";
}

json::ReadResult<Envelope> read_envelope(const Json& value) {
    // An error returns here, so the lookups below run only on a value the reader accepted: an
    // object with "message", or an array whose second element is the message.
    auto fields = NT_TRY(envelope_reader()(value));
    // The message's own repeated keys are only known on the parsed tree, not on the copy.
    const Json& original = value.is_object() ? value.at("message") : value.at(1);
    Envelope out;
    out.caller = std::move(fields.caller);
    out.assistant = is_assistant_message(original);
    // A bad message does not fail the envelope. The error is stored, and handle_extension_message
    // answers it with "invalid_request".
    if (!out.assistant)
        out.extension = read_extension_message(original);
    // The envelope takes its own copy of the message, since the parsed tree is only borrowed here.
    out.message = std::move(fields.message);
    return out;
}

// The match is exact and in lower case: "edge" is recognised, "Edge" is not. An unrecognised name
// is no error, but then no contact is noted, no status change is reported and a captured link gets
// the general extension source.
std::optional<store::CaptureBrowser> recognised_browser(const std::optional<std::string>& name) {
    if (!name)
        return std::nullopt;
    if (*name == "chrome")
        return store::CaptureBrowser::chrome;
    if (*name == "edge")
        return store::CaptureBrowser::edge;
    if (*name == "firefox")
        return store::CaptureBrowser::firefox;
    if (*name == "safari")
        return store::CaptureBrowser::safari;
    return std::nullopt;
}

store::BookmarkSource capture_source(std::optional<store::CaptureBrowser> browser) {
    if (!browser)
        return store::BookmarkSource::extension;
    switch (*browser) {
        case store::CaptureBrowser::chrome:
            return store::BookmarkSource::chrome;
        case store::CaptureBrowser::edge:
            return store::BookmarkSource::edge;
        case store::CaptureBrowser::firefox:
            return store::BookmarkSource::firefox;
        case store::CaptureBrowser::safari:
            return store::BookmarkSource::safari;
    }
    return store::BookmarkSource::extension;
}

// Carries this side's protocol and version, so the extension can tell which versions failed to
// match.
std::string incompatible_reply() {
    json::JsonWriter w;
    w.begin_object();
    w.key("code").string("incompatible_protocol");
    w.key("message").string(k_incompatible_message);
    w.key("ok").boolean(false);
    w.key("protocol").unsigned_integer(k_extension_protocol);
    w.key("version").string(extension_app_version());
    w.end_object();
    return w.take();
}

std::string hello_reply() {
    json::JsonWriter w;
    w.begin_object();
    w.key("name").string(k_app_name);
    w.key("ok").boolean(true);
    w.key("protocol").unsigned_integer(k_extension_protocol);
    w.key("version").string(extension_app_version());
    w.end_object();
    return w.take();
}

// "reading" and "restored" are written only when true, so a reader must take a missing key as
// false. A plain save of bookmark 7 gives "bookmark_id", "ok" and "outcome" alone.
std::string capture_reply(const CaptureResult& result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("bookmark_id").integer(result.bookmark_id);
    w.key("ok").boolean(true);
    w.key("outcome").string(result.outcome);
    if (result.reading)
        w.key("reading").boolean(true);
    if (result.restored)
        w.key("restored").boolean(true);
    w.end_object();
    return w.take();
}

std::string ok_reply() {
    return R"({"ok":true})";
}

struct Common {
    std::optional<std::uint32_t> protocol;
    std::optional<std::string> version;
    std::optional<std::string> browser;
};

// Each message type has a protocol, but only hello and capture name a browser. Search, show and
// lookup therefore never note a contact or trigger a save. A new type that carries a browser must
// be added to the condition below, or its browser is dropped without notice.
Common common_of(const Message& message) {
    return std::visit(
        [](const auto& m) -> Common {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HelloMessage> || std::is_same_v<M, CaptureMessage>)
                return {m.protocol, m.version, m.browser};
            else
                return {m.protocol, std::nullopt, std::nullopt};
        },
        message);
}

std::string quick_search_item(const store::Bookmark& b) {
    json::JsonWriter w;
    w.begin_object();
    w.key("collection_id").optional_integer(b.collection_id);
    w.key("created_at").string(b.created_at);
    w.key("domain").string(take_first_chars(b.domain, k_quick_search_domain_chars));
    w.key("favorite").boolean(b.is_favorite);
    w.key("id").integer(b.id);
    // A bookmark counts as in the inbox as long as it has no triage time.
    w.key("inbox").boolean(!b.triaged_at.has_value());
    w.key("title").string(take_first_chars(b.title, k_quick_search_title_chars));
    // The address may be cut here, so the id, not this text, identifies the bookmark.
    w.key("url").string(take_first_chars(b.url, k_quick_search_url_chars));
    w.end_object();
    return w.take();
}

}  // namespace

std::string_view extension_app_version() {
    return NT_APP_VERSION;
}

json::ReadResult<Message> read_extension_message(const Json& value) {
    if (value.is_object()) {
        const auto tag = NT_TRY(type_reader()(value));
        const auto type = NT_TRY(records::extension::message_type_from_name(tag.type));
        return read_variant(type, value);
    }
    if (value.is_array()) {
        // Must come before value[0]: indexing past the end of a const array is undefined
        // behaviour.
        if (value.empty())
            return std::unexpected(json::invalid_length(0, "a message type"));
        const auto name = NT_TRY(json::read_string(value[0]));
        const auto type = NT_TRY(records::extension::message_type_from_name(name));
        // The rest of the array without its tag, so the positions match the reader's table:
        // ["lookup", 1, "a"] becomes [1, "a"]. The parentheses matter, because braces could wrap
        // the list in a second array.
        const Json members(Json::array_t(value.begin() + 1, value.end()));
        return read_variant(type, members);
    }
    return std::unexpected(json::invalid_type(value, "a message object or array"));
}

json::ReadResult<Envelope> parse_json_Envelope(std::string_view line) {
    return json::read_json_text(line, &read_envelope);
}

std::string pipe_error_reply(std::string_view code, std::string_view message) {
    json::JsonWriter w;
    w.begin_object();
    w.key("code").string(code);
    w.key("message").string(message);
    w.key("ok").boolean(false);
    w.end_object();
    return w.take();
}

db::DbResult<std::string> lookup_saved_url(db::Connection& connection, std::string_view url) {
    // A view into url, with no copy; url has to stay alive until the query has run.
    const std::string_view trimmed = trim_white_space(url);
    // EXISTS yields one row whether or not a bookmark matches, so a missing address is a normal
    // false and not an error. A bookmark in the deleted state counts as not saved.
    const bool saved = NT_TRY(connection.query_row(
        "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url = ?1 AND deleted_at IS NULL)",
        [](const db::Row& row) { return row.get<bool>(0); }, trimmed));
    return std::string(saved ? R"({"ok":true,"saved":true})" : R"({"ok":true,"saved":false})");
}

db::DbResult<std::string> run_quick_search(db::Connection& connection, std::string_view query,
                                           const Filter& filter) {
    // Left unset when the query is empty or only white space, so the popup opened without a query
    // lists the newest bookmarks. Trimming comes before the cut, so leading blanks do not use up
    // the 500 characters.
    std::optional<std::string> search;
    if (auto text = take_first_chars(trim_white_space(query), k_quick_search_max_chars);
        !text.empty())
        search = std::move(text);

    store::BookmarkQuery page_query;
    page_query.search = search;
    page_query.limit = static_cast<std::uint32_t>(k_quick_search_limit);
    page_query.sort = store::BookmarkSort::newest;
    // The filter narrows the page only. The counts are taken for the search text alone, so the
    // tabs show their numbers whichever one is open.
    switch (filter.kind) {
        case FilterKind::All:
            break;
        case FilterKind::Inbox:
            page_query.only_inbox = true;
            break;
        case FilterKind::Favorites:
            page_query.only_favorites = true;
            break;
        case FilterKind::Collection:
            page_query.collection_id = filter.collection_id;
            break;
    }
    // The groups' counts visit every match, which for a word of one or two letters is
    // nearly the whole library; the page takes its total from them instead of counting
    // again. A collection's total covers its subcollections, which the groups do not sum.
    const auto counts = NT_TRY(store::query_quick_search_counts(connection, search));
    // Stays empty for a collection, which makes the page query below count for itself.
    std::optional<std::int64_t> total;
    switch (filter.kind) {
        case FilterKind::All:
            total = counts.total;
            break;
        case FilterKind::Inbox:
            total = counts.inbox;
            break;
        case FilterKind::Favorites:
            total = counts.favorites;
            break;
        case FilterKind::Collection:
            break;
    }
    const auto page = NT_TRY(total ? store::query_bookmark_page_of_total(connection, page_query, *total)
                                   : store::query_bookmark_page(connection, page_query));
    const auto collections = NT_TRY(store::query_collections_with_counts(connection));

    // Each list entry costs its compact text and a comma.
    std::size_t room = k_quick_search_reply_budget - k_quick_search_reply_reserve;
    // Takes the entry's cost out of the shared room, or refuses it and leaves the room as it was.
    // The room starts at 1048575 - 1024 = 1047551 bytes; an entry of 300 bytes costs 301 and
    // leaves 1047250. The comparison comes first because the unsigned subtraction would otherwise
    // wrap round to a huge number.
    const auto fits = [&room](const std::string& entry) {
        if (entry.size() + 1 > room)
            return false;
        room -= entry.size() + 1;
        return true;
    };
    std::vector<std::string> items;
    items.reserve(page.items.size());
    for (const auto& b : page.items) {
        std::string item = quick_search_item(b);
        // Stops at the first entry that does not fit instead of trying smaller ones after it, so
        // the reply holds an unbroken run from the top of the page.
        if (!fits(item))
            break;
        items.push_back(std::move(item));
    }
    // Also true when the budget cut the page short: with 50 matches on the last page and 48 that
    // fit, there is no next page, yet two matches are not shown.
    const bool more = page.next.has_value() || items.size() < page.items.size();

    // Indexed by collection id, so each collection below finds its count without a scan of the
    // list.
    std::unordered_map<std::int64_t, std::int64_t> per_collection(counts.collections.begin(),
                                                                  counts.collections.end());
    std::vector<std::string> entries;
    // Runs after the items on the same room, so the collections get what the matches left over.
    // The ones dropped here do not change the totals under "counts".
    for (const auto& c : collections) {
        if (entries.size() == k_quick_search_max_collections)
            break;
        const auto found = per_collection.find(c.id);
        json::JsonWriter e;
        e.begin_object();
        // A collection with no match has no entry in the map and is still listed, with 0.
        e.key("count").integer(found == per_collection.end() ? 0 : found->second);
        e.key("id").integer(c.id);
        e.key("name").string(take_first_chars(c.name, k_quick_search_name_chars));
        e.end_object();
        std::string entry = e.take();
        if (!fits(entry))
            break;
        entries.push_back(std::move(entry));
    }

    json::JsonWriter w;
    w.begin_object();
    w.key("counts").begin_object();
    w.key("all").integer(counts.total);
    w.key("collections").begin_array();
    // The entries are already JSON text and go in as they are. Writing them as strings would quote
    // them and make their measured sizes wrong.
    for (const auto& entry : entries)
        w.raw_value(entry);
    w.end_array();
    w.key("favorites").integer(counts.favorites);
    w.key("inbox").integer(counts.inbox);
    w.end_object();
    w.key("items").begin_array();
    for (const auto& item : items)
        w.raw_value(item);
    w.end_array();
    w.key("more").boolean(more);
    w.key("ok").boolean(true);
    w.end_object();
    return w.take();
}

ExtensionResult handle_extension_message(db::Connection& connection,
                                         store::Connections& connections,
                                         const json::ReadResult<Message>& message,
                                         std::chrono::system_clock::time_point now) {
    ExtensionResult out;
    // An unreadable message names no browser, so this returns before a contact is noted or
    // anything is saved.
    if (!message) {
        out.reply = pipe_error_reply("invalid_request", k_unknown_message);
        return out;
    }
    const Common common = common_of(*message);
    const auto browser = recognised_browser(common.browser);
    // One text for the whole request, so the contact and a last capture made by it carry the same
    // time.
    const std::string contact_time = format_timestamp_text(now);
    // Comes before the protocol check, so a browser with a mismatched extension is noted too,
    // along with the version and protocol it sent.
    if (browser)
        library_io::note_browser_contact(connections, *browser, common.version, common.protocol,
                                         contact_time);
    out.status_changed = browser.has_value();
    // A failed save keeps the change in memory; the next message's save writes it.
    const auto save = [&] {
        if (browser)
            static_cast<void>(library_io::save_capture_connections(connections, connection));
    };

    // A message without a protocol ends up here as well: an empty optional is unequal to any
    // number. From here on no branch runs, so a mismatched capture stores no link.
    if (common.protocol != k_extension_protocol) {
        out.reply = incompatible_reply();
        save();
        return out;
    }

    const auto database_reply = [](const DbError& error) {
        return pipe_error_reply("database_error", error.message);
    };
    // The final else takes the one type left, lookup. Each branch sets out.reply, on failure too,
    // so the extension gets an answer in every case.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HelloMessage>) {
                out.reply = hello_reply();
            } else if constexpr (std::is_same_v<M, CaptureMessage>) {
                CaptureRequest request;
                request.url = m.url;
                request.title = m.title;
                request.request_id = m.request_id;
                request.reading = m.reading;
                auto captured =
                    capture_link_in_transaction(connection, request, capture_source(browser));
                if (captured) {
                    // A link from an unrecognised browser is stored all the same, but does not
                    // become the last capture, which needs a browser to name.
                    if (browser)
                        connections.last_capture = store::LastCapture{contact_time, *browser};
                    // The reply has to be built first, since the next line moves the result out
                    // for the caller.
                    out.reply = capture_reply(*captured);
                    out.captured = std::move(*captured);
                } else {
                    out.reply = pipe_error_reply(captured.error().code, captured.error().message);
                }
            } else if constexpr (std::is_same_v<M, SearchMessage>) {
                auto found = run_quick_search(connection, m.query, m.filter);
                out.reply = found ? std::move(*found) : database_reply(found.error());
            } else if constexpr (std::is_same_v<M, ShowMessage>) {
                out.reply = ok_reply();
                // Only a request to the caller; no window is touched here, where the locks are
                // held.
                out.show_window = true;
            } else {
                auto found = lookup_saved_url(connection, m.url);
                out.reply = found ? std::move(*found) : database_reply(found.error());
            }
        },
        *message);
    // Comes after the branches so that a last capture set above is written in the same save. It
    // runs after a failed capture too, because the contact still took place.
    save();
    return out;
}

}  // namespace nt::capture
