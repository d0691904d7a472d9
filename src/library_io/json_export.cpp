#include "library_io/json_export.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json_write.hpp"
#include "core/time.hpp"

namespace nt::library_io {

std::string_view exporting_app_version() {
    return NT_APP_VERSION;
}

void keep_collections_of_bookmarks(std::vector<records::JsonCollection>& collections,
                                   std::span<const records::JsonBookmark> bookmarks) {
    std::unordered_map<std::string_view, const std::optional<std::string>*> parent_of;
    for (const auto& c : collections)
        parent_of.emplace(c.uid, &c.parent);
    std::unordered_set<std::string> kept;
    for (const auto& b : bookmarks) {
        if (!b.collection)
            continue;
        std::string at = *b.collection;
        // A walk stops at a collection already kept: its ancestors are there too.
        while (kept.insert(at).second) {
            const auto it = parent_of.find(at);
            if (it == parent_of.end() || !*it->second)
                break;
            at = **it->second;
        }
    }
    std::erase_if(collections,
                  [&](const records::JsonCollection& c) { return !kept.contains(c.uid); });
}

namespace {

// What a chosen-ids export keeps: the collections that hold a chosen bookmark and the names
// of the tags one of them carries, asked of the library before any bookmark is written, as
// the collections and tags come first in the document.
db::DbResult<void> narrow_to_chosen(db::Connection& connection, const std::vector<std::int64_t>& ids,
                                    std::vector<records::JsonCollection>& collections,
                                    std::vector<records::JsonTag>& tags) {
    const std::string chosen = json::ids_to_json_array_text(ids);
    records::JsonBookmark holder;
    std::vector<records::JsonBookmark> holders;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT DISTINCT c.uid FROM bookmarks b JOIN collections c ON c.id = b.collection_id "
            "WHERE b.id IN (SELECT value FROM json_each(?1))"));
        NT_TRY(st.bind_text(1, chosen));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            holder.collection = NT_TRY(row.get<std::string>(0));
            holders.push_back(holder);
            return {};
        }));
    }
    keep_collections_of_bookmarks(collections, holders);
    std::unordered_set<std::string> used;
    {
        auto st = NT_TRY(connection.prepare(
            "SELECT DISTINCT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
            "WHERE bt.bookmark_id IN (SELECT b.id FROM bookmarks b WHERE b.id IN "
            "(SELECT value FROM json_each(?1)))"));
        NT_TRY(st.bind_text(1, chosen));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            used.insert(NT_TRY(row.get<std::string>(0)));
            return {};
        }));
    }
    std::erase_if(tags, [&](const records::JsonTag& t) { return !used.contains(t.name); });
    return {};
}

}  // namespace

namespace {

// The piece of text handed on at a time, and the room its buffer is given: below the size
// from which the allocator maps buffers of their own (a mebibyte in the application), so
// that the buffer of each piece is the memory the last one freed.
constexpr std::size_t k_piece_bytes = 512 << 10;
constexpr std::size_t k_piece_room = k_piece_bytes + (k_piece_bytes >> 2);

// Hands the pieces to `write`, in order, on a thread of its own, so that one piece goes into
// the file while the next is built (copying the text into the file took about as long as
// writing its JSON). At most one piece waits; once `write` has refused one, the rest are
// dropped. Without a thread (none could be started) each piece is written as it is handed on.
class PieceWriter {
  public:
    explicit PieceWriter(const std::function<bool(std::string_view)>& write) : write_(write) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    // A writer left without finish (the export failed) drops what still waits.
    ~PieceWriter() {
        {
            std::lock_guard lock(mutex_);
            waiting_.reset();
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void hand_on(std::string piece) {
        if (!thread_.joinable()) {
            if (!refused_ && !write_(piece))
                refused_ = true;
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_; });
        if (!refused_)
            waiting_ = std::move(piece);
        lock.unlock();
        changed_.notify_all();
    }
    bool refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Waits until every piece handed on is written; whether `write` took them all.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return !refused_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return waiting_ || closed_; });
            if (!waiting_)
                return;
            const std::string piece = std::move(*waiting_);
            waiting_.reset();
            const bool dropped = refused_;
            lock.unlock();
            changed_.notify_all();
            const bool taken = dropped || write_(piece);
            lock.lock();
            if (!taken)
                refused_ = true;
        }
    }

    const std::function<bool(std::string_view)>& write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> waiting_;
    bool closed_ = false;
    bool refused_ = false;
    std::thread thread_;
};

}  // namespace

db::DbResult<std::optional<std::uint32_t>> stream_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now, const std::function<bool(std::string_view)>& write) {
    records::JsonLibrary head;
    {
        auto st = NT_TRY(connection.prepare("SELECT uid, name, created_at FROM tags ORDER BY name"));
        NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            head.tags.push_back({NT_TRY(row.get<std::string>(0)),
                                 NT_TRY(row.get<std::string>(1)),
                                 NT_TRY(row.get<std::string>(2))});
            return {};
        }));
    }
    head.collections = NT_TRY(query_export_collections(connection));
    if (ids)
        NT_TRY(narrow_to_chosen(connection, *ids, head.collections, head.tags));
    head.format = "noral-tac";
    head.version = 1;
    head.exported_at = format_timestamp_text(now);
    head.app_version = std::string(exporting_app_version());

    // Each bookmark is written as its row is read into a buffer that is handed on whenever it
    // holds a piece: a buffer as large as the document would be fresh memory that every export
    // first has to fault in, which cost more than building the text.
    json::JsonWriter writer(json::Layout::pretty);
    writer.reserve(k_piece_room);
    PieceWriter pieces(write);
    bool refused = false;
    const auto hand_on = [&] {
        pieces.hand_on(writer.take());
        refused = pieces.refused();
        writer.reserve(k_piece_room);
    };
    records::write_library_json_head(writer, head);
    std::uint32_t count = 0;
    NT_TRY(for_each_export_bookmark(connection, ids, true, [&](records::JsonBookmark& b) {
        if (refused)
            return;
        records::write_library_json_bookmark(writer, b);
        ++count;
        if (writer.text().size() >= k_piece_bytes)
            hand_on();
    }));
    records::write_library_json_tail(writer);
    std::string tail = writer.take();
    records::finish_json_text_with_newline(tail);
    pieces.hand_on(std::move(tail));
    refused = !pieces.finish();
    if (refused)
        return std::nullopt;
    return count;
}

db::DbResult<ExportText> build_library_json_export(
    db::Connection& connection, const std::optional<std::vector<std::int64_t>>& ids,
    std::chrono::system_clock::time_point now) {
    ExportText out;
    const auto count =
        NT_TRY(stream_library_json_export(connection, ids, now, [&](std::string_view piece) {
            out.text.append(piece);
            return true;
        }));
    out.count = count.value_or(0);
    return out;
}

}  // namespace nt::library_io
