/*
 * Checks how the record of browser contacts and the last capture is kept as JSON text in a single
 * app_settings row. The tests load a record, change it with note_browser_contact, save it, and
 * compare both the stored text and what loading gives back. Loading reports no error: a missing or
 * unreadable row counts as the empty record.
 */
#include "library_io/capture_connections.hpp"

#include <gtest/gtest.h>

#include "library_io/library_io_test_support.hpp"

namespace nt::library_io {
namespace {

using store::CaptureBrowser;
using testing::LibraryTest;
using testing::scalar_int;

class CaptureConnections : public LibraryTest {
  protected:
    // The raw text of the row, so that the tests pin the stored form itself and not just a round
    // trip.
    std::string stored() {
        return text("SELECT value FROM app_settings WHERE key = 'capture_connections'");
    }
};

TEST_F(CaptureConnections, EmptyRecordWithoutARow) {
    const auto loaded = load_capture_connections(c);
    EXPECT_EQ(loaded, store::Connections{});
    ASSERT_TRUE(save_capture_connections(loaded, c).has_value());
    EXPECT_EQ(stored(), "{\"browsers\":{},\"last_capture\":null}");
}

// In turn: no JSON, JSON of the wrong shape, a good record with text after it, and a browser name
// that is not known.
TEST_F(CaptureConnections, UnreadableValuesGiveTheEmptyRecord) {
    for (std::string_view value :
         {"not json", "[1,2]", "{\"browsers\":{},\"last_capture\":null} x",
          "{\"browsers\":{\"opera\":{\"last_seen\":\"x\",\"extension_version\":null,"
          "\"protocol\":null}},\"last_capture\":null}"}) {
        // The row of the round before has to go, as the plain INSERT would add the same key again.
        exec("DELETE FROM app_settings WHERE key = 'capture_connections'");
        ASSERT_TRUE(c.execute("INSERT INTO app_settings (key, value) VALUES ('capture_connections', ?1)",
                              value)
                        .has_value());
        EXPECT_EQ(load_capture_connections(c), store::Connections{}) << value;
    }
}

TEST_F(CaptureConnections, ContactsAreReplacedWholeAndKeptInBrowserOrder) {
    auto connections = load_capture_connections(c);
    note_browser_contact(connections, CaptureBrowser::firefox, "1.0", 2, "2024-01-01T00:00:00.000Z");
    note_browser_contact(connections, CaptureBrowser::chrome, "3.1", 1, "2024-01-02T00:00:00.000Z");
    // The second Firefox contact brings no version or protocol, and both become null; the earlier
    // 1.0 and 2 are not carried over.
    note_browser_contact(connections, CaptureBrowser::firefox, std::nullopt, std::nullopt,
                         "2024-01-03T00:00:00.000Z");
    connections.last_capture = store::LastCapture{"2024-01-03T00:00:01.000Z", CaptureBrowser::firefox};
    ASSERT_TRUE(save_capture_connections(connections, c).has_value());
    // The second save must replace the row, not add one or fail on it.
    ASSERT_TRUE(save_capture_connections(connections, c).has_value());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM app_settings WHERE key = 'capture_connections'"), 1);
    EXPECT_EQ(stored(),
              "{\"browsers\":{\"chrome\":{\"last_seen\":\"2024-01-02T00:00:00.000Z\","
              "\"extension_version\":\"3.1\",\"protocol\":1},\"firefox\":{\"last_seen\":"
              "\"2024-01-03T00:00:00.000Z\",\"extension_version\":null,\"protocol\":null}},"
              "\"last_capture\":{\"at\":\"2024-01-03T00:00:01.000Z\",\"browser\":\"firefox\"}}");
    EXPECT_EQ(load_capture_connections(c), connections);
}

}  // namespace
}  // namespace nt::library_io
