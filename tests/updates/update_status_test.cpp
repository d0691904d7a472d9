#include "updates/update_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/shell_records.hpp"

namespace nt::updates {
namespace {

using namespace std::chrono;
using namespace update_state;

sys_time<nanoseconds> at(int h, int m, int s, nanoseconds sub = 0ns) {
    return sys_days{year{2026} / October / 2} + hours{h} + minutes{m} + seconds{s} + sub;
}

TEST(UpdateStatusJson, EveryStateIsWrittenExactly) {
    const std::pair<UpdateStatus, std::string_view> cases[] = {
        {Unknown{}, R"({"state":"unknown"})"},
        {Checking{}, R"({"state":"checking"})"},
        {Pacman{}, R"({"state":"pacman"})"},
        {UpToDate{time_point_cast<system_clock::duration>(at(12, 0, 5))},
         R"({"state":"up_to_date","checked_at":"2026-10-02T12:00:05+00:00"})"},
        {CheckFailed{time_point_cast<system_clock::duration>(at(12, 0, 5, 250ms))},
         R"({"state":"check_failed","checked_at":"2026-10-02T12:00:05.250+00:00"})"},
        {Available{"1.2.0", {"Faster \"search\"", "<b>not markup</b>"}, "https://h/c/#1.2.0"},
         R"({"state":"available","version":"1.2.0","notes":["Faster \"search\"","<b>not markup</b>"],"notes_url":"https://h/c/#1.2.0"})"},
        {Available{"1.2.0", {}, "u#1.2.0"},
         R"({"state":"available","version":"1.2.0","notes":[],"notes_url":"u#1.2.0"})"},
        {Downloading{"1.2.0", 1024, std::nullopt},
         R"({"state":"downloading","version":"1.2.0","received":1024,"total":null})"},
        {Downloading{"1.2.0", 0, 18446744073709551615ull},
         R"({"state":"downloading","version":"1.2.0","received":0,"total":18446744073709551615})"},
        {Installing{"1.2.0"}, R"({"state":"installing","version":"1.2.0"})"},
        {Failed{"1.2.0", UpdateProblem::no_connection},
         R"({"state":"failed","version":"1.2.0","problem":"no_connection"})"},
    };
    for (const auto& [status, json] : cases)
        EXPECT_EQ(write_update_status(status), json);
}

TEST(UpdateStatusJson, ProblemsAndFractionDigits) {
    EXPECT_EQ(update_problem_name(UpdateProblem::no_connection), "no_connection");
    EXPECT_EQ(update_problem_name(UpdateProblem::bad_signature), "bad_signature");
    EXPECT_EQ(update_problem_name(UpdateProblem::password_cancelled), "password_cancelled");
    EXPECT_EQ(update_problem_name(UpdateProblem::install_failed), "install_failed");
    EXPECT_EQ(update_problem_name(UpdateProblem::failed), "failed");

    const std::pair<nanoseconds, std::string_view> fractions[] = {
        {0ns, "2026-10-02T23:59:59+00:00"},
        {1ms, "2026-10-02T23:59:59.001+00:00"},
        {1500us, "2026-10-02T23:59:59.001500+00:00"},
        {7ns, "2026-10-02T23:59:59.000000007+00:00"},
    };
    for (const auto& [sub, text] : fractions)
        EXPECT_EQ(format_checked_at(time_point_cast<system_clock::duration>(at(23, 59, 59, sub))),
                  text);
}

TEST(ShellRecordsJson, WrittenWithEveryKeyInOrder) {
    EXPECT_EQ(write_list_download_progress({7, 10, std::nullopt}),
              R"({"ticket":7,"received":10,"total":null})");
    EXPECT_EQ(write_list_download_progress({1, 5'000'000'000ull, 4'294'967'296ull}),
              R"({"ticket":1,"received":4294967295,"total":4294967295})");
    EXPECT_EQ(
        respond_desktop_info({true, true, {}, {}, false, false}),
        R"({"native_frame":true,"linux":true,"left":[],"right":[],"tray":false,"appimage":false})");
    EXPECT_EQ(
        respond_desktop_info({false,
                              true,
                              {WindowButton::close},
                              {WindowButton::minimize, WindowButton::maximize},
                              true,
                              true}),
        R"({"native_frame":false,"linux":true,"left":["close"],"right":["minimize","maximize"],"tray":true,"appimage":true})");
    EXPECT_EQ(respond_tray_labels({}), R"({"open":"","quit":"","tooltip":""})");
    EXPECT_EQ(respond_tray_labels({"Öffnen", "Beenden", "Noral \"Tac\""}),
              R"({"open":"Öffnen","quit":"Beenden","tooltip":"Noral \"Tac\""})");
}

TEST(ShellArguments, TrayLabelsByKeyOrPosition) {
    struct Case {
        std::string_view json;
        std::optional<TrayLabels> read;
        std::string_view error;
    };
    const TrayLabels abc{"a", "b", "c"};
    const Case cases[] = {
        {R"(["a","b","c"])", abc, ""},
        {R"({"open":"a","quit":"b","tooltip":"c"})", abc, ""},
        {R"({"tooltip":"c","open":"a","quit":"b","extra":1})", abc, ""},
        {R"(["","",""])", TrayLabels{}, ""},
        {R"(["a","b"])", std::nullopt,
         "invalid length 2, expected struct TrayLabels with 3 elements"},
        {R"(["a","b","c","d"])", std::nullopt,
         "invalid length 4, expected fewer elements in array"},
        {R"(["a",1,"c"])", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"({"open":"a","quit":"b"})", std::nullopt, "missing field `tooltip`"},
        {R"({"quit":"b"})", std::nullopt, "missing field `open`"},
        {R"({"open":null,"quit":"b","tooltip":"c"})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct TrayLabels"},
    };
    for (const auto& c : cases) {
        const auto r = read_tray_labels_argument(nlohmann::json::parse(c.json));
        if (c.read) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message;
            EXPECT_EQ(*r, *c.read) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message, c.error) << c.json;
        }
    }
}

TEST(ShellArguments, TrayLabelsKeyGivenTwiceIsRefused) {
    const auto r = json::read_json_text(R"({"open":"a","open":"b","quit":"b","tooltip":"c"})",
                                        read_tray_labels_argument);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `open`");
}

TEST(ShellArguments, DestinationAndScopeChoices) {
    const auto null = nlohmann::json(nullptr);
    EXPECT_EQ(read_feed_destination_argument(nullptr).value(), std::nullopt);
    EXPECT_EQ(read_feed_destination_argument(&null).value(), std::nullopt);
    EXPECT_EQ(read_scope_argument(&null).value(), std::nullopt);
    EXPECT_EQ(read_scope_argument(nullptr).value(), std::nullopt);

    const auto inbox = nlohmann::json("inbox");
    EXPECT_EQ(read_feed_destination_argument(&inbox).value(), records::FeedDestination::inbox);
    const auto all_object = nlohmann::json::parse(R"({"all":null})");
    EXPECT_EQ(read_scope_argument(&all_object).value(), Scope::all);

    const auto capital = nlohmann::json("Inbox");
    EXPECT_EQ(read_feed_destination_argument(&capital).error().message,
              "unknown variant `Inbox`, expected one of `feeds`, `inbox`, `notify`");
    const auto other = nlohmann::json::parse(R"({"some":null})");
    EXPECT_EQ(read_scope_argument(&other).error().message,
              "unknown variant `some`, expected `missing` or `all`");
    const auto number = nlohmann::json(3);
    EXPECT_EQ(read_scope_argument(&number).error().message,
              "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace nt::updates
