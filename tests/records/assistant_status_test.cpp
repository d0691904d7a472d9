#include "records/assistant_status.hpp"

#include <gtest/gtest.h>

namespace nt::records::assistant {
namespace {

using Setting = std::optional<std::string_view>;

TEST(McpStatus, FromSettingsAndWritten) {
    struct Case {
        Setting access, mode, last_client, last_at;
        const char* json;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, R"({"access":"off","mode":"read","last_client":null,"last_at":null})"},
        {"read_and_add",
         "off",
         {},
         {},
         R"({"access":"read_and_add","mode":"read","last_client":null,"last_at":null})"},
        {"read", "read_and_add", "", "2025-03-01T08:15:30.250Z",
         R"({"access":"read","mode":"read_and_add","last_client":null,)"
         R"("last_at":"2025-03-01T08:15:30.250Z"})"},
        // Stored texts count only when they are exactly one of the names.
        {"Read", "readAndAdd", "Code \"beta\"", "x",
         R"({"access":"off","mode":"read","last_client":"Code \"beta\"","last_at":"x"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(respond_mcp_status(
                      mcp_status_from_settings(c.access, c.mode, c.last_client, c.last_at)),
                  c.json);
    }
}

}  // namespace
}  // namespace nt::records::assistant
