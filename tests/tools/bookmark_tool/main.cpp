// A test tool, never installed: runs the library's bookmark file reader, exports and import
// on files, so that scripted checks (another parser, spreadsheets, a browser) can look at
// what they produce.
//
//   nt-bookmark-tool parse-each NOW_SECONDS FILE...  the reader's result as JSON, a line per
//                                                  file in order
//   nt-bookmark-tool fixture FOLDER                a library with the exports' fixture
//   nt-bookmark-tool export csv|html FOLDER OUT [SEPARATOR]
//   nt-bookmark-tool import FOLDER FILE [inbox]    the import's answer as JSON
//
// FOLDER is a data folder (its noraltac.db is opened or made). Without SEPARATOR the CSV
// export takes the one of the locale the environment names.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/bookmark_import.hpp"
#include "library_io/csv_export.hpp"
#include "library_io/export_fixture.hpp"
#include "library_io/netscape_html.hpp"
#include "records/import_report_records.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;

int fail(std::string_view message) {
    std::cerr << "nt-bookmark-tool: " << message << "\n";
    return 2;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::optional<db::Connection> open_folder(const fs::path& folder) {
    fs::create_directories(folder);
    auto opened = store::open_library({folder / "noraltac.db", folder / "backups"},
                                      store::library_migrations(), 15, store::library_sql_hooks());
    if (!opened)
        return std::nullopt;
    return std::move(opened->connection);
}

void write_list(json::JsonWriter& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& item : items)
        w.string(item);
    w.end_array();
}

int parse(const fs::path& file, std::string_view now_seconds) {
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::strtoll(std::string(now_seconds).c_str(), nullptr, 10)));
    const auto parsed = library_io::parse_netscape_bookmarks_html(read_file(file), now);
    json::JsonWriter w;
    w.begin_object();
    w.key("links").begin_array();
    for (const auto& l : parsed.links) {
        w.begin_object();
        w.key("url").string(l.url);
        w.key("title").string(l.title);
        w.key("collection_path");
        write_list(w, l.collection_path);
        w.key("tags");
        write_list(w, l.tags);
        w.key("created_at");
        if (l.created_at)
            w.string(*l.created_at);
        else
            w.null();
        w.end_object();
    }
    w.end_array();
    w.key("skipped").begin_array();
    for (const auto& s : parsed.skipped) {
        w.begin_object();
        w.key("address").string(s.address);
        w.key("reason").string(records::skip_reason_name(s.reason));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    std::cout << w.take() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "parse-each") {
        for (std::size_t i = 2; i < args.size(); ++i)
            parse(args[i], args[1]);
        return 0;
    }
    if (args.size() == 2 && args[0] == "fixture") {
        auto c = open_folder(args[1]);
        if (!c)
            return fail("cannot open the library");
        auto r = library_io::testing::fill_export_fixture(*c);
        return r ? 0 : fail(r.error().message);
    }
    if ((args.size() == 4 || args.size() == 5) && args[0] == "export") {
        auto c = open_folder(args[2]);
        if (!c)
            return fail("cannot open the library");
        library_io::ExportText out;
        if (args[1] == "csv") {
            char32_t separator = library_io::read_csv_list_separator();
            if (args.size() == 5)
                separator = utf8::decode_next(args[4], 0).scalar;
            const records::CsvColumns columns{"Title", "URL",      "Domain", "Collection", "Tags",
                                              "Notes", "Favorite", "Inbox",  "Saved"};
            auto r = library_io::write_library_csv(*c, std::nullopt, columns, separator);
            if (!r)
                return fail(r.error().message);
            out = std::move(*r);
        } else if (args[1] == "html") {
            auto r = library_io::write_library_netscape_html(*c, std::nullopt);
            if (!r)
                return fail(r.error().message);
            out = std::move(*r);
        } else {
            return fail("unknown format");
        }
        return write_file(args[3], out.text) ? 0 : fail("cannot write");
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "import") {
        auto c = open_folder(args[1]);
        if (!c)
            return fail("cannot open the library");
        const auto parsed = library_io::parse_netscape_bookmarks_html(
            read_file(args[2]), std::chrono::system_clock::now());
        auto r = library_io::import_html_bookmarks_into_library(*c, parsed, args.size() == 4, {});
        if (!r)
            return fail(r.error().message);
        std::cout << records::respond_html_import_report(std::move(r->report)) << "\n";
        return 0;
    }
    return fail("usage: parse FILE NOW | fixture FOLDER | export csv|html FOLDER OUT [SEP] | "
                "import FOLDER FILE [inbox]");
}
