/*
 * Checks how a link is validated and then how it is saved in a real library database. The fixture
 * opens a fresh library per test, sends requests through the transactional capture function and
 * counts rows with plain SQL. Several tests depend on the order of their calls, because the same
 * link is captured again after being saved, trashed or purged and each answer depends on what the
 * earlier calls stored.
 */
#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/library_test_support.hpp"
#include "store/trash.hpp"

namespace nt::capture {
namespace {

using store::BookmarkSource;

TEST(ValidateHttpLink, AnswersTheTrimmedTextOrTheReason) {
    // The prefix has 18 characters, so the path gets 8174 and the whole link is exactly 8192, the
    // longest accepted. The case with one more x has 8193 and is refused.
    const std::string long_path(8192 - std::string("https://a.example/").size(), 'x');
    struct Case {
        std::string text;
        std::optional<std::string> link;
        std::optional<ErrorReason> reason;
    };
    // Trimming covers the ideographic and the no-break space as well as ASCII blanks, and the rest
    // of the text comes back with its capitals. A readable link with another scheme is
    // unsupported; text without a scheme, or https without a host, is not a valid link.
    const Case cases[] = {
        {"  https://example.com/a \n", "https://example.com/a", std::nullopt},
        {"HTTPS://EXAMPLE.COM/A", "HTTPS://EXAMPLE.COM/A", std::nullopt},
        {"\u3000http://example.com\u00a0", "http://example.com", std::nullopt},
        {"https://a.example/" + long_path, "https://a.example/" + long_path, std::nullopt},
        {"https://a.example/" + long_path + "x", std::nullopt, ErrorReason::unsupported_url},
        {"ftp://files.example/", std::nullopt, ErrorReason::unsupported_url},
        {"mailto:someone@example.com", std::nullopt, ErrorReason::unsupported_url},
        {"example", std::nullopt, ErrorReason::invalid_url},
        {"", std::nullopt, ErrorReason::invalid_url},
        {"https://", std::nullopt, ErrorReason::invalid_url},
    };
    for (const auto& k : cases) {
        // Cut to 40 characters, since two of the cases run to 8 KB.
        SCOPED_TRACE(k.text.substr(0, 40));
        auto got = validate_http_link(k.text);
        if (k.link) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *k.link);
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().detail, k.reason);
        EXPECT_EQ(got.error().status, 400);
        // A link that is too long shares its reason with the other schemes, so it gets the same
        // message.
        EXPECT_EQ(got.error().message, k.reason == ErrorReason::invalid_url
                                           ? "Not a valid link"
                                           : "Only HTTP and HTTPS links are supported");
        // The conversion keeps the reason as the detail under the general invalid_request code.
        const CommandError command = capture_error_to_command_error(got.error());
        EXPECT_EQ(command.code, ErrorCode::invalid_request);
        EXPECT_EQ(command.detail, k.reason);
    }
}

class CaptureLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib.make_folder();
        // The folder has to exist before the library is opened in it. The connection is then moved
        // out of the result, so that it outlives this function.
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }
    // Sends the request as coming from the extension. The transaction check runs after failures as
    // well as successes, so a refused request must not leave one open either.
    std::expected<CaptureResult, CaptureError> add(CaptureRequest request) {
        auto done = capture_link_in_transaction(c, request, BookmarkSource::extension);
        EXPECT_FALSE(c.in_transaction());
        return done;
    }
    std::int64_t count(const std::string& sql) {
        return c.query_row(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); }).value();
    }

    // Declared before the connection, so the connection is destroyed first and closes while this
    // object still exists.
    store::testing::LibraryFolder lib;
    db::Connection c;
};

TEST_F(CaptureLinkTest, NewExistingAndTakenBackFromTheTrash) {
    auto first = add({.url = " https://example.com/page ", .title = "   "});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->outcome, "created");
    EXPECT_TRUE(first->created);
    ASSERT_TRUE(first->bookmark);
    EXPECT_EQ(first->bookmark->url, "https://example.com/page");
    // A title of blanks gives way to the link itself.
    EXPECT_EQ(first->bookmark->title, "https://example.com/page");
    EXPECT_EQ(first->bookmark->source, "extension");
    EXPECT_EQ(first->bookmark->domain, "example.com");

    auto again = add({.url = "https://example.com/page",
                      .title = "Other",
                      .tags = std::vector<std::string>{"x"}});
    ASSERT_TRUE(again.has_value());
    // The link is already there, so the title and tags of the second request are ignored.
    EXPECT_EQ(again->outcome, "existing");
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->bookmark->title, "https://example.com/page");
    EXPECT_TRUE(again->bookmark->tags.empty());

    // Written as typed: another spelling is another bookmark.
    auto capitals = add({.url = "HTTPS://EXAMPLE.COM/page"});
    ASSERT_TRUE(capitals.has_value());
    EXPECT_TRUE(capitals->created);
    EXPECT_NE(capitals->bookmark_id, first->bookmark_id);

    ASSERT_TRUE(store::trash_bookmark_row(c, first->bookmark_id).has_value());
    // Set by hand on the trashed row, so that the capture below can be seen to clear it.
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET triaged_at = 'x' WHERE id = ?1", first->bookmark_id)
                    .has_value());
    auto back = add({.url = "https://example.com/page", .request_id = "r1"});
    ASSERT_TRUE(back.has_value());
    // A link taken back from the trash reports the outcome "created" with the created flag false
    // and the restored flag true.
    EXPECT_EQ(back->outcome, "created");
    EXPECT_TRUE(back->restored);
    EXPECT_FALSE(back->created);
    EXPECT_EQ(back->bookmark->deleted_at, std::nullopt);
    EXPECT_EQ(back->bookmark->triaged_at, std::nullopt);
    // Three captures so far ended as "created", but only the last one had a request_id, so there
    // is one receipt.
    EXPECT_EQ(count("SELECT count(*) FROM capture_receipts WHERE outcome = 'created'"), 1);
}

TEST_F(CaptureLinkTest, ANewLinkTakesTheRequestsTitleAndTags) {
    auto saved = add({.url = "https://tagged.example/",
                      .title = " Kept as given ",
                      .tags = std::vector<std::string>{"Read Later", "news"},
                      .reading = true});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // Blanks around a title are kept; only a title made of nothing but blanks is replaced by the
    // link.
    EXPECT_EQ(saved->bookmark->title, " Kept as given ");
    EXPECT_EQ(saved->bookmark->tags.size(), 2u);
    EXPECT_TRUE(saved->bookmark->reading_at.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags"), 2);
}

TEST_F(CaptureLinkTest, ReadingIsAddedOnceAndReported) {
    auto saved = add({.url = "https://read.example/", .reading = true});
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->created);
    EXPECT_TRUE(saved->updated);
    EXPECT_TRUE(saved->reading);
    EXPECT_TRUE(saved->bookmark->reading_at.has_value());
    auto again = add({.url = "https://read.example/", .reading = true});
    ASSERT_TRUE(again.has_value());
    // The bookmark was already marked for reading, so nothing is updated. The reading flag is
    // still true, and the plain request that follows gets false: it answers for the request, not
    // for the stored mark.
    EXPECT_FALSE(again->updated);
    EXPECT_TRUE(again->reading);
    auto plain = add({.url = "https://read.example/"});
    EXPECT_FALSE(plain->reading);
}

TEST_F(CaptureLinkTest, RequestIdsMakeARepeatHarmless) {
    // 128 characters is the longest id accepted. The loop below tries an empty one and one of 129.
    const std::string id128(128, 'r');
    auto first = add({.url = "https://a.example/", .request_id = id128});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // SQLite counts the rows changed since the connection was opened. An equal count after the
    // repeat proves that nothing was written, although the repeat asks for reading as well.
    const auto changes = count("SELECT total_changes()");
    auto repeat = add({.url = "https://a.example/", .request_id = id128, .reading = true});
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(repeat->outcome, "created");
    EXPECT_EQ(repeat->bookmark_id, first->bookmark_id);
    // The outcome is replayed from the receipt, while the flags tell what this call did, which is
    // nothing.
    EXPECT_FALSE(repeat->created || repeat->updated || repeat->restored || repeat->reading);
    EXPECT_EQ(count("SELECT total_changes()"), changes);

    auto other = add({.url = "https://b.example/", .request_id = id128});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(),
              (CaptureError{"This request_id was already used for another link",
                            "request_id_conflict", 409, ErrorCode::conflict, std::nullopt}));
    for (const std::string& bad : {std::string(), std::string(129, 'r')}) {
        auto refused = add({.url = "https://c.example/", .request_id = bad});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "Invalid request_id");
        // The link is checked first.
        auto link_first = add({.url = "nope", .request_id = bad});
        EXPECT_EQ(link_first.error().message, "Not a valid link");
    }
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://c.example/'"), 0);

    // Deleted for good: the receipt still answers, without a bookmark, and saves nothing.
    ASSERT_TRUE(store::trash_bookmark_row(c, first->bookmark_id).has_value());
    // Purging takes bookmarks that are in the trash, so the row has to be trashed first.
    ASSERT_TRUE(store::purge_trashed_bookmarks(c, store::PurgeAll{}).has_value());
    auto gone = add({.url = "https://a.example/", .request_id = id128});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->bookmark, std::nullopt);
    EXPECT_EQ(gone->bookmark_id, first->bookmark_id);
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://a.example/'"), 0);
}

TEST_F(CaptureLinkTest, AFailureLeavesNothingBehind) {
    // Makes every receipt insert fail with the message "full". The trigger is temporary and
    // belongs to this connection alone.
    ASSERT_TRUE(c.exec_batch("CREATE TEMP TRIGGER no_receipts BEFORE INSERT ON capture_receipts "
                             "BEGIN SELECT RAISE(ABORT, 'full'); END")
                    .has_value());
    // The request_id is what leads to a receipt, and so to the trigger.
    auto failed = add({.url = "https://a.example/", .request_id = "r", .reading = true});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "database_error");
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().message, "full");
    // ABORT undoes just the failing statement. A bookmark inserted earlier in the transaction goes
    // away only because the whole transaction is rolled back.
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
}

TEST_F(CaptureLinkTest, AssistantLinksRecordTheirApplication) {
    auto made = capture_assistant_link(c, "https://a.example/", std::string("A"), "Claude");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->bookmark->source, "mcp");
    EXPECT_EQ(made->bookmark->source_name, "Claude");
    auto again = capture_assistant_link(c, "https://a.example/", std::nullopt, "Other");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->outcome, "existing");
    // The application that saved the link first stays recorded; a later capture by another one
    // does not replace it.
    EXPECT_EQ(again->bookmark->source_name, "Claude");
}

}  // namespace
}  // namespace nt::capture
