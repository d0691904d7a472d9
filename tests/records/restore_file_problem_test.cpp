#include "records/restore_file_problem.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

TEST(LibraryFileProblemJson, EachChoiceIsTaggedFirstWithItsKeysInOrder) {
    const struct {
        store::LibraryFileProblem problem;
        const char* json;
    } cases[] = {
        {store::FileNotDatabase{}, R"({"problem":"not_database"})"},
        {store::FileNotOurs{}, R"({"problem":"not_ours"})"},
        {store::FileNewer{16, 15}, R"({"problem":"newer","schema":16,"supported":15})"},
        {store::FileDamaged{"row 3 missing \"x\""},
         R"({"problem":"damaged","detail":"row 3 missing \"x\""})"},
        {store::FileUnreadable{"unable to open database file"},
         R"({"problem":"unreadable","detail":"unable to open database file"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library_file_problem_json(c.problem), c.json);
}

}  // namespace
}  // namespace nt::records
