/*
 * Tests what AI assistants get from the application: the bundle that installs the server program,
 * the replies to tool requests and the text helpers behind them. The bundle tests build an archive
 * around a made-up program and walk its bytes with a small ZIP reader of their own, so the layout
 * is not judged by the code that wrote it. The request tests send JSON messages to the handler
 * over a temporary library. Connection and undo journal last for a whole test, so later calls see
 * what earlier ones stored. One more test goes through the pipe entry point to show what a failed
 * lock does.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "assistant/assistant_requests.hpp"
#include "assistant/assistant_text.hpp"
#include "assistant/mcpb_bundle.hpp"
#include "capture/capture_server.hpp"
#include "capture/mcp_settings.hpp"
#include "core/time.hpp"
#include "store/bookmark_writes.hpp"
#include "store/library_test_support.hpp"
#include "shell/db_state.hpp"
#include "store/settings.hpp"
#include "support/peak_memory.hpp"

namespace nt::assistant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using store::testing::file_bytes;
using store::testing::write_file;

// Each byte passes through unsigned char because plain char may be signed, and a byte from 0x80 up
// would then fill the higher bits with ones. The bytes 50 4b 05 06 give 0x06054b50.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

// The size must be the one the archive declares, since the output cannot grow.
std::string inflate_raw(std::string_view data, std::size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    // Negative window bits select a raw deflate stream, the form ZIP stores, without the zlib
    // header and checksum.
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH the stream end is reported only if everything fitted into the declared size;
    // longer content gives another status. Shorter content would leave zeros at the end, which the
    // CRC check of the caller is there to notice.
    const int status = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

// Keeps the directory's attributes and origin unchecked, because the right values depend on which
// entry it is.
struct Entry {
    std::string name;
    std::string content;
    std::uint32_t external = 0;
    std::uint16_t made_by = 0;
};

// Reads the file as the layout fixes it: local entries back to back, the directory, the
// end record, every field checked on the way.
std::vector<Entry> read_bundle(const std::string& b) {
    std::vector<Entry> out;
    // EXPECT_ is used throughout because ASSERT_ works only in functions returning void; reading
    // therefore goes on after a mismatch.
    EXPECT_GE(b.size(), 22u);
    // The end record has 22 bytes when no archive comment follows, so it can be found without
    // searching. The check of offset 20, the comment length, confirms that.
    const std::size_t end = b.size() - 22;
    EXPECT_EQ(le32(b, end), 0x06054b50u);
    const std::uint16_t count = le16(b, end + 10);
    std::size_t central = le32(b, end + 16);
    // Directory start plus directory size must reach the end record exactly, leaving no gap.
    EXPECT_EQ(central + le32(b, end + 12), end);
    EXPECT_EQ(le16(b, end + 20), 0);
    // Two cursors run side by side, one over the local entries from byte 0 and one over the
    // directory. The offset stored at central + 42 must equal the local cursor, which proves that
    // entries follow each other without gaps and in the same order.
    std::size_t local = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(le32(b, central), 0x02014b50u);
        EXPECT_EQ(le32(b, local), 0x04034b50u);
        EXPECT_EQ(le32(b, central + 42), local);
        // Among these, method 8 is deflate, and flag 0x0800 alone means UTF-8 names with sizes and
        // CRC in the local header, which the reads at 14, 18 and 22 need. Time and date are zero,
        // so the output does not depend on the clock.
        for (auto [at, want] : std::initializer_list<std::pair<std::size_t, std::uint16_t>>{
                 {4, 20}, {6, 0x0800}, {8, 8}, {10, 0}, {12, 0}, {28, 0}})
            EXPECT_EQ(le16(b, local + at), want) << "local field at " << at;
        // The directory repeats the local fields two bytes further on, after its extra field for
        // the origin, and adds lengths and numbers that must be zero.
        for (auto [at, want] : std::initializer_list<std::pair<std::size_t, std::uint16_t>>{
                 {6, 20}, {8, 0x0800}, {10, 8}, {12, 0}, {14, 0}, {30, 0}, {32, 0}, {34, 0}, {36, 0}})
            EXPECT_EQ(le16(b, central + at), want) << "central field at " << at;
        const std::uint32_t crc = le32(b, local + 14);
        const std::uint32_t compressed = le32(b, local + 18);
        const std::uint32_t size = le32(b, local + 22);
        const std::uint16_t name_length = le16(b, local + 26);
        EXPECT_EQ(le32(b, central + 16), crc);
        EXPECT_EQ(le32(b, central + 20), compressed);
        EXPECT_EQ(le32(b, central + 24), size);
        Entry e;
        e.name = b.substr(local + 30, name_length);
        EXPECT_EQ(b.substr(central + 46, le16(b, central + 28)), e.name);
        e.content = inflate_raw(std::string_view(b).substr(local + 30 + name_length, compressed), size);
        // The CRC covers the inflated content, so this checks the decompression as well as the
        // stored number.
        EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                          static_cast<uInt>(e.content.size())),
                  crc);
        e.external = le32(b, central + 38);
        e.made_by = le16(b, central + 4);
        local += 30 + name_length + compressed;
        // Adding the name alone is enough because the extra and comment lengths were checked to be
        // zero above.
        central += 46 + e.name.size();
        out.push_back(std::move(e));
    }
    // The last entry must end where the directory begins. The start is read again because central
    // has moved on by now.
    EXPECT_EQ(local, le32(b, end + 16));
    return out;
}

class BundleTest : public ::testing::Test {
  protected:
    // Must stay before the two paths, since members are initialised in this order and both call
    // temp.file().
    db::testing::TempFolder temp;
    fs::path folder = fs::path(temp.file("out"));
    fs::path server = fs::path(temp.file("noraltac-mcp"));
    void SetUp() override {
        fs::create_directories(folder);
        // The literal is split because E is a hex digit: written as one, the escape would swallow
        // it.
        std::string program = "\x7f" "ELF";
        for (int i = 0; i < 20000; ++i)
            program += std::to_string(i * 7919 % 1000);
        write_file(server, program);
    }
};

TEST_F(BundleTest, ThreeEntriesInOrderWithTheProgramExecutable) {
    const fs::path destination = folder / "bundle.mcpb";
    // Leaves an older file in place, so the build has to replace it and not merely create a new
    // one.
    write_file(destination, "old");
    ASSERT_TRUE(build_mcpb_bundle(server, destination).has_value());
    EXPECT_FALSE(fs::exists(folder / "bundle.partial"));
    const auto entries = read_bundle(file_bytes(destination));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "manifest.json");
    EXPECT_EQ(entries[1].name, "icon.png");
    EXPECT_EQ(entries[2].name, "server/noraltac-mcp");
    EXPECT_EQ(entries[2].content, file_bytes(server));
    // The upper 16 bits hold the Unix file mode: a regular file with rwxr-xr-x. Without the
    // execute bits an unpacked server could not be started.
    EXPECT_EQ(entries[2].external, 0100755u << 16);
    EXPECT_EQ(entries[0].external, 0100644u << 16);
    EXPECT_EQ(entries[1].external, 0100644u << 16);
    // The high byte 3 marks the entry as made on Unix, which tells unpackers to read the mode
    // above; the low byte 0x14 is 20, ZIP version 2.0.
    for (const auto& e : entries)
        EXPECT_EQ(e.made_by, 0x0314);
    // A 128 x 128 RGBA PNG.
    const std::string& icon = entries[1].content;
    EXPECT_EQ(icon.substr(1, 3), "PNG");
    // PNG stores numbers with the high byte first. The width 128 is 00 00 00 80, which le32 reads
    // as 0x80000000, or 128 << 24.
    EXPECT_EQ(le32(icon, 16), 128u << 24);
    EXPECT_EQ(le32(icon, 20), 128u << 24);
    EXPECT_EQ(icon[24], 8);
    // Colour type 6 is red, green and blue with alpha; the byte before it is the depth of 8 bits
    // per channel.
    EXPECT_EQ(icon[25], 6);

    const Json manifest = Json::parse(entries[0].content);
    EXPECT_EQ(manifest["server"]["entry_point"], "server/noraltac-mcp");
    EXPECT_EQ(manifest["server"]["mcp_config"]["command"], "${__dirname}/server/noraltac-mcp");
    // The bundle carries a copy of the program, and this variable also records the path it was
    // built from.
    EXPECT_EQ(manifest["server"]["mcp_config"]["env"]["NORALTAC_MCP_SERVER"], server.string());
    EXPECT_EQ(manifest["compatibility"]["platforms"], Json::array({"linux"}));
    EXPECT_EQ(manifest["tools"].size(), 8u);
    // Checked by position, so the order of the tools is fixed as well as their text. The order of
    // the keys in the expected object does not matter.
    EXPECT_EQ(manifest["tools"][4], (Json{{"description", "Add a bookmark to Inbox"},
                                          {"name", "add_bookmark"}}));
    // Written out here, so raising the version means changing this line too.
    EXPECT_EQ(manifest["version"], "2.29.0");
    // Pretty text, no line feed after the last brace, the same every time.
    EXPECT_TRUE(entries[0].content.starts_with("{\n  \"author\": {\n    \"name\": \"Noral\","));
    EXPECT_TRUE(entries[0].content.ends_with("\n}"));
    EXPECT_NE(entries[0].content.find("\"args\": [],"), std::string::npos);
    ASSERT_TRUE(build_mcpb_bundle(server, folder / "again").has_value());
    // Compares the manifest of two builds to different destinations, so neither path nor time of
    // the bundle may enter it.
    EXPECT_EQ(read_bundle(file_bytes(folder / "again"))[0].content, entries[0].content);
}

TEST_F(BundleTest, FailuresLeaveNoPartialFile) {
    // The program cannot be read: nothing is created.
    auto missing = build_mcpb_bundle(folder / "absent", folder / "a.mcpb");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(folder));
    // The rename fails (a folder is in the way): the temporary file goes again.
    fs::create_directories(folder / "taken.mcpb" / "inside");
    // The program itself can be read, so the work gets as far as putting the result in place. A
    // file cannot be renamed over a directory, and this one is not even empty.
    auto blocked = build_mcpb_bundle(server, folder / "taken.mcpb");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(fs::exists(folder / "taken.partial"));
    EXPECT_TRUE(fs::is_directory(folder / "taken.mcpb"));
    // 4 GiB cannot be held by a classic ZIP file: refused before anything is read.
    const fs::path huge = folder / "huge";
    { std::ofstream(huge.string()); }
    // Makes a sparse file, so the test needs no 4 GiB of disk. 0x100000000 is one more than the
    // largest size a 32-bit ZIP field can hold.
    ASSERT_EQ(::truncate(huge.c_str(), 0x100000000LL), 0);
    auto refused = build_mcpb_bundle(huge, folder / "big.mcpb");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the file would reach 4 GiB, more than a classic ZIP file holds");
    EXPECT_FALSE(fs::exists(folder / "big.mcpb"));
    EXPECT_FALSE(fs::exists(folder / "big.partial"));
}

// ---- Requests --------------------------------------------------------------------------

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib.make_folder();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
        // Stored before any request is made; the reply to a library failure further down is
        // expected to carry this access level.
        ASSERT_TRUE(capture::save_mcp_access_setting(c, capture::Access::read_and_add).has_value());
    }
    // Takes the time as a parameter so that a test can move the clock without waiting. Calls in
    // one test share connection and journal.
    AssistantResult call(const std::string& tool, Json arguments, std::string client = "Zed",
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
        Json message{{"type", "mcp"}, {"protocol", 2}, {"client", client}, {"tool", tool},
                     {"arguments", std::move(arguments)}};
        return handle_assistant_tool_request(c, journal, message, now);
    }
    // Gives 0 when the insert fails. ASSERT_ cannot be used in a function with a result, so the
    // failure is recorded and the test goes on.
    std::int64_t add(const std::string& url) {
        store::NewBookmark link;
        link.url = url;
        link.domain = "a.test";
        auto b = store::insert_bookmark_unless_url_exists(c, link);
        EXPECT_TRUE(b.has_value());
        return b ? b->id : 0;
    }

    // Declared before the connection, hence destroyed after it: the library is closed before its
    // folder object goes.
    store::testing::LibraryFolder lib;
    db::Connection c;
    store::UndoJournal journal;
};

TEST_F(RequestTest, ACommittedEditIsReportedWhenTheNamesCannotBeRead) {
    const std::int64_t id = add("https://a.test/1");
    // A temporary table of the same name hides the collections from the name lookup,
    // while the edit itself does not read them.
    store::testing::exec_or_fail(c, "CREATE TEMP TABLE collections (x INTEGER)");
    auto done = call("set_favorite", {{"id", id}, {"favorite", true}});
    const Json reply = Json::parse(done.reply);
    ASSERT_TRUE(reply.contains("result")) << done.reply;
    // The edit is already stored when the name lookup fails. An error here would tell the
    // assistant that nothing happened, so the reply reports success and leaves only the name null.
    EXPECT_EQ(reply["result"]["changed"], true);
    EXPECT_TRUE(reply["result"]["bookmark"]["collection"].is_null());
    ASSERT_EQ(done.changed.size(), 1u);
    EXPECT_TRUE(done.changed[0].is_favorite);
    // The edit can still be undone: it must have entered the journal although the reply is
    // incomplete.
    EXPECT_EQ(journal.entries.size(), 1u);
}

// Names are compared folded, where "ё" reads as "е": of two names that fold alike the first
// in the library's order is meant, as the person sees them listed.
TEST_F(RequestTest, CollectionsByIdAndFoldedNameInLibraryOrder) {
    const std::int64_t id = add("https://a.test/fold");
    store::testing::exec_or_fail(
        c, "INSERT INTO collections (id, uid, name, created_at) VALUES "
           "(5, 'u5', 'Елка', '2026-01-01T00:00:00.000Z');"
           "INSERT INTO collections (id, uid, name, created_at, position_key) VALUES "
           "(6, 'u6', 'Ёлка', '2026-01-01T00:00:00.000Z', 'a0');");
    struct Case {
        Json arguments;
        Json collection_id;
    };
    // Collection 6 has a position key and 5 has none, and 6 comes first although its id is higher,
    // so both spellings lead to it. Spaces around a name are ignored. If id and name are both
    // given, the id wins: the third case stays in 5 while its name alone would mean 6.
    const Case cases[] = {
        {{{"id", id}, {"collection", " ЕЛКА "}}, 6},
        {{{"id", id}, {"collection_id", 5}}, 5},
        {{{"id", id}, {"collection_id", 5}, {"collection", "Ёлка"}}, 5},
        {{{"id", id}, {"collection", "елка"}}, 6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.arguments.dump());
        const Json reply = Json::parse(call("move_to_collection", k.arguments).reply);
        ASSERT_TRUE(reply.contains("result")) << reply;
        EXPECT_EQ(reply["result"]["bookmark"]["collection_id"], k.collection_id);
        EXPECT_TRUE(reply["result"]["bookmark"]["collection"].is_string());
    }
    // An unknown id is an error and not an empty result, so the assistant learns that its id is
    // wrong and where to find the right ones.
    const Json missing = Json::parse(call("search_bookmarks", {{"collection_id", 99}}).reply);
    EXPECT_EQ(missing["error"], "Noral Tac has no collection with id 99; list_collections lists them.");
    const Json found = Json::parse(call("search_bookmarks", {{"collection", "ёлка"}}).reply);
    ASSERT_TRUE(found.contains("result")) << found;
    // Relies on the last case of the loop having moved the bookmark back to collection 6.
    ASSERT_EQ(found["result"]["bookmarks"].size(), 1u);
    EXPECT_EQ(found["result"]["bookmarks"][0]["collection"], "Ёлка");
}

// The search tool reads its words as the library's lists do: a megabyte of dashes against
// notes holding a long line of them is answered at once and in little memory, and control
// characters in a word are dropped.
TEST_F(RequestTest, SearchWordsOfLongRunsAndControlsStayCheap) {
    const std::int64_t dashes = add("https://a.test/dashes");
    add("https://a.test/news");
    // 30000 zero bytes become 60000 hex zeros, and each pair turns into two dashes: one line of
    // 60000 dashes.
    store::testing::exec_or_fail(
        c, "UPDATE bookmarks SET notes = replace(hex(zeroblob(30000)), '00', '--') WHERE id = " +
               std::to_string(dashes));
    // A million dashes still find the note of 60000, so the word cannot be matched at its full
    // length, while the x after 70 dashes still counts and finds nothing. The explicit lengths
    // keep nulls in the text: 5 includes the one inside "ne\0ws", and 7 takes in the literal's
    // terminator. Without its control characters the last word is "test", found in the host of
    // both addresses, the later bookmark first.
    struct Case {
        std::string query;
        std::vector<std::string> urls;
    } cases[] = {
        {std::string(1 << 20, '-'), {"https://a.test/dashes"}},
        {std::string(70, '-') + "x", {}},
        {std::string("ne\0ws", 5), {"https://a.test/news"}},
        {std::string("te\x01st\x7F", 7), {"https://a.test/news", "https://a.test/dashes"}},
    };
    // Resets the high-water mark so that memory used by earlier tests does not count.
    ASSERT_TRUE(nt::testing::reset_peak_memory());
    const long before = nt::testing::peak_memory_kib();
    ASSERT_GT(before, 0);
    for (const auto& k : cases) {
        // Shortened so that a failure does not print a megabyte of dashes.
        SCOPED_TRACE(k.query.substr(0, 80));
        const Json reply = Json::parse(call("search_bookmarks", {{"query", k.query}}).reply);
        ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 400);
        std::vector<std::string> urls;
        for (const auto& b : reply["result"]["bookmarks"])
            urls.push_back(b["url"].get<std::string>());
        EXPECT_EQ(urls, k.urls);
    }
    // The limit is 64 MiB above the starting point. It covers the whole process, so parsing the
    // replies in this test counts too.
    EXPECT_LT(nt::testing::peak_memory_kib() - before, 64 * 1024);
}

TEST_F(RequestTest, TheContactIsNotedOncePerMinute) {
    const auto t0 = std::chrono::system_clock::now();
    using std::chrono::seconds;
    struct Case {
        std::chrono::system_clock::duration after;
        const char* client;
        bool noted;
    };
    // The stored time moves only when a contact is noted: had the call at 59 moved it, the one at
    // 60 would be too early. Second 62 is noted because the client changed. Second 30 lies before
    // the stored 62 and is noted too; otherwise a clock set back would silence contacts until it
    // caught up.
    const Case cases[] = {
        {seconds(0), "Zed", true},   {seconds(10), "Zed", false},  {seconds(59), "Zed", false},
        {seconds(60), "Zed", true},  {seconds(61), "Zed", false},  {seconds(62), "Other", true},
        {seconds(30), "Other", true},  // earlier than the stored time: the clock went back
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.after.count());
        // Null arguments are accepted for a tool that needs none.
        EXPECT_EQ(call("list_tags", nullptr, k.client, t0 + k.after).contact_noted, k.noted);
    }
    // Shows that the earlier time really replaced the later one.
    EXPECT_EQ(*store::read_app_setting_value(c, "mcp_last_at"), format_timestamp_text(t0 + seconds(30)));
}

TEST_F(RequestTest, LibraryFailuresAreToolErrors) {
    // The temporary table hides the real one and lacks its columns, so the listing query itself
    // fails.
    store::testing::exec_or_fail(c, "CREATE TEMP TABLE collections (x INTEGER)");
    const Json reply = Json::parse(call("list_collections", Json::object()).reply);
    // ok stays true because the request was answered; the failure belongs to the tool and sits in
    // error. The pipe test below shows the other kind, with ok false.
    EXPECT_EQ(reply, (Json{{"access", "read_and_add"},
                           {"error", "Noral Tac could not use its library (DatabaseError). Try again later."},
                           {"ok", true}}));
    // 787, 2067 and 275 all have the primary SQLite code 19 in their low byte, for example 787 = 3
    // * 256 + 19. Only the extended code tells foreign key, unique and check failures apart, so it
    // must not be cut to its low byte.
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(787, "fk")),
              "Noral Tac could not use its library (NotFound). Try again later.");
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(2067, "unique")),
              "Noral Tac could not use its library (Conflict). Try again later.");
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(5, "busy")),
              "Noral Tac could not use its library (DatabaseBusy). Try again later.");
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(13, "full")),
              "Noral Tac could not use its library (DiskFull). Try again later.");
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(8, "ro")),
              "Noral Tac could not use its library (ReadOnly). Try again later.");
    EXPECT_EQ(assistant_library_error_text(DbError::from_sqlite(275, "check")),
              "Noral Tac could not use its library (InvalidRequest). Try again later.");
    // A missing row is not a library fault, so it gets the text for an unknown bookmark and no
    // advice to try again.
    EXPECT_EQ(assistant_library_error_text(DbError::no_row()), k_no_such_bookmark);
}

// A holder that failed inside either lock closes the library to assistants until the
// application starts again.
TEST(AssistantPipeTest, APoisonedLockIsTheDatabaseErrorReply) {
    store::testing::LibraryFolder lib;
    lib.make_folder();
    for (const bool journal_lock : {false, true}) {
        SCOPED_TRACE(journal_lock);
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value());
        // Each round needs its own state, because a lock that failed once stays closed for the
        // life of the object.
        shell::DbState state(std::move(opened->connection));
        try {
            if (journal_lock) {
                // The guard needs a name: a temporary would release the lock before the throw.
                // Here it is destroyed while the exception unwinds, which is how the lock learns
                // that its holder failed.
                auto held = state.journal.lock();
                throw std::runtime_error("failed while holding it");
            }
            auto held = state.connection.lock();
            throw std::runtime_error("failed while holding it");
        } catch (const std::runtime_error&) {
        }
        const Json message{{"type", "mcp"}, {"protocol", 2}, {"tool", "list_tags"}};
        const auto done = capture::handle_assistant_pipe_request(state, message);
        // Compared as raw text, so the order of the keys and the absence of spaces are fixed too.
        EXPECT_EQ(done.result.reply,
                  R"({"code":"database_error","message":"The database is unavailable","ok":false})");
        EXPECT_FALSE(done.status.has_value());
    }
}

TEST(AssistantTextTest, CleaningCountsCharacters) {
    // Drops the control characters 01 and 7f, the zero-width space and the direction override, but
    // keeps tab, line feed and soft hyphen. Six characters remain, below the limit of 10.
    EXPECT_EQ(clean_text_for_assistant("a\x01\tb\u200b\u202ec\n\x7f\u00ad", 10), "a\tbc\n\u00ad");
    EXPECT_EQ(clean_text_for_assistant("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
    // Three two-byte letters passed whole above, so the limit counts characters and not bytes. The
    // mark for cut text comes on top of it: limit 3 gives 4 characters.
    EXPECT_EQ(clean_text_for_assistant("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");
    // A known client is found whatever its case and surrounding spaces and gets its usual
    // spelling; the next line shows an unknown name coming back as it was.
    EXPECT_EQ(recognise_assistant_client("  CURSOR  "), "Cursor");
    EXPECT_EQ(recognise_assistant_client("\u0130de"), "\u0130de");
}

}  // namespace
}  // namespace nt::assistant
