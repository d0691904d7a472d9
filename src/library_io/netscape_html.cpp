/*
 * Turns bookmarks and collections from the database into one nested HTML bookmark text. The writer
 * loads both, sorts the collections into the library's listing order, groups them by parent and
 * the bookmarks by collection, then walks the tree and appends to a single string. Folders that
 * end up empty are cut off again by shrinking that string. The lookup tables hold string views
 * into the loaded records, so those records must stay unchanged once the tables are built.
 */
#include "library_io/netscape_html.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/export_readers.hpp"
#include "store/collections.hpp"

namespace nt::library_io {

namespace {

void append_number(std::string& out, std::int64_t value) {
    // The longest 64-bit value, with its minus sign, takes 20 characters, so the conversion cannot
    // run out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

// Serves both attribute values and element text, hence the quotation mark. Going byte by byte is
// fine for UTF-8, where the bytes of a multi-byte character are all above the ASCII range.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::int64_t netscape_time_seconds(std::string_view text) {
    // Also takes a space between date and time and a leap second, so "1970-01-01 00:01:00Z" gives
    // 60.
    auto instant = parse_rfc3339_instant(text, {.space_separator = true, .leap_second = true});
    return instant ? instant->seconds : 0;
}

std::string netscape_bookmark_entry(const records::JsonBookmark& b, std::string_view indent) {
    std::string out;
    out += indent;
    out += "<DT><A HREF=\"";
    append_escaped(out, b.url);
    out += "\" ADD_DATE=\"";
    append_number(out, netscape_time_seconds(b.created_at));
    out += "\" LAST_MODIFIED=\"";
    append_number(out, netscape_time_seconds(b.updated_at));
    out += '"';
    if (!b.tags.empty()) {
        out += " TAGS=\"";
        for (std::size_t i = 0; i < b.tags.size(); ++i) {
            if (i > 0)
                out += ',';
            append_escaped(out, b.tags[i]);
        }
        out += '"';
    }
    out += '>';
    append_escaped(out, b.title);
    out += "</A>\n";
    if (b.notes) {
        // On one line: every run of white space (line breaks too) one space, none at either end.
        const std::string note = collapse_white_space(*b.notes);
        // Notes made up of white space alone collapse to nothing and get no line.
        if (!note.empty()) {
            out += indent;
            out += "<DD>";
            append_escaped(out, note);
            out += '\n';
        }
    }
    return out;
}

db::DbResult<ExportText> write_library_netscape_html(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids) {
    auto bookmarks = NT_TRY(load_export_bookmarks(connection, ids, false));
    auto collections = NT_TRY(query_export_collections(connection));

    ExportText out;
    out.text = k_own_export_header;
    out.text +=
        "<TITLE>Bookmarks</TITLE>\n"
        "<H1>Bookmarks</H1>\n"
        "<DL><p>\n";

    // Folders in the order the library lists its collections; any the list misses go
    // last, in the readers' name order.
    std::unordered_map<std::int64_t, std::string> uid_of_id;
    {
        // The listing identifies collections by id while the export records carry uids; this map
        // joins the two.
        auto st = NT_TRY(connection.prepare("SELECT id, uid FROM collections"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            auto id = NT_TRY(row.get<std::int64_t>(0));
            uid_of_id[id] = NT_TRY(row.get<std::string>(1));
            return {};
        }));
    }
    // The keys are views into the strings of uid_of_id, so that map must not change from here on.
    std::unordered_map<std::string_view, std::size_t> list_index;
    const auto listed = NT_TRY(store::query_collections_with_counts(connection));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (auto it = uid_of_id.find(listed[i].id); it != uid_of_id.end())
            list_index.emplace(it->second, i);
    }
    auto index_of = [&](const records::JsonCollection& c) {
        auto it = list_index.find(c.uid);
        // Collections without a listing position share the largest index, and the stable sort
        // keeps their relative order.
        return it == list_index.end() ? std::numeric_limits<std::size_t>::max() : it->second;
    };
    std::stable_sort(collections.begin(), collections.end(),
                     [&](const auto& a, const auto& b) { return index_of(a) < index_of(b); });

    // Built after the sort on purpose: sorting moves the records, which could leave views of their
    // uids pointing at the wrong text.
    std::unordered_set<std::string_view> known;
    for (const auto& c : collections)
        known.insert(c.uid);
    std::unordered_map<std::string_view, std::vector<std::size_t>> children;
    std::vector<std::size_t> top_level;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        const auto& c = collections[i];
        // A collection is nested only under another collection that is present in this export. One
        // that names itself or an absent parent becomes a top-level folder, so its links are still
        // written.
        if (c.parent && *c.parent != c.uid && known.contains(*c.parent))
            children[*c.parent].push_back(i);
        else
            top_level.push_back(i);
    }
    std::unordered_map<std::string_view, std::vector<std::size_t>> in_collection;
    std::vector<std::size_t> loose;
    for (std::size_t i = 0; i < bookmarks.size(); ++i) {
        if (bookmarks[i].collection)
            in_collection[*bookmarks[i].collection].push_back(i);
        else
            loose.push_back(i);
    }

    // A folder is written with its links first, then its sub-folders; one that holds no
    // link anywhere below it is taken back out. The tree is walked with a stack of our own
    // and written straight into the one text, so a deep or looping chain of collections
    // neither exhausts the thread's stack nor copies a folder's text once per level.
    std::unordered_set<std::string_view> visited;
    // An open folder on the walk. block_start is the text length before its heading and
    // content_start the length just after its opening list line; comparing against the second
    // tells whether anything was added, and cutting to the first removes the folder.
    struct Frame {
        std::size_t collection;
        std::size_t depth;
        std::size_t block_start;
        std::size_t content_start;
        std::size_t next_child = 0;
    };
    static const std::vector<std::size_t> k_none;
    std::string& text = out.text;
    std::vector<Frame> stack;
    // Writes the heading and the folder's own links, then pushes the frame; sub-folders are left
    // to the loop. At depth 1 the heading is indented by 4 spaces and its links by 8.
    auto open = [&](std::size_t index, std::size_t depth) {
        const auto& c = collections[index];
        const std::string indent(depth * 4, ' ');
        Frame frame{index, depth, text.size(), 0, 0};
        text += indent;
        text += "<DT><H3 ADD_DATE=\"";
        append_number(text, netscape_time_seconds(c.created_at));
        text += "\">";
        append_escaped(text, c.name);
        text += "</H3>\n";
        text += indent;
        text += "<DL><p>\n";
        frame.content_start = text.size();
        if (auto it = in_collection.find(c.uid); it != in_collection.end()) {
            const std::string link_indent((depth + 1) * 4, ' ');
            for (std::size_t b : it->second)
                text += netscape_bookmark_entry(bookmarks[b], link_indent);
        }
        stack.push_back(frame);
    };
    auto folder_block = [&](std::size_t start) {
        // Marking a collection before it is opened ensures it is written at most once, and stops
        // the walk when parents form a loop.
        if (!visited.insert(collections[start].uid).second)
            return;
        open(start, 1);
        while (!stack.empty()) {
            Frame& top = stack.back();
            auto it = children.find(collections[top.collection].uid);
            // Both choices are existing vectors, so this binds a reference without copying the
            // list.
            const auto& kids = it == children.end() ? k_none : it->second;
            bool descended = false;
            while (top.next_child < kids.size()) {
                // The position advances in the frame itself, so the walk resumes with the next
                // child when it returns to this folder.
                const std::size_t child = kids[top.next_child++];
                if (visited.insert(collections[child].uid).second) {
                    // Opening a child pushes onto the stack, which may move the frames and leave
                    // top dangling. The depth is therefore copied first, and top is not touched
                    // again before the next round fetches it anew.
                    const std::size_t depth = top.depth + 1;
                    open(child, depth);
                    descended = true;
                    break;
                }
            }
            if (descended)
                continue;
            const Frame done = stack.back();
            stack.pop_back();
            // No link and no surviving sub-folder was added. Say a parent's content starts at 200
            // and its child's at 260: an empty child is cut back to 200, so the parent, if it
            // gained nothing else, matches its own start and is removed too.
            if (text.size() == done.content_start) {
                text.resize(done.block_start);
            } else {
                text.append(done.depth * 4, ' ');
                text += "</DL><p>\n";
            }
        }
    };

    for (std::size_t i : top_level)
        folder_block(i);
    // Collections that no top-level collection leads to (a loop of parents) come out as
    // top-level folders of their own.
    for (std::size_t i = 0; i < collections.size(); ++i)
        folder_block(i);
    // Bookmarks without a collection follow the folders, indented like a top-level one.
    for (std::size_t b : loose)
        out.text += netscape_bookmark_entry(bookmarks[b], "    ");
    out.text += "</DL><p>\n";
    out.count = bookmarks.size();
    return out;
}

}  // namespace nt::library_io
