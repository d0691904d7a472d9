#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string_view>

#include "apply_support.hpp"
#include "support/case_part.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

constexpr std::uint64_t k_t = std::uint64_t{1'900'000'000'000} << 16;

// Interrupts the statement running at the k-th virtual machine step, once.
struct Interrupt {
    std::uint64_t at = 0;
    std::uint64_t steps = 0;
    bool fired = false;
    static int handler(void* self) {
        auto* i = static_cast<Interrupt*>(self);
        if (i->at == 0 || i->fired)
            return 0;
        if (++i->steps == i->at) {
            i->fired = true;
            return 1;
        }
        return 0;
    }
};

// A batch that takes every kind of work: creations, a join by name, a rename that joins two
// bookmarks, a parent settled in the second pass, a loop to break, links, a deletion, a
// remote join and feeds.
std::vector<Group> busy_batch() {
    const Clock k = clock_of(k_t, 9);
    std::vector<Group> groups;
    groups.push_back(collection_group(uid_n(30, 1), "Child", k, uid_n(31, 1)));
    groups.push_back(collection_group(uid_n(31, 1), "Parent", k));
    groups.push_back(collection_group(uid_n(0, 1), "Local", k));  // joins the local one by name
    Group loop{EntityKind::collection, sid(uid_n(1, 1)), {change("parent", uid_n(2, 1), k)}, {}};
    groups.push_back(loop);
    groups.push_back(tag_group(uid_n(30, 2), "fresh", k));
    groups.push_back(tag_group(uid_n(0, 2), "shared", k));  // smaller uid: the local tag takes it
    groups.push_back(bookmark_group(uid_n(30, 3), "https://new.example/", k,
                                    {{"collection", uid_n(30, 1)}}));
    Group rename{EntityKind::bookmark, sid(uid_n(1, 3)),
                 {change("url", "https://example.com/2", k), change("title", "Renamed", k)}, {}};
    groups.push_back(rename);
    groups.push_back(link_group(uid_n(30, 3), {{uid_n(30, 2), true}, {uid_n(0, 2), true}}, k));
    groups.push_back(link_group(uid_n(3, 3), {{uid_n(1, 2), false}}, k));
    groups.push_back(gone_group(EntityKind::bookmark, uid_n(4, 3), k));
    groups.push_back(gone_group(EntityKind::tag, uid_n(2, 2), k, uid_n(1, 2)));
    groups.push_back(feed_group(uid_n(30, 5), "https://feeds.example/new.xml", k));
    return groups;
}

void fill(Replica& r) {
    const auto c1 = add_collection(r.c, 1, "One");
    add_collection(r.c, 2, "Two", c1);
    add_collection(r.c, 5, "Local");
    const auto t1 = add_tag(r.c, 1, "tag");
    const auto t2 = add_tag(r.c, 2, "other");
    add_tag(r.c, 5, "shared");
    for (int n = 1; n <= 4; ++n) {
        const auto b = add_bookmark(r.c, n);
        add_link(r.c, b, t1);
        add_link(r.c, b, t2);
    }
}

TEST(SyncApplyAtomicity, InterruptedAtEveryStepChangesNothing) {
    auto r = std::make_unique<Replica>(1);
    fill(*r);
    Replica reference(1);
    fill(reference);
    const auto batch = busy_batch();
    const auto expected = reference.apply_ok(batch);
    ASSERT_GT(expected.bookmark_ids.size(), 0u);
    if (std::getenv("NT_SHOW_CONTENT"))
        std::cerr << reference.content() << "\n" << expected.unresolved << "\n";

    std::string before = r->content() + sync_state_dump(r->c);
    Interrupt interrupt;
    int passed_over = 0;
    sqlite3_progress_handler(r->c.raw(), 1, &Interrupt::handler, &interrupt);
    // Counts the steps of a whole run first.
    interrupt.at = std::numeric_limits<std::uint64_t>::max();
    {
        Replica counting(1);
        fill(counting);
        Interrupt count;
        count.at = std::numeric_limits<std::uint64_t>::max();
        sqlite3_progress_handler(counting.c.raw(), 1, &Interrupt::handler, &count);
        ASSERT_TRUE(counting.apply(batch));
        sqlite3_progress_handler(counting.c.raw(), 0, nullptr, nullptr);
        interrupt.at = 0;
        const std::uint64_t total = count.steps;
        ASSERT_GT(total, 100u);
        // An interruption costs the steps before it, so the late ones cost most. Every step
        // of the first thousand, then every 11th (about 11,000 steps: 1,900 runs); the `long`
        // form (NT_APPLY_EVERY_7TH_STEP=1) takes every step of the first 4,000, then every
        // 7th (5,000 runs). CTest shares the steps out over several tests (NT_CASE_PART).
        const char* long_form = std::getenv("NT_APPLY_EVERY_7TH_STEP");
        const bool every_7th = long_form != nullptr && std::string_view(long_form) == "1";
        const std::uint64_t each_up_to = every_7th ? 4000 : 1000;
        const std::uint64_t stride = every_7th ? 7 : 11;
        const auto share = nt::testing::case_part();
        std::cerr << "a whole run takes " << total << " steps; each of the first " << each_up_to
                  << " is interrupted, then every " << stride << "th\n";
        std::uint64_t index = 0;
        for (std::uint64_t k = 1; k <= total; k += (k < each_up_to ? 1 : stride)) {
            if (!share.mine(index++))
                continue;
            interrupt = Interrupt{k, 0, false};
            const auto result = r->apply(batch);
            interrupt.at = 0;
            if (result) {
                // Only the tag clean-up's failure is reported and passed over: the batch
                // is then whole, and the next step starts from a fresh library.
                ASSERT_EQ(*result, expected) << "step " << k;
                ASSERT_EQ(r->content(), reference.content()) << "step " << k;
                ++passed_over;
                sqlite3_progress_handler(r->c.raw(), 0, nullptr, nullptr);
                r = std::make_unique<Replica>(1);
                fill(*r);
                before = r->content() + sync_state_dump(r->c);
                sqlite3_progress_handler(r->c.raw(), 1, &Interrupt::handler, &interrupt);
                continue;
            }
            ASSERT_EQ(r->content() + sync_state_dump(r->c), before) << "step " << k;
            ASSERT_EQ(r->number("SELECT nt_sync_capture()"), 1) << "step " << k;
            ASSERT_EQ(r->number("SELECT nt_index_now(1)"), 1) << "step " << k;
            ASSERT_FALSE(r->c.in_transaction()) << "step " << k;
        }
    }
    // The clean-up's own steps are the only ones passed over, and they are few.
    EXPECT_LT(passed_over, 400);
    sqlite3_progress_handler(r->c.raw(), 0, nullptr, nullptr);
    const auto outcome = r->apply_ok(batch);
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(r->content(), reference.content());
}

}  // namespace
}  // namespace nt::sync
