/*
 * Pins down the parts of the updater that need no server: how versions are parsed and ranked, how
 * a feed answer becomes an update, no update or an error, and which settings make_http_updater
 * refuses. The feed cases call read_update_feed directly with a status and a body, so they rest on
 * the version rules tested before them. Most checks are tables of inputs, and a new rule is best
 * covered by adding a row.
 */
#include <gtest/gtest.h>

#include "updates/update_settings.hpp"
#include "updates/updater.hpp"
#include "updates/version.hpp"

namespace nt::updates {
namespace {

// The feed is compared with the product's own version, not a placeholder.
TEST(Version, TheRunningVersionIsTheProducts) {
    // The expected text is written out here, so it has to change together with the product's
    // version.
    EXPECT_EQ(built_in_update_settings().running_version, "2.29.0");
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
    // Each version ranks below the next.
    const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0",
                             "2.0.0"};
    // Stops one short of the end because each round also reads entry i + 1; the 13 entries give 12
    // pairs.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const auto a = parse_version(ordered[i]);
        const auto b = parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ordered[i];
        EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ordered[i];
    }
    // Build metadata takes no part in the ranking, so a feed that differs only after the '+'
    // offers nothing newer.
    EXPECT_EQ(compare_versions(*parse_version("1.2.0+build.7"), *parse_version("1.2.0")),
              std::strong_ordering::equal);
}

// The refused texts cover missing and surplus numbers, leading zeros (also in a numeric
// pre-release identifier), empty identifiers, foreign characters and surrounding space. The last
// one has a major number above 18446744073709551615, the largest 64-bit value, and must be refused
// rather than wrapped.
TEST(Version, RefusesWhatIsNoSemanticVersion) {
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01",
          "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    const auto v = parse_version("10.20.30-rc.1+sha.5114f85");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 10u);
    // The pre-release is split at its dots and even a numeric identifier stays text, while the
    // build part is kept whole, without its '+'.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "sha.5114f85");
}

TEST(UpdateFeed, ReadsTheFeedForms) {
    UpdateSettings settings;
    settings.running_version = "1.1.0";
    settings.processor_name = "x86_64";

    const Update full{"1.2.0", "- Faster", "https://h/full.AppImage", "sig-full"};
    const Update base{"1.2.0", std::nullopt, "https://h/base", "sig-base"};
    const Update flat{"1.2.0", std::nullopt, "https://h/flat", "sig-flat"};

    // A row with neither update nor error expects success with no update, which is different from
    // a failure.
    struct Case {
        std::string_view what;
        long status;
        std::string_view body;
        std::optional<Update> update;
        std::optional<UpdaterErrorKind> error;
    };
    // The rows also fix the order of decisions. The AppImage entry wins although the general
    // linux-x86_64 entry stands before it. The version is compared before a build is looked up:
    // 1.1.0 with only a Windows entry is simply no update, while 1.2.0 with the same entry is
    // no_build_for_system. An empty body is fine with status 204 but an error with 500.
    const Case cases[] = {
        {"no content", 204, "", std::nullopt, std::nullopt},
        {"own build first", 200,
         R"({"version":"1.2.0","notes":"- Faster","pub_date":"2026-10-02T12:00:00Z","platforms":{
             "linux-x86_64":{"url":"https://h/base","signature":"sig-base"},
             "linux-x86_64-appimage":{"url":"https://h/full.AppImage","signature":"sig-full"},
             "windows-x86_64-nsis":{"url":"https://h/w","signature":"w"}}})",
         full, std::nullopt},
        {"fallback build", 200,
         R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/base","signature":"sig-base"}}})",
         base, std::nullopt},
        {"flat form, name", 200,
         R"({"name":"1.2.0","url":"https://h/flat","signature":"sig-flat","other":[1]})", flat,
         std::nullopt},
        {"same version", 200, R"({"version":"1.1.0","url":"https://h/flat","signature":"s"})",
         std::nullopt, std::nullopt},
        {"older version", 200, R"({"version":"1.0.9","url":"https://h/flat","signature":"s"})",
         std::nullopt, std::nullopt},
        {"pre-release of the running one", 200,
         R"({"version":"1.1.0-rc.1","url":"https://h/flat","signature":"s"})", std::nullopt,
         std::nullopt},
        {"not newer, no entry for us", 200,
         R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
         std::nullopt, std::nullopt},
        {"no build for this system", 200,
         R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
         std::nullopt, UpdaterErrorKind::no_build_for_system},
        {"server error", 500, "", std::nullopt, UpdaterErrorKind::other},
        {"not found", 404, "{}", std::nullopt, UpdaterErrorKind::other},
        {"not json", 200, "<html>", std::nullopt, UpdaterErrorKind::other},
        {"not an object", 200, "[]", std::nullopt, UpdaterErrorKind::other},
        {"no version", 200, R"({"url":"https://h/flat","signature":"s"})", std::nullopt,
         UpdaterErrorKind::other},
        {"bad version", 200, R"({"version":"1.2","url":"https://h/flat","signature":"s"})",
         std::nullopt, UpdaterErrorKind::other},
        {"notes not text", 200,
         R"({"version":"1.2.0","notes":["a"],"url":"https://h/flat","signature":"s"})",
         std::nullopt, UpdaterErrorKind::other},
        {"no signature", 200, R"({"version":"1.2.0","url":"https://h/flat"})", std::nullopt,
         UpdaterErrorKind::other},
        {"plain http download", 200, R"({"version":"1.2.0","url":"http://h/flat","signature":"s"})",
         std::nullopt, UpdaterErrorKind::other},
        {"entry not an object", 200, R"({"version":"1.2.0","platforms":{"linux-x86_64":"x"}})",
         std::nullopt, UpdaterErrorKind::other},
    };
    for (const auto& c : cases) {
        const auto r = read_update_feed(c.status, c.body, settings);
        if (c.error) {
            // An ASSERT ends the whole test, so the rows after a failing one are not run; it must
            // come first because error() is read next.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what << ": " << r.error().message;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message;
            EXPECT_EQ(*r, c.update) << c.what;
        }
    }
}

TEST(UpdateFeed, TheUpdaterRefusesIncompleteSettings) {
    // These settings must be accepted first. Each copy below changes one field, so its refusal can
    // only come from that field. The key is given here as its plain two-line text, whereas the
    // HTTP tests pass the base64 of a key file, and both forms have to work.
    UpdateSettings good;
    good.feed_address = "https://h/tac/updates/latest.json";
    // A well-formed key (from the tool's documentation form): "Ed", key id, key.
    good.public_key =
        "untrusted comment: minisign public key A054ACB1B41D626E\n"
        "RWRuYh20saxUoM2/w7N8LSIfz1VW3nVBpn2HPkkpat0k4d4yYt7uRKwH\n";
    good.running_version = "1.1.0";
    EXPECT_TRUE(make_http_updater(good));

    auto plain = good;
    plain.feed_address = "http://h/tac/updates/latest.json";
    auto no_address = good;
    no_address.feed_address.clear();
    auto no_key = good;
    no_key.public_key.clear();
    auto bad_key = good;
    bad_key.public_key = "untrusted comment: x\nAAAA\n";
    auto bad_version = good;
    bad_version.running_version = "dev";
    // The refusal comes when the updater is made, before any check, so wrong settings show up
    // without a request to the feed.
    for (const auto* s : {&plain, &no_address, &no_key, &bad_key, &bad_version}) {
        const auto r = make_http_updater(*s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, UpdaterErrorKind::other);
    }
}

}  // namespace
}  // namespace nt::updates
