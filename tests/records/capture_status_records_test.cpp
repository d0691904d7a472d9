#include "records/capture_status_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace nt::records {
namespace {

using store::CaptureProblemKind;
using store::CaptureState;
using store::CaptureStatus;
using store::Connections;
using store::LastCapture;
using Browser = store::CaptureBrowser;

TEST(ConnectionsJson, WrittenInBrowserOrderAndReadBack) {
    Connections none;
    EXPECT_EQ(serialize_Connections(none), R"({"browsers":{},"last_capture":null})");

    Connections some;
    some.contacts[Browser::safari] = {"2025-03-04T00:00:00.000Z", std::nullopt, std::nullopt};
    some.contacts[Browser::chrome] = {"2025-03-01T00:00:00.000Z", "1.2.0", 4294967295u};
    some.contacts[Browser::firefox] = {"2025-03-02T00:00:00.000Z", "0.9", 1};
    some.last_capture = LastCapture{"2025-03-03T10:00:00.000Z", Browser::edge};
    const std::string text = serialize_Connections(some);
    EXPECT_EQ(text,
              R"({"browsers":{"chrome":{"last_seen":"2025-03-01T00:00:00.000Z",)"
              R"("extension_version":"1.2.0","protocol":4294967295},)"
              R"("firefox":{"last_seen":"2025-03-02T00:00:00.000Z","extension_version":"0.9",)"
              R"("protocol":1},"safari":{"last_seen":"2025-03-04T00:00:00.000Z",)"
              R"("extension_version":null,"protocol":null}},)"
              R"("last_capture":{"at":"2025-03-03T10:00:00.000Z","browser":"edge"}})");

    for (const auto& c : {none, some}) {
        auto back = read_Connections_text(serialize_Connections(c));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, c);
    }
}

TEST(ConnectionsJson, StoredForms) {
    const struct {
        const char* stored;
        const char* outcome;  // "= <written back>" or the refusal text
    } cases[] = {
        {R"({"browsers":{"firefox":{"last_seen":"b"},"chrome":{"last_seen":"a"}}})",
         R"(= {"browsers":{"chrome":{"last_seen":"a","extension_version":null,"protocol":null},)"
         R"("firefox":{"last_seen":"b","extension_version":null,"protocol":null}},)"
         R"("last_capture":null})"},
        {R"({"last_capture":{"browser":{"safari":null},"at":"t","x":1},"other":[]})",
         R"(= {"browsers":{},"last_capture":{"at":"t","browser":"safari"}})"},
        {R"({"browsers":{},"last_capture":null})", R"(= {"browsers":{},"last_capture":null})"},
        {"{}", R"(= {"browsers":{},"last_capture":null})"},
        // By position: a Connections array may end early, its parts may not.
        {R"([{"edge":["s","2",3]},["t","chrome"]])",
         R"(= {"browsers":{"edge":{"last_seen":"s","extension_version":"2","protocol":3}},)"
         R"("last_capture":{"at":"t","browser":"chrome"}})"},
        {R"([{"edge":["s",null,null]}])",
         R"(= {"browsers":{"edge":{"last_seen":"s","extension_version":null,"protocol":null}},)"
         R"("last_capture":null})"},
        {"[]", R"(= {"browsers":{},"last_capture":null})"},
        {R"([{},null,1])", "invalid length 3, expected fewer elements in array"},
        {R"([{"edge":["s"]}])", "invalid length 1, expected struct Contact with 3 elements"},
        {R"({"last_capture":["t"]})",
         "invalid length 1, expected struct LastCapture with 2 elements"},
        {R"({"browsers":{"chrome":{"extension_version":"1"}}})", "missing field `last_seen`"},
        {R"({"browsers":{"opera":{"last_seen":"a"}}})",
         "unknown variant `opera`, expected one of `chrome`, `edge`, `firefox`, `safari`"},
        {R"({"last_capture":{"at":"t","browser":"Chrome"}})",
         "unknown variant `Chrome`, expected one of `chrome`, `edge`, `firefox`, `safari`"},
        {R"({"last_capture":{"at":"t","browser":1}})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"last_capture":{"at":"t"}})", "missing field `browser`"},
        {R"({"browsers":{"chrome":{"last_seen":"a","protocol":-1}}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"browsers":{"chrome":{"last_seen":"a","protocol":4294967296}}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"browsers":{"chrome":{"last_seen":"a","protocol":1.0}}})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"browsers":null})", "invalid type: null, expected a map"},
        {R"({"browsers":[]})", "invalid type: sequence, expected a map"},
        {R"({"browsers":{},"browsers":{}})", "duplicate field `browsers`"},
        {R"({"browsers":{"edge":{"last_seen":"a","last_seen":"a"}}})",
         "duplicate field `last_seen`"},
        {R"("none")", "invalid type: string \"none\", expected struct Connections"},
        {"{", "syntax"},
    };
    for (const auto& c : cases) {
        auto r = read_Connections_text(c.stored);
        const std::string got = r ? "= " + serialize_Connections(*r) : r.error().message;
        if (std::string_view(c.outcome) == "syntax")
            EXPECT_FALSE(r.has_value()) << c.stored;
        else
            EXPECT_EQ(got, c.outcome) << c.stored;
        // A setting that does not read is no contacts at all.
        EXPECT_EQ(connections_from_setting(std::string(c.stored)), r ? *r : Connections{})
            << c.stored;
    }
    EXPECT_EQ(connections_from_setting(std::nullopt), Connections{});
}

TEST(CaptureStatusJson, WrittenForms) {
    CaptureStatus fresh;
    fresh.protocol = 2;
    EXPECT_EQ(respond_capture_status(fresh),
              R"({"state":"none","browsers":[],"last_capture":null,"days_silent":null,)"
              R"("problem":null,"detail":null,"protocol":2,"system":"linux"})");

    CaptureStatus failing;
    failing.state = CaptureState::failing;
    failing.browsers = {
        {Browser::firefox, "2025-03-01T00:00:00.000Z", "1.0", 2, true, true},
        {Browser::edge, "2025-01-01T00:00:00.000Z", std::nullopt, std::nullopt, false, false},
    };
    failing.last_capture = LastCapture{"2025-03-01T00:00:01.000Z", Browser::firefox};
    failing.days_silent = 0;
    failing.problem = CaptureProblemKind::host_missing;
    failing.detail = "no such file: \"noraltac-host\"";
    failing.protocol = 2;
    EXPECT_EQ(respond_capture_status(failing),
              R"({"state":"failing","browsers":[{"browser":"firefox",)"
              R"("last_seen":"2025-03-01T00:00:00.000Z","extension_version":"1.0",)"
              R"("extension_protocol":2,"compatible":true,"recent":true},)"
              R"({"browser":"edge","last_seen":"2025-01-01T00:00:00.000Z",)"
              R"("extension_version":null,"extension_protocol":null,"compatible":false,)"
              R"("recent":false}],"last_capture":{"at":"2025-03-01T00:00:01.000Z",)"
              R"("browser":"firefox"},"days_silent":0,"problem":"host_missing",)"
              R"("detail":"no such file: \"noraltac-host\"","protocol":2,"system":"linux"})");
}

}  // namespace
}  // namespace nt::records
