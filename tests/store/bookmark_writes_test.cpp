#include "store/bookmark_writes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite3.h"
#include "store/library_test_support.hpp"
#include "store/trash.hpp"
#include "store/url_key.hpp"

namespace nt::store {
namespace {

using testing::exec_or_fail;
using testing::LibraryFolder;
using testing::scalar_int;
using testing::text_of;

constexpr const char* k_past = "2000-01-01T00:00:00.000Z";

class BookmarkWritesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    Bookmark add(const std::string& url, BookmarkSource source = BookmarkSource::app,
                 std::optional<std::vector<std::string>> tags = std::nullopt) {
        NewBookmark link;
        link.url = url;
        link.title = "Title of " + url;
        link.domain = "example.com";
        link.source = source;
        link.tags = std::move(tags);
        auto b = insert_bookmark_unless_url_exists(c, link);
        EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
        return b ? *b : Bookmark{};
    }
    std::int64_t add_collection(const std::string& name) {
        auto r =
            c.execute("INSERT INTO collections (uid, name, created_at) VALUES (?1, ?1, 'x')", name);
        EXPECT_TRUE(r.has_value());
        return c.last_insert_rowid();
    }
    // Puts a row's bookkeeping in the past so that a write shows in updated_at.
    void age(std::int64_t id) {
        ASSERT_TRUE(c.execute("UPDATE bookmarks SET updated_at = ?1 WHERE id = ?2", k_past, id)
                        .has_value());
    }
    Bookmark load(std::int64_t id) {
        auto b = load_bookmark_by_id(c, id);
        EXPECT_TRUE(b.has_value() && b->has_value());
        return b && *b ? **b : Bookmark{};
    }
    // The write touched the row once: revision up by one, updated_at now.
    void expect_bumped(const Bookmark& before, const Bookmark& after) {
        EXPECT_EQ(after.revision, before.revision + 1);
        EXPECT_GT(after.updated_at, std::string(k_past));
        EXPECT_EQ(after.updated_at.size(), 24u);
    }

    LibraryFolder lib;
    db::Connection c;
};

TEST_F(BookmarkWritesTest, InsertMakesAnInboxRowWithItsKeys) {
    NewBookmark link;
    link.url = "https://www.Example.com/a?utm_source=x";
    link.title = "";
    link.description = "d";
    link.favicon_url = "https://example.com/icon.png";
    link.domain = "example.com";
    link.source = BookmarkSource::extension;
    link.tags = std::vector<std::string>{"News", "news ", "  "};
    auto b = insert_bookmark_unless_url_exists(c, link);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(b->url, link.url);
    EXPECT_EQ(b->title, "");
    EXPECT_EQ(b->description, "d");
    EXPECT_EQ(b->image_url, std::nullopt);
    EXPECT_EQ(b->favicon_url, link.favicon_url);
    EXPECT_EQ(b->domain, "example.com");
    EXPECT_EQ(b->source, "extension");
    EXPECT_EQ(b->revision, 1);
    EXPECT_EQ(b->created_at, b->updated_at);
    EXPECT_EQ(b->triaged_at, std::nullopt);
    EXPECT_EQ(b->tags, (std::vector<std::string>{"news"}));
    EXPECT_EQ(text_of(c, "SELECT created_at FROM tags WHERE name = 'news'"), b->created_at);
    const std::string uid = text_of(c, "SELECT uid FROM bookmarks");
    ASSERT_EQ(uid.size(), 36u);
    EXPECT_EQ(uid[14], '7');
    EXPECT_EQ(text_of(c, "SELECT url_key FROM bookmarks"), compute_url_key(link.url).value());
}

TEST_F(BookmarkWritesTest, EverySourceIsStoredAsItsTextAndOnlyImportsSkipTheInbox) {
    const std::pair<BookmarkSource, const char*> sources[] = {
        {BookmarkSource::app, "app"},
        {BookmarkSource::chrome, "chrome"},
        {BookmarkSource::edge, "edge"},
        {BookmarkSource::firefox, "firefox"},
        {BookmarkSource::extension, "extension"},
        {BookmarkSource::imported, "import"},
        {BookmarkSource::mcp, "mcp"},
        {BookmarkSource::safari, "safari"},
        {BookmarkSource::feed, "feed"},
        {BookmarkSource::list, "list"},
        {BookmarkSource::share, "share"},
    };
    int n = 0;
    for (const auto& [source, text] : sources) {
        SCOPED_TRACE(text);
        auto b = add("https://example.com/" + std::to_string(n++), source);
        EXPECT_EQ(b.source, text);
        if (source == BookmarkSource::imported)
            EXPECT_EQ(b.triaged_at, b.created_at);
        else
            EXPECT_EQ(b.triaged_at, std::nullopt);
    }
}

TEST_F(BookmarkWritesTest, ExactAddressReturnsTheSavedRowEvenInTheTrash) {
    auto first = add("https://example.com/a");
    exec_or_fail(c, "UPDATE bookmarks SET deleted_at = '2025-01-01T00:00:00.000Z'");
    auto again = add("https://example.com/a", BookmarkSource::app, std::vector<std::string>{"x"});
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.deleted_at, "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(again.revision, 1);
    EXPECT_TRUE(again.tags.empty());
    // Another spelling is another address here, even with the same link key.
    for (const char* other : {"https://example.com/A", "https://example.com/a/"})
        EXPECT_NE(add(other).id, first.id) << other;
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 3);
}

TEST_F(BookmarkWritesTest, EmptyEditStillCountsAndLeavesTheInbox) {
    auto b = add("https://example.com/a");
    age(b.id);
    auto edited = update_bookmark_fields(c, b.id, BookmarkPatch{});
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    expect_bumped(b, *edited);
    EXPECT_EQ(edited->triaged_at, edited->updated_at);
    EXPECT_EQ(edited->title, b.title);

    // A second edit keeps the first triage time.
    auto again = update_bookmark_fields(c, b.id, BookmarkPatch{});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->revision, b.revision + 2);
    EXPECT_EQ(again->triaged_at, edited->triaged_at);
}

TEST_F(BookmarkWritesTest, EditSetsEachGivenFieldOnce) {
    const auto work = add_collection("Work");
    auto b = add("https://example.com/a", BookmarkSource::app, std::vector<std::string>{"old"});
    age(b.id);
    BookmarkPatch patch;
    patch.title = "Docs";
    patch.notes = "";
    patch.is_favorite = true;
    patch.tags = std::vector<std::string>{"Work", "Reading "};
    patch.collection = CollectionPatch::set(work);
    auto edited = update_bookmark_fields(c, b.id, patch);
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    expect_bumped(b, *edited);
    EXPECT_EQ(edited->title, "Docs");
    EXPECT_EQ(edited->notes, "");
    EXPECT_TRUE(edited->is_favorite);
    EXPECT_EQ(edited->collection_id, work);
    EXPECT_EQ(edited->tags, (std::vector<std::string>{"work", "reading"}));

    BookmarkPatch clear;
    clear.collection = CollectionPatch::clear();
    clear.tags = std::vector<std::string>{};
    auto cleared = update_bookmark_fields(c, b.id, clear);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->collection_id, std::nullopt);
    EXPECT_TRUE(cleared->tags.empty());
    EXPECT_EQ(cleared->title, "Docs");
    EXPECT_EQ(cleared->revision, b.revision + 2);
}

TEST_F(BookmarkWritesTest, EditFailuresChangeNothing) {
    auto b = add("https://example.com/a");
    BookmarkPatch with_tags;
    with_tags.title = "x";
    with_tags.tags = std::vector<std::string>{"t"};
    auto missing = update_bookmark_fields(c, b.id + 100, with_tags);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbError::Kind::no_row);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tags"), 0);

    BookmarkPatch move;
    move.title = "Renamed";
    move.collection = CollectionPatch::set(999);
    auto refused = update_bookmark_fields(c, b.id, move);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(load(b.id), b);
}

TEST_F(BookmarkWritesTest, CaptureMetadataRespectsTheRevisionAndTheAddress) {
    PageMetadata meta;
    meta.title = "Fetched";
    meta.description = "desc";
    meta.image_url = "https://example.com/i.png";
    meta.site_name = "Example";

    auto fresh = add("https://example.com/a");
    age(fresh.id);
    auto applied = apply_capture_metadata(c, fresh.id, fresh.url, fresh.revision, meta);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE(applied->has_value());
    expect_bumped(fresh, **applied);
    EXPECT_EQ((*applied)->title, "Fetched");
    EXPECT_EQ((*applied)->site_name, "Example");
    EXPECT_EQ((*applied)->favicon_url, std::nullopt);

    // Edited by the person meanwhile: their title stays, the rest is filled.
    auto edited = add("https://example.com/b");
    BookmarkPatch patch;
    patch.title = "Mine";
    ASSERT_TRUE(update_bookmark_fields(c, edited.id, patch).has_value());
    auto kept = apply_capture_metadata(c, edited.id, edited.url, edited.revision, meta);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ((*kept)->title, "Mine");
    EXPECT_EQ((*kept)->description, "desc");
    EXPECT_EQ((*kept)->revision, edited.revision + 2);

    // Address changed or row gone: nothing.
    auto moved = apply_capture_metadata(c, edited.id, "https://example.com/other", 3, meta);
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(moved->has_value());
    EXPECT_EQ(load(edited.id).revision, edited.revision + 2);
    auto gone = apply_capture_metadata(c, 999, edited.url, 1, meta);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
}

TEST_F(BookmarkWritesTest, PreviewMetadataFillsOnlyWhatIsMissing) {
    struct Case {
        const char* name;
        std::string title;
        std::optional<std::string> description;
        std::string want_title;
        std::optional<std::string> want_description;
    };
    const std::string url = "https://example.com/p";
    const Case cases[] = {
        {"empty title and description", "", std::nullopt, "Fetched", "new"},
        {"title equal to the address", url, "", "Fetched", "new"},
        {"own title and description", "Own", "kept", "Own", "kept"},
    };
    PageMetadata meta;
    meta.title = "Fetched";
    meta.description = "new";
    meta.favicon_url = "https://example.com/f.ico";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        exec_or_fail(c, "DELETE FROM bookmarks");
        NewBookmark link;
        link.url = url;
        link.title = k.title;
        link.description = k.description;
        link.domain = "example.com";
        auto b = insert_bookmark_unless_url_exists(c, link);
        ASSERT_TRUE(b.has_value());
        age(b->id);
        auto after = apply_preview_metadata(c, b->id, url, meta);
        ASSERT_TRUE(after.has_value());
        expect_bumped(*b, *after);
        EXPECT_EQ(after->title, k.want_title);
        EXPECT_EQ(after->description, k.want_description);
        EXPECT_EQ(after->favicon_url, meta.favicon_url);
    }
    // A trashed row is read back unchanged; a missing one is the no-row error.
    exec_or_fail(c, "UPDATE bookmarks SET deleted_at = 'x'");
    auto trashed = apply_preview_metadata(c, load(c.last_insert_rowid()).id, url, meta);
    ASSERT_TRUE(trashed.has_value());
    EXPECT_EQ(trashed->revision, 2);
    auto missing = apply_preview_metadata(c, 999, url, meta);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbError::Kind::no_row);
}

TEST_F(BookmarkWritesTest, AssistantEditsChangeOnlyWhatDiffersAndKeepTheInbox) {
    const auto work = add_collection("Work");
    auto b = add("https://example.com/a", BookmarkSource::mcp, std::vector<std::string>{"travel"});
    struct Case {
        const char* name;
        AssistantEdit edit;
        bool changes;
    };
    const Case cases[] = {
        {"favourite already off", SetFavoriteEdit{false}, false},
        {"favourite on", SetFavoriteEdit{true}, true},
        {"favourite on again", SetFavoriteEdit{true}, false},
        {"no collection already", MoveToCollectionEdit{std::nullopt}, false},
        {"into a collection", MoveToCollectionEdit{work}, true},
        {"into the same collection", MoveToCollectionEdit{work}, false},
        {"tags it already has", TagBookmarkEdit{{"Travel", " travel", "  "}}, false},
        {"a new tag, twice", TagBookmarkEdit{{"Food", "food"}}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Bookmark before = load(b.id);
        age(b.id);
        auto after = apply_assistant_bookmark_edit(c, b.id, k.edit);
        ASSERT_TRUE(after.has_value()) << after.error().message;
        if (k.changes) {
            expect_bumped(before, *after);
        } else {
            EXPECT_EQ(after->revision, before.revision);
            EXPECT_EQ(load(b.id).updated_at, k_past);
        }
        EXPECT_EQ(after->triaged_at, std::nullopt);
    }
    const Bookmark end = load(b.id);
    EXPECT_TRUE(end.is_favorite);
    EXPECT_EQ(end.collection_id, work);
    EXPECT_EQ(end.tags, (std::vector<std::string>{"travel", "food"}));

    auto refused = apply_assistant_bookmark_edit(c, b.id, MoveToCollectionEdit{999});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(load(b.id).collection_id, work);

    exec_or_fail(c, "UPDATE bookmarks SET deleted_at = 'x'");
    for (std::int64_t id : {b.id, b.id + 100}) {
        auto r = apply_assistant_bookmark_edit(c, id, SetFavoriteEdit{false});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DbError::Kind::no_row);
    }
}

class BulkChangeTest : public BookmarkWritesTest {
  protected:
    void SetUp() override {
        BookmarkWritesTest::SetUp();
        for (int i = 0; i < 3; ++i)
            ids.push_back(add("https://example.com/" + std::to_string(i)).id);
        for (auto id : ids)
            age(id);
    }
    BulkResult apply(const BulkChange& change, std::vector<std::int64_t> list = {}) {
        if (list.empty())
            list = ids;
        auto r = apply_bulk_change_committed(c, list, change);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? std::move(*r) : BulkResult{};
    }
    static std::vector<std::int64_t> changed_ids(const BulkResult& r) {
        std::vector<std::int64_t> out;
        for (const auto& b : r.bookmarks)
            out.push_back(b.id);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::int64_t> ids;
};

TEST_F(BulkChangeTest, MoveTriagesInboxRowsAlreadyInPlace) {
    const auto work = add_collection("Work");
    exec_or_fail(c, "UPDATE bookmarks SET collection_id = " + std::to_string(work));
    exec_or_fail(c, "UPDATE bookmarks SET triaged_at = 't' WHERE id = " + std::to_string(ids[1]));
    BulkChange move{BulkAction::move, work, {}, false};
    auto r = apply(move, {ids[0], ids[1], 999});
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(changed_ids(r), (std::vector<std::int64_t>{ids[0]}));
    EXPECT_EQ(r.bookmarks.at(0).revision, 2);
    EXPECT_EQ(r.bookmarks.at(0).triaged_at, r.bookmarks.at(0).updated_at);
    EXPECT_EQ(load(ids[1]).updated_at, k_past);

    auto out = apply({BulkAction::move, std::nullopt, {}, false});
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(changed_ids(out), ids);
    for (const auto& b : out.bookmarks)
        EXPECT_EQ(b.collection_id, std::nullopt);
    EXPECT_EQ(load(ids[1]).triaged_at, "t");
}

TEST_F(BulkChangeTest, TagLinksAndTriages) {
    auto blank = apply({BulkAction::tag, {}, "   ", false});
    EXPECT_EQ(blank.count, 0);
    EXPECT_TRUE(blank.bookmarks.empty());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tags"), 0);

    exec_or_fail(c, "UPDATE bookmarks SET triaged_at = 't'");
    auto first = apply({BulkAction::tag, {}, "Travel", false}, {ids[0]});
    EXPECT_EQ(changed_ids(first), (std::vector<std::int64_t>{ids[0]}));
    EXPECT_EQ(first.bookmarks.at(0).tags, (std::vector<std::string>{"travel"}));
    // Triaged and already tagged: left alone.
    auto second = apply({BulkAction::tag, {}, "travel", false});
    EXPECT_EQ(second.count, 3);
    EXPECT_EQ(changed_ids(second), (std::vector<std::int64_t>{ids[1], ids[2]}));
    EXPECT_EQ(load(ids[0]).revision, 2);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 3);
}

TEST_F(BulkChangeTest, FavoriteTrashAndRestore) {
    auto fav = apply({BulkAction::favorite, {}, {}, true}, {ids[0]});
    ASSERT_EQ(fav.bookmarks.size(), 1u);
    EXPECT_TRUE(fav.bookmarks[0].is_favorite);
    EXPECT_TRUE(fav.bookmarks[0].triaged_at.has_value());

    auto restore_live = apply({BulkAction::restore, {}, {}, false});
    EXPECT_EQ(restore_live.count, 0);
    EXPECT_TRUE(restore_live.bookmarks.empty());

    auto trash = apply({BulkAction::trash, {}, {}, false}, {ids[1], ids[2]});
    EXPECT_EQ(trash.count, 2);
    ASSERT_EQ(trash.bookmarks.size(), 2u);
    for (const auto& b : trash.bookmarks) {
        EXPECT_EQ(b.deleted_at, b.updated_at);
        EXPECT_EQ(b.triaged_at, std::nullopt);
        EXPECT_EQ(b.revision, 2);
    }
    EXPECT_EQ(apply({BulkAction::trash, {}, {}, false}, {ids[1]}).count, 0);

    auto restored = apply({BulkAction::restore, {}, {}, false});
    EXPECT_EQ(restored.count, 2);
    for (const auto& b : restored.bookmarks) {
        EXPECT_EQ(b.deleted_at, std::nullopt);
        EXPECT_EQ(b.triaged_at, std::nullopt);
        EXPECT_EQ(b.revision, 3);
    }
}

TEST_F(BulkChangeTest, ReadingListActions) {
    // ids[0]: read earlier; ids[1]: on the list at 0.4; ids[2]: off the list, progress 0.3.
    exec_or_fail(c,
                 "UPDATE bookmarks SET reading_at = 'r', read_at = 'd', reading_progress = 1 "
                 "WHERE id = " +
                     std::to_string(ids[0]));
    exec_or_fail(c, "UPDATE bookmarks SET reading_at = 'r', reading_progress = 0.4 WHERE id = " +
                        std::to_string(ids[1]));
    exec_or_fail(
        c, "UPDATE bookmarks SET reading_progress = 0.3 WHERE id = " + std::to_string(ids[2]));

    auto finish = apply({BulkAction::finish, {}, {}, false});
    EXPECT_EQ(changed_ids(finish), (std::vector<std::int64_t>{ids[1]}));
    EXPECT_EQ(finish.bookmarks.at(0).reading_progress, 1.0);
    EXPECT_EQ(finish.bookmarks.at(0).read_at, finish.bookmarks.at(0).updated_at);

    auto unread = apply({BulkAction::read, {}, {}, false}, {ids[2]});
    EXPECT_EQ(unread.bookmarks.at(0).reading_progress, 0.0);

    exec_or_fail(c,
                 "UPDATE bookmarks SET reading_at = NULL, read_at = 'd', reading_progress = "
                 "1 WHERE id = " +
                     std::to_string(ids[0]));
    exec_or_fail(c,
                 "UPDATE bookmarks SET reading_at = NULL, read_at = NULL, reading_progress = "
                 "0.4 WHERE id = " +
                     std::to_string(ids[1]));
    auto reading = apply({BulkAction::reading, {}, {}, true}, {ids[0], ids[1]});
    ASSERT_EQ(reading.bookmarks.size(), 2u);
    EXPECT_EQ(load(ids[0]).read_at, std::nullopt);
    EXPECT_EQ(load(ids[0]).reading_progress, 0.0);
    EXPECT_EQ(load(ids[1]).reading_progress, 0.4);
    EXPECT_EQ(load(ids[1]).triaged_at, std::nullopt);

    auto off = apply({BulkAction::reading, {}, {}, false});
    EXPECT_EQ(changed_ids(off), (std::vector<std::int64_t>{ids[0], ids[1]}));
    auto read = apply({BulkAction::read, {}, {}, true}, {ids[2]});
    EXPECT_EQ(read.bookmarks.at(0).reading_progress, 1.0);
}

TEST_F(BulkChangeTest, FailedChangeRollsBack) {
    auto r = apply_bulk_change_committed(c, ids, {BulkAction::move, 999, {}, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE revision > 1"), 0);
    EXPECT_FALSE(c.in_transaction());
}

TEST_F(BulkChangeTest, NewCollectionTakesTheLiveBookmarksOrNothingAtAll) {
    ASSERT_TRUE(trash_bookmark_row(c, ids[2]).has_value());
    const auto existing = add_collection("Taken");
    auto moved = bulk_move_to_new_collection(c, ids, "Fresh ");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->collection.name, "Fresh ");  // the name as given
    EXPECT_EQ(moved->collection.parent_id, std::nullopt);
    EXPECT_EQ(moved->collection.color, std::nullopt);
    EXPECT_EQ(moved->result.count, 2);
    EXPECT_EQ(changed_ids(moved->result), (std::vector<std::int64_t>{ids[0], ids[1]}));
    for (const auto id : {ids[0], ids[1]}) {
        EXPECT_EQ(load(id).collection_id, moved->collection.id);
        EXPECT_TRUE(load(id).triaged_at.has_value());
    }
    EXPECT_EQ(load(ids[2]).collection_id, std::nullopt);

    const auto collections = scalar_int(c, "SELECT count(*) FROM collections");
    auto clash = bulk_move_to_new_collection(c, ids, "Taken");
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().primary_code, SQLITE_CONSTRAINT);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"), collections);
    EXPECT_EQ(load(ids[0]).collection_id, moved->collection.id);
    EXPECT_FALSE(c.in_transaction());
    (void)existing;
}

}  // namespace
}  // namespace nt::store
