#pragma once

// A bookmark file import writing beside the library while another writer writes: the import
// runs on a thread of its own and, once its transaction holds the database's write lock,
// keeps it open until the writer has returned or `hold` has passed. A writer that waits for
// the import's commit returns after the hold was let go; one that gives up on the write lock
// returns within it (the library's busy timeout is 5 s, the hold longer).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "commands/bookmark_import.hpp"
#include "library_io/bookmark_file.hpp"
#include "shell/db_state.hpp"

namespace nt::testing {

// A browser-shaped file: `links` links in folders of 500, every tenth with two tags.
inline std::string bookmark_file(int links, std::string_view site = "import.example") {
    std::string html =
        "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n"
        "<DL><p>\n";
    for (int i = 0; i < links; ++i) {
        if (i % 500 == 0) {
            if (i > 0)
                html += "    </DL><p>\n";
            html += "    <DT><H3>Folder " + std::to_string(i / 500) + "</H3>\n    <DL><p>\n";
        }
        html += "        <DT><A HREF=\"https://" + std::string(site) + "/" + std::to_string(i) +
                "\" ADD_DATE=\"1700000000\"" + (i % 10 == 0 ? " TAGS=\"news,tech\"" : "") +
                ">Link " + std::to_string(i) + "</A>\n";
    }
    if (links > 0)
        html += "    </DL><p>\n";
    return html + "</DL><p>\n";
}

struct WriteBesideImport {
    // The import's answer: its added count, or its error's text.
    int added = -1;
    std::string import_error;
    // The writer returned after the import's transaction was let go (it waited for the commit).
    bool writer_waited = false;
    // When the import let its transaction go (the epoch when it never held it).
    std::chrono::steady_clock::time_point released{};
};

// Runs the import of `links` links of `site` and, while its transaction is open, `writer` on
// the calling thread.
inline WriteBesideImport write_beside_import(shell::DbState& db, const std::function<void()>& writer,
                                             int links = 1000, std::string_view site = "import.example",
                                             std::chrono::seconds hold = std::chrono::seconds(7)) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false, writer_done = false;
    Clock::time_point released;
    WriteBesideImport out;
    const auto file = library_io::parse_netscape_bookmarks_html(bookmark_file(links, site),
                                                                std::chrono::system_clock::now());
    std::thread import([&] {
        bool held = false;
        auto done = commands::write_import_beside_library(db, file, false, [&](const records::ImportProgress&) {
            if (held)
                return;
            held = true;
            std::unique_lock lock(mutex);
            writing = true;
            changed.notify_all();
            changed.wait_for(lock, hold, [&] { return writer_done; });
            released = Clock::now();
        });
        const std::lock_guard lock(mutex);
        if (done)
            out.added = static_cast<int>(done->report.added);
        else
            out.import_error = done.error().message;
        writing = true;  // an import that never wrote lets the writer run all the same
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return writing; });
    }
    writer();
    const auto returned = Clock::now();
    {
        const std::lock_guard lock(mutex);
        writer_done = true;
        changed.notify_all();
    }
    import.join();
    out.writer_waited = released != Clock::time_point{} && returned >= released;
    out.released = released;
    return out;
}

}  // namespace nt::testing
