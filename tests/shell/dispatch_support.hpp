#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state_registry.hpp"

namespace nt::shell::testing {

// Collects the answers of calls, with the thread each came from.
class Answers {
  public:
    struct Received {
        Answer answer;
        std::thread::id thread;
        bool on_runtime = false;
    };

    // runtime may be constructed later; it is only asked once answers come.
    explicit Answers(const Runtime* runtime) : runtime_(runtime) {}

    Responder responder() {
        return Responder([this](Answer answer) {
            const std::lock_guard lock(mutex_);
            received_.push_back({std::move(answer), std::this_thread::get_id(),
                                 runtime_->running_in_this_thread()});
            changed_.notify_all();
        });
    }

    // Waits until n answers have come; a call that never answers fails the test rather
    // than hanging it.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return received_.size() >= n; });
    }

    std::vector<Received> received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return received_.size();
    }

  private:
    const Runtime* runtime_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
};

inline CallArgs args_from(std::string_view json_text) {
    auto parsed = json::parse_json(json_text);
    EXPECT_TRUE(parsed) << json_text;
    return CallArgs(parsed ? std::move(*parsed) : nlohmann::json::object());
}

// The text of a mechanism failure, which crosses as a JSON string.
inline std::string rejection_text(const Answer& answer) {
    EXPECT_FALSE(answer.resolved) << answer.json;
    auto parsed = json::parse_json(answer.json);
    if (!parsed || !parsed->is_string()) {
        ADD_FAILURE() << "not a JSON string: " << answer.json;
        return {};
    }
    return parsed->get<std::string>();
}

inline std::string not_implemented_json(std::string_view command) {
    return R"({"code":"not_implemented","message":")" + std::string(command) +
           R"( is not available in this build yet"})";
}

// A runtime, a registry and the calls made through them.
class DispatchFixture : public ::testing::Test {
  protected:
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    Answers answers{&runtime};
    // Last, so that its threads are joined before the answers and states go away.
    Runtime runtime{2};

    AppHandle app() { return AppHandle(states, runtime); }

    Call call(std::string name, CallArgs args) {
        return Call{std::move(name), std::move(args), answers.responder(), app()};
    }
    Call call(std::string name, std::string_view json_args = "{}") {
        return call(std::move(name), args_from(json_args));
    }

    // Dispatches one call and gives its answer once it has come.
    Answer answer_of(Call&& c) {
        const std::size_t before = answers.count();
        EXPECT_TRUE(dispatch_command(std::move(c)));
        EXPECT_TRUE(answers.wait_for(before + 1));
        const auto all = answers.received();
        EXPECT_EQ(all.size(), before + 1);
        return all.size() > before ? all[before].answer : Answer{};
    }
    Answer answer_of(std::string name, std::string_view json_args = "{}") {
        return answer_of(call(std::move(name), json_args));
    }
};

}  // namespace nt::shell::testing
