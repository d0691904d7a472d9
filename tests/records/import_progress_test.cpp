#include "records/import_progress.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

TEST(ImportProgress, WrittenCompactDoneFirst) {
    EXPECT_EQ(import_progress_payload({3, 10}), R"({"done":3,"total":10})");
    EXPECT_EQ(import_progress_payload({}), R"({"done":0,"total":0})");
    EXPECT_EQ(import_progress_payload({4294967295u, 4294967295u}),
              R"({"done":4294967295,"total":4294967295})");
}

}  // namespace
}  // namespace nt::records
