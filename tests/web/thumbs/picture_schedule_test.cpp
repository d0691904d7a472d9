// The picture fetch queue's start order and limits, and the pause after failures.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "web/thumbs/picture_cache_fixture.hpp"
#include "web/thumbs/picture_fetch.hpp"

namespace nt::web::thumbs {
namespace {

// The io_context is not run in these tests: a job counts as started as soon as its StartSignal
// reports ready, so no handler has to execute.
class PictureQueue : public ::testing::Test {
  protected:
    // Puts a job straight into the queue without starting it. The returned signal is the same
    // object as the job's wake_up, so it can still be asked after the job has left the queue.
    // Sequence numbers rise with each call, which makes the later call the later request in a tie.
    std::shared_ptr<StartSignal> queue_job(const std::string& host, std::uint64_t priority) {
        auto signal = std::make_shared<StartSignal>(io.get_executor(), 1);
        PictureJob job;
        job.host = host;
        job.priority = std::make_shared<std::atomic<std::uint64_t>>(priority);
        job.sequence = ++state.sequence;
        job.wake_up = signal;
        state.queue.push_back(std::move(job));
        return signal;
    }
    boost::asio::io_context io;
    PictureSchedulerState state;
};

TEST_F(PictureQueue, TotalAndPerHostLimits) {
    // Eight different hosts, so the per-host limit cannot be what holds the ninth job back.
    for (int i = 0; i < 8; ++i) mark_picture_fetch_running(state, "host" + std::to_string(i));
    const auto ninth = queue_job("fresh.test", 1);
    start_queued_picture_jobs(state);
    EXPECT_FALSE(ninth->ready()) << "with 8 running a ninth waits, whatever its host";

    PictureSchedulerState two;
    state = std::move(two);
    mark_picture_fetch_running(state, "a.test");
    mark_picture_fetch_running(state, "a.test");
    const auto a1 = queue_job("a.test", 100);
    const auto a2 = queue_job("a.test", 100);
    const auto a3 = queue_job("a.test", 100);
    // Last in the queue and lowest in priority, yet it must start: jobs of a full host are passed
    // over, not waited for. Running goes from 2 to 3 while the three a.test jobs stay queued.
    const auto b = queue_job("b.test", 1);
    start_queued_picture_jobs(state);
    EXPECT_TRUE(b->ready());
    EXPECT_FALSE(a1->ready() || a2->ready() || a3->ready());
    EXPECT_EQ(state.running, 3u);
    EXPECT_EQ(state.host_counts.at("a.test"), 2u);
    EXPECT_EQ(state.queue.size(), 3u);
}

TEST_F(PictureQueue, LargestPriorityThenLatestRequestFirst) {
    // With a single slot each call starts one job, so the whole order can be checked step by step.
    state.total_limit = 1;
    const auto background_old = queue_job("x.test", 5);
    const auto background_new = queue_job("y.test", 6);
    const auto waited_old = queue_job("z.test", k_waiting_boost + 1);
    const auto waited_new = queue_job("w.test", k_waiting_boost + 2);
    const auto tie_first = queue_job("v.test", 7);
    const auto tie_second = queue_job("u.test", 7);
    const std::vector<std::shared_ptr<StartSignal>> expected{waited_new, waited_old, tie_second,
                                                             tie_first, background_new, background_old};
    for (const auto& next : expected) {
        start_queued_picture_jobs(state);
        EXPECT_TRUE(next->ready());
        // The started job ends: its slot goes to the next.
        state.running = 0;
        // Both counts describe the same running fetches, so they are reset together.
        state.host_counts.clear();
    }
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(PictureQueue, ARaisedPriorityOvertakesEarlierJobs) {
    state.total_limit = 1;
    const auto first = queue_job("a.test", 10);
    const auto second = queue_job("b.test", 3);
    // The priority is a shared atomic and can change while the job waits. Here 3 becomes the boost
    // plus 3 and beats 10, so the order has to be decided at the start, not at queueing.
    state.queue[1].priority->store(k_waiting_boost + 3);
    start_queued_picture_jobs(state);
    EXPECT_TRUE(second->ready());
    EXPECT_FALSE(first->ready());
}

TEST_F(PictureQueue, AJobWhoseRequesterWentAwayHoldsNoSlot) {
    state.total_limit = 1;
    const auto gone = queue_job("a.test", 10);
    const auto next = queue_job("b.test", 5);
    // The closed job has the higher priority, but must be dropped without being counted: a.test
    // gets no entry at all, not even one of 0.
    gone->close();
    start_queued_picture_jobs(state);
    EXPECT_TRUE(next->ready());
    EXPECT_EQ(state.running, 1u);
    EXPECT_EQ(state.host_counts.count("a.test"), 0u);
    EXPECT_EQ(state.host_counts.at("b.test"), 1u);
    EXPECT_TRUE(state.queue.empty());
}

class PicturePause : public test_support::PictureCacheFixture {
  protected:
    void SetUp() override {
        PictureCacheFixture::SetUp();
        // The lambda reads the member on each call, so adding to clock moves the store's time
        // without sleeping.
        store->monotonic_now = [this] { return clock; };
    }
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
};

TEST_F(PicturePause, FiveFailuresInARowPauseForAMinute) {
    for (int i = 0; i < 4; ++i) record_picture_fetch_result(*store, false);
    record_picture_fetch_result(*store, true);
    record_picture_fetch_result(*store, false);
    EXPECT_FALSE(picture_fetch_paused(*store)) << "a success in between starts the count again";
    // One failure is already counted from before, so these four make five in a row.
    for (int i = 0; i < 4; ++i) record_picture_fetch_result(*store, false);
    EXPECT_TRUE(picture_fetch_paused(*store));
    clock += std::chrono::seconds(59);
    // Results of downloads that were already running still come in; a success does not
    // end the pause early.
    record_picture_fetch_result(*store, true);
    EXPECT_TRUE(picture_fetch_paused(*store));
    // 59 + 1 = 60 seconds: at exactly one minute the pause is already over.
    clock += std::chrono::seconds(1);
    EXPECT_FALSE(picture_fetch_paused(*store));
    // The fifth failure set the count back to 0: four more do not pause again.
    for (int i = 0; i < 4; ++i) record_picture_fetch_result(*store, false);
    EXPECT_FALSE(picture_fetch_paused(*store));
    record_picture_fetch_result(*store, false);
    EXPECT_TRUE(picture_fetch_paused(*store));
}

}  // namespace
}  // namespace nt::web::thumbs
