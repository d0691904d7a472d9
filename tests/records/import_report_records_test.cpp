#include "records/import_report_records.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

TEST(HtmlImportReportJson, CompactWithEveryKey) {
    struct Case {
        const char* what;
        HtmlImportReport report;
        const char* json;
    };
    HtmlImportReport plain;
    plain.added = 3;

    HtmlImportReport busy;
    busy.added = 1;
    busy.existing = 2;
    busy.in_trash = 4;
    busy.not_web = 1;
    busy.invalid = 1;
    busy.repeated = 1;
    busy.skipped = {{"javascript:void(0)", SkipReason::not_web},
                    {"", SkipReason::invalid},
                    {"https://a.example/ \"q\"", SkipReason::repeated}};
    busy.collections = {"Work", "Work/Reading", "A/B"};
    busy.tags = 4294967295u;

    const Case cases[] = {
        {"nothing skipped", plain,
         R"({"added":3,"existing":0,"in_trash":0,"not_web":0,"invalid":0,"repeated":0,)"
         R"("skipped":[],"collections":[],"tags":0})"},
        {"every list filled", busy,
         R"({"added":1,"existing":2,"in_trash":4,"not_web":1,"invalid":1,"repeated":1,)"
         R"x("skipped":[{"address":"javascript:void(0)","reason":"not_web"},)x"
         R"({"address":"","reason":"invalid"},)"
         R"({"address":"https://a.example/ \"q\"","reason":"repeated"}],)"
         R"("collections":["Work","Work/Reading","A/B"],"tags":4294967295})"},
};
for (const auto& c : cases)
    EXPECT_EQ(respond_html_import_report(c.report), c.json) << c.what;
}

}  // namespace
}  // namespace nt::records
