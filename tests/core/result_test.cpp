/*
 * Checks that the NT_TRY family of macros either unwraps a result in place or leaves the enclosing
 * function with the error, in plain functions, lambdas and coroutines. Small helper functions use
 * the macros on results from a shared counter object, and the tests call each helper and compare
 * its value or error. The call count is the second half of the evidence: it shows that the
 * expression ran once and that nothing after a failed step ran.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nt {
namespace {

namespace asio = boost::asio;

// A value that can only move, so a copy anywhere in the macros would not build, and that
// counts how often the expression under test runs.
using Owned = std::unique_ptr<std::string>;
using OwnedResult = TextResult<Owned>;

struct Calls {
    int made = 0;
    OwnedResult owned(bool ok) {
        ++made;
        if (!ok)
            return text_error("no value");
        return std::make_unique<std::string>("value");
    }
    TextResult<void> done(bool ok) {
        ++made;
        if (!ok)
            return text_error("not done");
        return {};
    }
};

TextResult<std::string> take_value(Calls& calls, bool ok) {
    auto owned = NT_TRY(calls.owned(ok));
    return *owned + " taken";
}

TextResult<int> run_steps(Calls& calls, bool first, bool second) {
    NT_TRY(calls.done(first));
    NT_TRY(calls.done(second));
    // Reached once both steps have passed, so a fresh Calls gives 2 here.
    return calls.made;
}

struct Wrapped {
    std::string why;
};

Wrapped wrap(TextError error) {
    return {"wrapped: " + error.message};
}

// The error type differs from TextError, so an error has to go through wrap before it can leave
// this function.
std::expected<std::string, Wrapped> mapped_value(Calls& calls, bool ok) {
    auto owned = NT_TRY_MAP(calls.owned(ok), wrap);
    return *owned;
}

TEST(NtTry, PassesTheValueOnAndRunsTheExpressionOnce) {
    struct Case {
        bool ok;
        std::string value;
        std::string error;
    };
    for (const Case& c : {Case{true, "value taken", ""}, Case{false, "", "no value"}}) {
        // A fresh counter for each case, so that the count of 1 belongs to that case alone.
        Calls calls;
        auto got = take_value(calls, c.ok);
        EXPECT_EQ(calls.made, 1);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok)
            EXPECT_EQ(*got, c.value);
        else
            EXPECT_EQ(got.error().message, c.error);
    }
}

TEST(NtTry, AVoidStepStopsTheFunctionAtTheFirstError) {
    Calls calls;
    EXPECT_EQ(run_steps(calls, true, true), TextResult<int>(2));

    Calls failing;
    auto got = run_steps(failing, false, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "not done");
    EXPECT_EQ(failing.made, 1);
}

TEST(NtTry, MapTurnsTheErrorIntoTheCallersOwn) {
    Calls calls;
    EXPECT_EQ(mapped_value(calls, true).value(), "value");
    auto got = mapped_value(calls, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().why, "wrapped: no value");
}

// A use inside a lambda inside the expression of another use: each has its own local.
TextResult<std::vector<std::string>> nested(Calls& calls, bool inner_ok) {
    // Naming the return type makes the inner NT_TRY leave the lambda with a result, which the
    // outer NT_TRY then unwraps.
    auto read = [&](bool ok) -> TextResult<std::vector<std::string>> {
        auto owned = NT_TRY(calls.owned(ok));
        return std::vector<std::string>{*owned};
    };
    auto values = NT_TRY(read(inner_ok));
    values.push_back("outer");
    return values;
}

TEST(NtTry, NestsThroughALambda) {
    Calls calls;
    EXPECT_EQ(nested(calls, true).value(), (std::vector<std::string>{"value", "outer"}));
    EXPECT_EQ(nested(calls, false).error().message, "no value");
}

asio::awaitable<TextResult<std::string>> take_value_later(Calls& calls, bool ok) {
    auto owned = NT_CO_TRY(calls.owned(ok));
    // A void step inside a coroutine; it brings the count to 2 when the first step has passed.
    NT_CO_TRY(calls.done(true));
    co_return *owned + " later";
}

TEST(NtCoTry, PassesTheValueOnAndTheErrorOutOfACoroutine) {
    for (bool ok : {true, false}) {
        // run() leaves the context stopped once it is out of work, so each pass takes a new one.
        asio::io_context io;
        Calls calls;
        auto future = asio::co_spawn(io, take_value_later(calls, ok), asio::use_future);
        // The coroutine runs on this thread inside run(); calling get() first would block for
        // good.
        io.run();
        auto got = future.get();
        ASSERT_EQ(got.has_value(), ok);
        if (ok) {
            EXPECT_EQ(*got, "value later");
            EXPECT_EQ(calls.made, 2);
        } else {
            EXPECT_EQ(got.error().message, "no value");
            EXPECT_EQ(calls.made, 1);
        }
    }
}

}  // namespace
}  // namespace nt
