/*
 * Drains a folder of shared links into the library: it lists the files, sorts the readable ones by
 * their creation time and saves them one by one. A saved link's file is deleted, a refused one
 * moves to the rejected folder, and one that met a passing failure stays for a later drain. The
 * queue's lock covers a whole drain, while the library's write lock is taken anew for each link. A
 * failure that concerns the whole library ends the round, and the remaining files count as left.
 */
#include "capture/share_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/library_writes.hpp"
#include "shell/managed_states.hpp"

namespace nt::capture {

namespace {

namespace fs = std::filesystem;

// Age in seconds, here one hour, after which a .tmp file in the queue is deleted.
constexpr auto k_unfinished_age = std::chrono::seconds(3600);
// Thirty days, counted from the link's own created_at and not from the file's time.
constexpr auto k_give_up_age = std::chrono::seconds(2592000);
constexpr std::size_t k_rejected_kept = 50;

// Text and line break go out in one write, so output from another thread does not land between
// them.
void line(std::string text) {
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct Item {
    std::string request_id;
    std::string url;
    std::string created_at;
    std::optional<std::string> title;
};

const json::RecordReader<Item>& item_reader() {
    static const json::RecordReader<Item> r{
        "Item",
        {json::field("request_id", &Item::request_id), json::field("url", &Item::url),
         json::field("created_at", &Item::created_at), json::optional_field("title", &Item::title)}};
    return r;
}

json::ReadResult<Item> read_item_object(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "struct Item"));
    return item_reader()(value);
}

// An empty file gives an empty text and no error; it fails later as JSON and is put aside. A file
// that cannot be read, or is not UTF-8, stays in the queue instead.
std::optional<std::string> read_text_file(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the file";
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        error = "cannot read the file";
        return std::nullopt;
    }
    std::string text = std::move(out).str();
    if (!utf8::is_valid(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

// Negative when the file's time lies ahead of now, which the caller's comparison treats as young;
// nullopt when the time cannot be read.
std::optional<std::chrono::seconds> age_of(const fs::path& path,
                                           std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    const auto at = fs::file_time_type::clock::to_sys(written);
    return std::chrono::duration_cast<std::chrono::seconds>(now - at);
}

// Sorts by last write time, which a rename does not change, so newest means last written and not
// last put aside. With 53 entries, those at positions 50 to 52 are removed.
void trim_rejected(const fs::path& rejected) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> entries;
    for (fs::directory_iterator it(rejected, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code time_ec;
        // On an error the time is the smallest possible one, so such an entry sorts to the end and
        // goes first.
        entries.emplace_back(fs::last_write_time(it->path(), time_ec), it->path());
    }
    // After a listing that broke off nothing is removed, as the entries seen may not be the whole
    // folder.
    if (ec || entries.size() <= k_rejected_kept)
        return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Equal times fall back to the path, so the choice does not depend on the folder's listing
        // order.
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (std::size_t i = k_rejected_kept; i < entries.size(); ++i) {
        std::error_code ignored;
        fs::remove_all(entries[i].second, ignored);
    }
}

// The path stays with the parsed link because it breaks ties in the sort and names the file to
// delete or move after the save.
struct Waiting {
    SharedLink link;
    fs::path path;
};

}  // namespace

std::string describe_drained(const Drained& d) {
    return "Drained { saved: " + std::to_string(d.saved) + ", rejected: " +
           std::to_string(d.rejected) + ", left: " + std::to_string(d.left) + " }";
}

// The error text is the reason that is logged when the file is put aside. created_at is kept as
// written, and its parsed instant serves the sort and the age limit.
std::expected<SharedLink, std::string> read_shared_link_file(std::string_view text) {
    auto item = json::read_json_text(text, &read_item_object);
    if (!item)
        return std::unexpected("not a share: " + item.error().message);
    const auto created = parse_rfc3339_instant(item->created_at);
    if (!created)
        return std::unexpected("created_at " + item->created_at +
                               ": not an RFC 3339 date-time with an offset");
    return SharedLink{std::move(item->request_id), std::move(item->url),
                      std::move(item->created_at), std::move(item->title), *created};
}

bool put_shared_link_aside(const Queue& queue, const fs::path& file, std::string_view reason) {
    line("Noral Tac: the shared link " + file.string() + " is put aside: " + std::string(reason));
    // Without a file name the target below would be the rejected folder itself.
    if (!file.has_filename())
        return false;
    const fs::path rejected = queue.folder / "rejected";
    const fs::path target = rejected / file.filename();
    std::error_code ec;
    // A file of the same name put aside earlier gives way. The result of this removal is
    // overwritten by the next call, so just a failure to make the folder or to move the file
    // counts.
    fs::remove(target, ec);
    fs::create_directories(rejected, ec);
    if (ec) {
        line("Noral Tac: cannot put the shared link aside: " + ec.message());
        return false;
    }
    fs::rename(file, target, ec);
    if (ec) {
        line("Noral Tac: cannot put the shared link aside: " + ec.message());
        return false;
    }
    // Runs after the move, so the new file is among those counted.
    trim_rejected(rejected);
    return true;
}

// The time is passed in, so one drain measures every age against the same moment. Files are first
// read and sorted, and the library is not touched until that is done.
Drained drain_share_queue(Queue& queue, shell::DbState& db, const shell::AppHandle& app,
                          std::chrono::system_clock::time_point now) {
    const std::lock_guard hold(queue.lock);
    Drained out;
    std::error_code ec;
    fs::directory_iterator it(queue.folder, ec);
    // A missing or unreadable queue folder gives all zeros, which the thread below does not
    // report.
    if (ec)
        return out;
    std::vector<Waiting> waiting;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path path = it->path();
        const std::string extension = path.extension().string();
        if (extension == ".tmp") {
            // A younger .tmp file may still be in the making and stays; one of exactly 3600
            // seconds stays as well.
            if (auto age = age_of(path, now); age && *age > k_unfinished_age) {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
            continue;
        }
        std::error_code type_ec;
        // This also passes over the rejected folder, which lies inside the queue folder.
        if (extension != ".json" || !it->is_regular_file(type_ec))
            continue;
        std::string error;
        auto text = read_text_file(path, error);
        if (!text) {
            line("Noral Tac: cannot read the shared link " + path.string() + ": " + error);
            ++out.left;
            continue;
        }
        auto link = read_shared_link_file(*text);
        if (!link) {
            if (put_shared_link_aside(queue, path, link.error()))
                ++out.rejected;
            continue;
        }
        waiting.push_back({std::move(*link), path});
    }
    // Folder listings come in no particular order. The oldest link is saved first, and the path
    // settles equal instants.
    std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        if (a.link.created != b.link.created)
            return a.link.created < b.link.created;
        return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(),
                                            b.path.end());
    });
    const std::size_t n = waiting.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Waiting& w = waiting[i];
        CaptureRequest request;
        request.url = w.link.url;
        request.request_id = w.link.request_id;
        // A title of white space alone is dropped, and the request then carries none.
        if (w.link.title && !trim_white_space(*w.link.title).empty())
            request.title = w.link.title;
        std::expected<CaptureResult, CaptureError> saved;
        {
            // The inner block releases the library before the event, the file work and the next
            // link, so other writers can get in between.
            auto connection = shell::lock_library_for_writing(db);
            if (!connection) {
                // Counts this link and those after it: with five waiting and i at 2, three are
                // left.
                out.left += n - i;
                break;
            }
            saved = capture_link_in_transaction(**connection, request, store::BookmarkSource::share);
        }
        if (saved) {
            emit_captured_bookmark(app, *saved);
            ++out.saved;
            std::error_code remove_ec;
            // The file is deleted after the save, so a stop between the two leaves the file rather
            // than losing the link. remove gives false without an error when the file is already
            // gone, and that is not logged.
            if (!fs::remove(w.path, remove_ec) && remove_ec)
                line("Noral Tac: cannot delete the shared link " + w.path.string() + ": " +
                     remove_ec.message());
            continue;
        }
        const CaptureError& error = saved.error();
        // These refusals concern the request itself, so the file is put aside at once, whatever
        // its age.
        if (error.code == "invalid_request" || error.code == "request_id_conflict") {
            if (put_shared_link_aside(queue, w.path, error.message))
                ++out.rejected;
            continue;
        }
        // These failures would meet the next link too, so the round ends here and the files stay
        // where they are.
        if (error.error_code == ErrorCode::database_busy || error.error_code == ErrorCode::disk_full ||
            error.error_code == ErrorCode::read_only) {
            line("Noral Tac: the shared links wait: " + error.message);
            out.left += n - i;
            break;
        }
        const auto since = now.time_since_epoch();
        // Splits now into whole seconds and the nanoseconds above them, the same two parts that
        // created holds, so the limit is compared without rounding.
        const auto now_s = std::chrono::floor<std::chrono::seconds>(since);
        const std::int64_t now_nanos = std::chrono::nanoseconds(since - now_s).count();
        const std::int64_t whole = now_s.count() - w.link.created.seconds;
        const std::int64_t limit = k_give_up_age.count();
        // With created at second 1000 and nanosecond 500, now at second 2593000 gives exactly the
        // limit, and the link is given up from nanosecond 501 on. A created time in the future
        // gives a negative age, and the link waits.
        if (whole > limit || (whole == limit && now_nanos > w.link.created.nanos)) {
            if (put_shared_link_aside(queue, w.path, error.message))
                ++out.rejected;
        } else {
            line("Noral Tac: the shared link " + w.path.string() + " waits: " + error.message);
            ++out.left;
        }
    }
    return out;
}

void spawn_share_queue_thread(const shell::AppHandle& app) {
    auto queue = app.states().get<shell::Queue>();
    auto db = app.states().get<shell::DbState>();
    // A host without a queue or an open library has nothing to drain, and no thread is started.
    if (!queue || !db)
        return;
    try {
        // The thread takes its own copies of the handles, as this function returns while the drain
        // may still run.
        std::thread([app, queue, db] {
            const Drained d = drain_share_queue(*queue, *db, app, std::chrono::system_clock::now());
            if (d.saved != 0 || d.rejected != 0 || d.left != 0)
                line("Noral Tac: shared links: " + describe_drained(d));
        }).detach();
    } catch (const std::system_error&) {
        line("failed to spawn thread");
    }
}

}  // namespace nt::capture
