/*
 * Pins down the exact text that update records take on their way to the shell, and how a scope
 * argument is read from JSON. Statuses, download progress and check times are compared as whole
 * strings, so a change in key order, spacing, number format or escaping fails here. The scope test
 * goes the other way and also fixes the wording of two error messages.
 */
#include "updates/update_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/shell_records.hpp"

namespace nt::updates {
namespace {

using namespace std::chrono;
using namespace update_state;

// Builds a time on one fixed day with nanosecond precision. Callers cast it to the system clock's
// own unit, so the 7ns case below needs a clock that counts nanoseconds.
sys_time<nanoseconds> at(int h, int m, int s, nanoseconds sub = 0ns) {
    return sys_days{year{2026} / October / 2} + hours{h} + minutes{m} + seconds{s} + sub;
}

TEST(UpdateStatusJson, EveryStateIsWrittenExactly) {
    // An absent total is written as null and not left out, and empty notes stay an empty list.
    // 18446744073709551615 is the largest 64-bit value and must keep all its digits. Quotes in
    // notes are escaped for JSON, while markup passes through as plain text.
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

    // The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing. 1500us is
    // 1.5 milliseconds, which three digits can't hold, so it becomes .001500.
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

TEST(ListDownloadProgressJson, WrittenWithEveryKeyInOrder) {
    EXPECT_EQ(write_list_download_progress({7, 10, std::nullopt}),
              R"({"ticket":7,"received":10,"total":null})");
    // Both counts are capped at 4294967295, the largest 32-bit value: 5000000000 is far above it
    // and 4294967296 just one above. The Downloading status writes its 64-bit counts uncapped.
    EXPECT_EQ(write_list_download_progress({1, 5'000'000'000ull, 4'294'967'296ull}),
              R"({"ticket":1,"received":4294967295,"total":4294967295})");
}

// A choice may come as a bare string or as an object with one key and a null value. An unknown
// name is an error that lists the choices, and a number is refused by its type.
TEST(ScopeArgument, ReadsItsTwoChoices) {
    EXPECT_EQ(scope_reader()(nlohmann::json("missing")).value(), Scope::missing);
    EXPECT_EQ(scope_reader()(nlohmann::json::parse(R"({"all":null})")).value(), Scope::all);
    EXPECT_EQ(scope_reader()(nlohmann::json::parse(R"({"some":null})")).error().message,
              "unknown variant `some`, expected `missing` or `all`");
    EXPECT_EQ(scope_reader()(nlohmann::json(3)).error().message,
              "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace nt::updates
