/*
 * Pins the CSV export byte for byte, from the text of a single cell up to a whole library. The
 * cell and separator rules are tested by themselves first; the later tests run write_library_csv
 * on the shared export fixture with given captions, separator and, where times matter, a fixed
 * time zone. The ids argument decides which bookmarks are written: none given means the library
 * without its trash, a list means just those.
 */
#include "library_io/csv_export.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "library_io/library_io_test_support.hpp"

namespace nt::library_io {
namespace {

using testing::LibraryTest;
using testing::ZoneScope;

const records::CsvColumns k_columns{"Title", "URL",   "Domain", "Collection", "Tags",
                                    "Notes", "Favorite", "Inbox", "Saved"};

// A text that starts with =, -, +, @, a tab or a carriage return gets an apostrophe in front, so a
// spreadsheet does not take it for a formula. Quotes go around a text with the separator, a quote,
// a line break or a space at either end. The guard comes first and lands inside the quotes: =1,2
// becomes '=1,2 and is then quoted for its comma.
TEST(CsvCell, QuotesAndGuardsFields) {
    struct Case {
        std::string_view text;
        char32_t separator;
        std::string_view want;
    };
    const Case cases[] = {
        {"", U',', ""},
        {"plain", U',', "plain"},
        {"a, b", U',', "\"a, b\""},
        {"a, b", U';', "a, b"},
        {"a;b", U';', "\"a;b\""},
        {"say \"hi\"", U',', "\"say \"\"hi\"\"\""},
        {"=SUM(A1)", U',', "'=SUM(A1)"},
        {"-1", U',', "'-1"},
        {"+1", U',', "'+1"},
        {"@cmd", U',', "'@cmd"},
        {"\tx", U',', "'\tx"},
        {"\rx", U',', "\"'\rx\""},
        {"=1,2", U',', "\"'=1,2\""},
        {" lead", U',', "\" lead\""},
        {"trail ", U',', "\"trail \""},
        {"two\nlines", U',', "\"two\nlines\""},
        {"a\u00a7b", U'\u00a7', "\"a\u00a7b\""},
        {"it's", U',', "it's"},
        {"mid=dle", U',', "mid=dle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_cell_text(c.text, c.separator), c.want) << c.text;
}

// Where the comma is the decimal point the list separator is a semicolon; any other text tried
// here, even an empty one, gives the comma.
TEST(CsvSeparator, FollowsTheDecimalPoint) {
    EXPECT_EQ(csv_list_separator_for_decimal_point(","), U';');
    EXPECT_EQ(csv_list_separator_for_decimal_point("."), U',');
    EXPECT_EQ(csv_list_separator_for_decimal_point(""), U',');
    EXPECT_EQ(csv_list_separator_for_decimal_point("\u066b"), U',');
}

class CsvExport : public LibraryTest {};

TEST_F(CsvExport, WholeLibraryByteForByte) {
    fill_fixture();
    // Times are written in local time, so the zone has to be fixed. In Berlin 2024-03-05 23:30 UTC
    // falls on the next day at 00:30, and the June time moves by two hours, not one.
    ZoneScope zone("Europe/Berlin");
    auto out = write_library_csv(c, std::nullopt, k_columns, U',');
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Seven bookmarks are in the fixture and one is in the trash.
    EXPECT_EQ(out->count, 6u);
    // The rows run from the newest to the oldest, with the time that does not parse at the top and
    // its Saved cell empty. Tags come sorted, and the path through the two looping collections
    // stops after naming each once.
    EXPECT_EQ(out->text,
              "\xEF\xBB\xBFTitle,URL,Domain,Collection,Tags,Notes,Favorite,Inbox,Saved\r\n"
              "'@handle's page,https://odd.example/,odd.example,,,\"'+plus\r\nnext\",0,0,\r\n"
              "'=SUM(A1),https://calc.example/formula,calc.example,,a; b,'-minus first,0,1,"
              "2024-03-06 00:30\r\n"
              "Tom & Jerry <1940>,\"https://example.com/tom?a=1&b=\"\"2\"\"\",example.com,"
              "Work \u203a Projects \u203a Archive,news; tech,\"First line\n\n   second   line  \","
              "1,0,2024-01-01 11:00\r\n"
              "\" Spaced, title \",https://loop.example/,loop.example,Loop A \u203a Loop B,,,0,0,"
              "2024-01-01 00:59\r\n"
              "\"He said \"\"hi\"\"\",https://quote.example/,quote.example,"
              "Reading & <Later> \u203a Deep,,\"   \n\t \",0,0,2022-06-15 08:07\r\n"
              "'\tTabbed,https://tab.example/,tab.example,Work \u203a Projects,semi;colon,,0,0,"
              "1970-01-01 00:59\r\n");
    EXPECT_EQ(out->text, store::testing::file_bytes(std::string(NT_TEST_FIXTURES) + "/library_io/fixture_export.csv"))
        << "the fixture file the test host's export is checked against";
}

TEST_F(CsvExport, SemicolonSeparatorJoinsTagsWithCommas) {
    fill_fixture();
    ZoneScope zone("UTC");
    auto out = write_library_csv(c, std::nullopt, k_columns, U';');
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // With a semicolon between cells the tags are joined by a comma, so the cell a, b needs no
    // quotes, while the tag semi;colon now does.
    EXPECT_NE(out->text.find("\r\n'=SUM(A1);https://calc.example/formula;calc.example;;a, b;"
                             "'-minus first;0;1;2024-03-05 23:30\r\n"),
              std::string::npos)
        << out->text;
    EXPECT_NE(out->text.find(";\"semi;colon\";;0;0;1969-12-31 23:59\r\n"), std::string::npos);
    EXPECT_NE(out->text.find("\r\n\" Spaced, title \";"), std::string::npos);
}

TEST_F(CsvExport, ChosenIdsIncludeTheTrash) {
    fill_fixture();
    ZoneScope zone("UTC");
    // Bookmark 5 is in the trash and is written because it was asked for; 999 does not exist and
    // is passed over, which leaves two.
    const std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{5, 1, 999};
    auto out = write_library_csv(c, ids, k_columns, U',');
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 2u);
    const auto first_row = out->text.find("\r\n") + 2;
    EXPECT_EQ(out->text.substr(first_row, 11), "Trashed one");
    EXPECT_NE(out->text.find("\r\nTom & Jerry"), std::string::npos);

    // An empty list asks for no bookmarks, unlike nullopt, which asks for the whole library.
    const std::optional<std::vector<std::int64_t>> none = std::vector<std::int64_t>{};
    auto empty = write_library_csv(c, none, k_columns, U',');
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->count, 0u);
}

TEST_F(CsvExport, EmptyLibraryAndGuardedCaptions) {
    // The captions go through the same cell rules as the data, and the heading row is written even
    // when no bookmark follows.
    const records::CsvColumns columns{"=Title", "URL, address", " Domain", "Collection", "Tags",
                                      "Notes", "\"Fav\"", "-Inbox", "Saved"};
    auto out = write_library_csv(c, std::nullopt, columns, U',');
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 0u);
    EXPECT_EQ(out->text,
              "\xEF\xBB\xBF'=Title,\"URL, address\",\" Domain\",Collection,Tags,Notes,"
              "\"\"\"Fav\"\"\",'-Inbox,Saved\r\n");
}

TEST_F(CsvExport, ReaderFailureEndsTheExport) {
    fill_fixture();
    // A blob in a text column makes reading that row fail. The export must then give an error, not
    // a file that ends early.
    exec("UPDATE bookmarks SET notes = X'41' WHERE id = 2");
    auto out = write_library_csv(c, std::nullopt, k_columns, U',');
    EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace nt::library_io
