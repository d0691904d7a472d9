#pragma once

// A real library file opened the way the application opens it, its DbState registered, a
// runtime and a blocking pool, and a log in which the events and answers of calls stand in
// the order they happened.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/managed_states.hpp"
#include "shell/state_registry.hpp"
#include "store/bookmark_writes.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"

namespace nt::commands::testing {

// What a call produced: its events, then its answer.
struct Logged {
    bool is_answer = false;
    std::string name;  // the event's name
    shell::Answer answer;
    std::string payload;  // the event's payload
    std::size_t call = 0; // for an answer: the number of the call it answers
};

class CommandsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("nt-commands-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        ASSERT_TRUE(opened) << opened.error().detail;
        db = shell::create_db_state(std::move(opened->connection));
        states->manage(db);
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            const std::lock_guard lock(mutex_);
            log_.push_back({false, std::string(event), {}, std::string(payload)});
            changed_.notify_all();
        });
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    shell::AppHandle app() { return shell::AppHandle(states, runtime, services); }

    // Calls the command and waits for its answer; gives the log from the call on up to its
    // answer, which stands last. Events of other calls still running (an import's progress)
    // can come after the answer; they are left out.
    std::vector<Logged> run(std::string name, std::string_view json_args = "{}") {
        const std::size_t start = start_call(std::move(name), json_args);
        const std::size_t call = calls_;
        std::unique_lock lock(mutex_);
        std::size_t end = 0;
        const bool answered = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (std::size_t i = start; i < log_.size(); ++i)
                if (log_[i].is_answer && log_[i].call == call) {
                    end = i + 1;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(answered);
        return {log_.begin() + static_cast<std::ptrdiff_t>(start),
                answered ? log_.begin() + static_cast<std::ptrdiff_t>(end) : log_.end()};
    }

    // Calls the command without waiting; gives the place in the log its events and answer
    // come after. Events and answers of calls that run at once interleave there.
    std::size_t start_call(std::string name, std::string_view json_args = "{}") {
        std::size_t start = 0;
        const std::size_t call = ++calls_;
        {
            const std::lock_guard lock(mutex_);
            start = log_.size();
        }
        auto args = json::parse_json(json_args);
        EXPECT_TRUE(args) << json_args;
        shell::Responder responder([this, call](shell::Answer answer) {
            const std::lock_guard lock(mutex_);
            log_.push_back({true, {}, std::move(answer), {}, call});
            changed_.notify_all();
        });
        const bool handled = shell::dispatch_command(
            {std::move(name), shell::CallArgs(args ? std::move(*args) : nlohmann::json::object()),
             std::move(responder), app()});
        EXPECT_TRUE(handled);
        return start;
    }

    // Waits until an entry of the log from `from` on satisfies `found`; gives the log so far.
    template <typename P>
    std::vector<Logged> wait_for_log(std::size_t from, P found,
                                     std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, bound, [&] {
            for (std::size_t i = from; i < log_.size(); ++i)
                if (found(log_[i]))
                    return true;
            return false;
        });
        EXPECT_TRUE(seen);
        return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
    }

    // Waits until the log from `from` on holds `count` answers; gives the log so far.
    std::vector<Logged> wait_for_answers(std::size_t from, std::size_t count,
                                         std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, bound, [&] {
            std::size_t answers = 0;
            for (std::size_t i = from; i < log_.size(); ++i)
                answers += log_[i].is_answer ? 1 : 0;
            return answers >= count;
        });
        EXPECT_TRUE(seen);
        return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
    }

    // The answer of a call, which must succeed, as JSON.
    nlohmann::json ok(std::string name, std::string_view json_args = "{}") {
        const auto logged = run(name, json_args);
        if (logged.empty() || !logged.back().is_answer)
            return nullptr;
        const auto& answer = logged.back().answer;
        EXPECT_TRUE(answer.resolved) << name << " " << json_args << ": " << answer.json;
        return nlohmann::json::parse(answer.json);
    }
    // The error payload of a call, which must fail.
    nlohmann::json failed(std::string name, std::string_view json_args = "{}") {
        const auto logged = run(name, json_args);
        if (logged.empty() || !logged.back().is_answer)
            return nullptr;
        const auto& answer = logged.back().answer;
        EXPECT_FALSE(answer.resolved) << name << " " << json_args << ": " << answer.json;
        return nlohmann::json::parse(answer.json);
    }
    static nlohmann::json error(std::string_view code, std::string_view message,
                                std::string_view detail = {}) {
        nlohmann::json e = {{"code", code}, {"message", message}};
        if (!detail.empty())
            e["detail"] = detail;
        return e;
    }

    // A bookmark saved through the store, as the add-link routine saves one.
    std::int64_t add(std::string url, std::string title, std::vector<std::string> tags = {},
                     std::optional<std::int64_t> collection = std::nullopt) {
        auto connection = db->connection.lock();
        EXPECT_TRUE(connection);
        store::NewBookmark link;
        link.url = std::move(url);
        link.title = std::move(title);
        link.domain = "example.com";
        link.collection_id = collection;
        link.tags = std::move(tags);
        auto saved = store::insert_bookmark_unless_url_exists(**connection, link);
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
        return saved ? saved->id : -1;
    }
    // Runs SQL on the library connection under the library lock.
    void sql(std::string_view text) {
        auto connection = db->connection.lock();
        ASSERT_TRUE(connection);
        auto done = (*connection)->exec_batch(text);
        ASSERT_TRUE(done) << done.error().message;
    }

    std::filesystem::path folder;
    std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
    std::shared_ptr<shell::DbState> db;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Logged> log_;
    std::size_t calls_ = 0;  // calls started; calls start from the test's thread only

  protected:
    // As in the application: the destructor stops the runtime, then the pool finishes its
    // queued work, whose results go into the stopped loop, and the runtime goes last. A job
    // still running when the test ends must not post into a runtime already destroyed.
    Runtime runtime{2};
    BlockingPool pool{2};
    std::shared_ptr<shell::AppServices> services = std::make_shared<shell::AppServices>(&pool);

  public:
    ~CommandsFixture() override { runtime.stop_and_join(); }
};

}  // namespace nt::commands::testing
