#include "records/list_outcome_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace nt::records {
namespace {

ListPreview sparse_preview() {
    ListPreview p;
    p.meta.title = "Reads";
    p.meta.version = "1.0";
    p.source = "reads.ntac";
    return p;
}

constexpr const char* k_sparse_preview =
    R"({"meta":{"title":"Reads","description":null,"author_name":null,"author_url":null,)"
    R"("license":null,"language":null,"updated":null,"homepage":null,"id":null,)"
    R"("generator":null,"version":"1.0"},"source":"reads.ntac","newer":false,"links":0,)"
    R"("feeds":0,"sections":0,"sectioned_links":0,"new_links":0,"already_saved":0,)"
    R"("in_trash":0,"repeated":0,"not_web":0,"invalid":0,"feeds_followed":0,)"
    R"("skipped_details":0,"skipped_items":0,"new_feeds":[],"existing_collection":null,)"
    R"("groups":[]})";

ListPreview full_preview() {
    ListPreview p;
    p.meta = ListMeta{"Reads",      "d",          "Ana",  "https://ana/",     "CC0-1.0", "en",
                      "2025-03-01", "https://h/", "id-1", "Noral Tac 2.29.0", "1.1"};
    p.source = "lists.example";
    p.newer = true;
    p.links = 1;
    p.feeds = 2;
    p.sections = 3;
    p.sectioned_links = 4;
    p.new_links = 5;
    p.already_saved = 6;
    p.in_trash = 7;
    p.repeated = 8;
    p.not_web = 9;
    p.invalid = 10;
    p.feeds_followed = 11;
    p.skipped_details = 12;
    p.skipped_items = 4294967295u;
    p.new_feeds = {NewFeed{"https://f/rss", "F", "https://f/", "News"},
                   NewFeed{"https://g/rss", {}, {}, {}}};
    p.existing_collection = ExistingCollection{-4, "Reads"};
    p.groups = {
        PreviewGroup{
            {},
            {},
            {PreviewItem{
                 PreviewItemKind::link, "https://a/", {}, "a", {}, PreviewItemStatus::new_, {}, {}},
             PreviewItem{PreviewItemKind::link,
                         "https://b/",
                         "B",
                         "b",
                         {},
                         PreviewItemStatus::in_trash,
                         9,
                         {}}}},
        PreviewGroup{"News",
                     "news",
                     {PreviewItem{PreviewItemKind::feed,
                                  "https://f/rss",
                                  "F",
                                  "f",
                                  "https://f/",
                                  PreviewItemStatus::followed,
                                  {},
                                  "0190-uid"},
                      PreviewItem{PreviewItemKind::link,
                                  "https://c/",
                                  "C",
                                  "c",
                                  {},
                                  PreviewItemStatus::saved,
                                  3,
                                  {}}}},
        PreviewGroup{"Empty", {}, {}},
    };
    return p;
}

constexpr const char* k_full_preview =
    R"({"meta":{"title":"Reads","description":"d","author_name":"Ana",)"
    R"("author_url":"https://ana/","license":"CC0-1.0","language":"en",)"
    R"("updated":"2025-03-01","homepage":"https://h/","id":"id-1",)"
    R"("generator":"Noral Tac 2.29.0","version":"1.1"},"source":"lists.example",)"
    R"("newer":true,"links":1,"feeds":2,"sections":3,"sectioned_links":4,"new_links":5,)"
    R"("already_saved":6,"in_trash":7,"repeated":8,"not_web":9,"invalid":10,)"
    R"("feeds_followed":11,"skipped_details":12,"skipped_items":4294967295,)"
    R"("new_feeds":[{"url":"https://f/rss","title":"F","site":"https://f/","section":"News"},)"
    R"({"url":"https://g/rss","title":null,"site":null,"section":null}],)"
    R"("existing_collection":{"id":-4,"name":"Reads"},)"
    R"("groups":[{"name":null,"tag":null,"items":[)"
    R"({"kind":"link","url":"https://a/","title":null,"host":"a","site":null,)"
    R"("status":"new","bookmark_id":null,"feed_uid":null},)"
    R"({"kind":"link","url":"https://b/","title":"B","host":"b","site":null,)"
    R"("status":"in_trash","bookmark_id":9,"feed_uid":null}]},)"
    R"({"name":"News","tag":"news","items":[)"
    R"({"kind":"feed","url":"https://f/rss","title":"F","host":"f","site":"https://f/",)"
    R"("status":"followed","bookmark_id":null,"feed_uid":"0190-uid"},)"
    R"({"kind":"link","url":"https://c/","title":"C","host":"c","site":null,)"
    R"("status":"saved","bookmark_id":3,"feed_uid":null}]},)"
    R"({"name":"Empty","tag":null,"items":[]}]})";

struct Case {
    const char* what;
    std::function<std::string()> respond;
    std::string json;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(c.respond(), c.json) << c.what;
}

TEST(ListOutcomeJson, PreviewOutcomes) {
    using O = ListPreviewOutcome;
    auto respond = [](O::Ready ready) {
        return [ready] { return respond_list_preview_outcome(O{ready}); };
    };
    auto unit = [](auto alternative) {
        return [alternative] { return respond_list_preview_outcome(O{alternative}); };
    };
    check({
        {"ready, sparse", respond(O::Ready{sparse_preview()}),
         std::string(R"({"outcome":"ready","preview":)") + k_sparse_preview + "}"},
        {"ready, full", respond(O::Ready{full_preview()}),
         std::string(R"({"outcome":"ready","preview":)") + k_full_preview + "}"},
        {"other app", [] { return respond_list_preview_outcome(O{O::OtherApp{"feeds"}}); },
         R"({"outcome":"other_app","app":"feeds"})"},
        {"not a list", unit(O::NotAList{}), R"({"outcome":"not_a_list"})"},
        {"newer app", unit(O::NeedsNewerApp{}), R"({"outcome":"needs_newer_app"})"},
        {"too big", unit(O::TooBig{}), R"({"outcome":"too_big"})"},
        {"empty", unit(O::Empty{}), R"({"outcome":"empty"})"},
        {"unreadable", unit(O::Unreadable{}), R"({"outcome":"unreadable"})"},
    });
}

TEST(ListOutcomeJson, DownloadAndFileReadOutcomes) {
    using D = ListDownloadOutcome;
    using F = ListFileReadOutcome;
    auto download = [](auto alternative) {
        return [alternative] { return respond_list_download_outcome(D{alternative}); };
    };
    auto file = [](auto alternative) {
        return [alternative] { return respond_list_file_read_outcome(F{alternative}); };
    };
    check({
        {"done", download(D::Done{"{\n}\n", "https://l.example/a.ntac"}),
         R"({"outcome":"done","text":"{\n}\n","url":"https://l.example/a.ntac"})"},
        {"status", download(D::Status{404}), R"({"outcome":"status","status":404})"},
        {"status at the top", download(D::Status{65535}), R"({"outcome":"status","status":65535})"},
        {"not https", download(D::NotHttps{}), R"({"outcome":"not_https"})"},
        {"refused", download(D::Refused{}), R"({"outcome":"refused"})"},
        {"too big", download(D::TooBig{}), R"({"outcome":"too_big"})"},
        {"timeout", download(D::Timeout{}), R"({"outcome":"timeout"})"},
        {"unreachable", download(D::Unreachable{}), R"({"outcome":"unreachable"})"},
        {"redirects", download(D::TooManyRedirects{}), R"({"outcome":"too_many_redirects"})"},
        {"not a list", download(D::NotAList{}), R"({"outcome":"not_a_list"})"},
        {"cancelled", download(D::Cancelled{}), R"({"outcome":"cancelled"})"},
        {"read", file(F::Read{"x\ty", "a.ntac"}),
         R"({"outcome":"read","text":"x\ty","name":"a.ntac"})"},
        {"file not a list", file(F::NotAList{}), R"({"outcome":"not_a_list"})"},
        {"file too big", file(F::TooBig{}), R"({"outcome":"too_big"})"},
        {"file unreadable", file(F::Unreadable{}), R"({"outcome":"unreadable"})"},
    });
}

TEST(ListOutcomeJson, ImportReportAndBundleText) {
    ListImportReport nothing;
    ListImportReport busy{1, 2, 3, 4, 5, 6, 7, 8, 4294967295u, -2};
    BundleListText fits{"{\n  \"x\": 1\n}\n", 12, 1, {}};
    BundleListText too_big{"", 5001, 0, 4294967295u};
    check({
        {"nothing added", [=] { return respond_list_import_outcome(nothing); },
         R"({"added":0,"already_saved":0,"in_trash":0,"repeated":0,"not_web":0,"invalid":0,)"
         R"("skipped_items":0,"feeds_followed":0,"feeds_already":0,"collection_id":null})"},
        {"every count", [=] { return respond_list_import_outcome(busy); },
         R"({"added":1,"already_saved":2,"in_trash":3,"repeated":4,"not_web":5,"invalid":6,)"
         R"("skipped_items":7,"feeds_followed":8,"feeds_already":4294967295,)"
         R"("collection_id":-2})"},
        {"list that fits", [=] { return respond_bundle_list_text(fits); },
         R"({"text":"{\n  \"x\": 1\n}\n","items":12,"left":1,"too_big":null})"},
        {"list too big", [=] { return respond_bundle_list_text(too_big); },
         R"({"text":"","items":5001,"left":0,"too_big":4294967295})"},
    });
}

}  // namespace
}  // namespace nt::records
