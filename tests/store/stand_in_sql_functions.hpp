#pragma once

// Simple versions of the library's SQL functions, enough for the schema's triggers to run
// in tests and benchmarks. Capture can be switched on to exercise the sync triggers.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "store/sorting.hpp"
#include "store/url_key.hpp"

namespace nt::store::testing {

struct StandInSyncState {
    bool index_live = true;  // false: the search index and sort keys are paused
    bool capture = false;
    std::int64_t origin = 1;
    std::int64_t last_hlc = 0;
    std::int64_t last_counter = 0;
};

inline db::DbResult<void> register_stand_in_sql_functions(
    db::Connection& c, std::shared_ptr<StandInSyncState> sync = nullptr) {
    using db::FunctionContext;
    using db::FunctionResult;
    using db::SqlValue;
    if (!sync)
        sync = std::make_shared<StandInSyncState>();
    const auto flags = db::FunctionFlags::innocuous;
    auto text_arg = [](FunctionContext& ctx, int i) -> std::string_view {
        return ctx.arg_text(i).value_or(std::string_view());
    };
    auto collator = std::make_shared<SortCollator>(SortCollator::make("en"));
    auto blob = [](const std::optional<std::string>& key) -> SqlValue {
        if (!key)
            return std::monostate{};
        return db::Blob(key->begin(), key->end());
    };

    struct Fn {
        const char* name;
        int args;
        db::ScalarFunction fn;
    };
    const Fn functions[] = {
        {"nt_index_now", 1,
         [=](FunctionContext&) -> FunctionResult { return std::int64_t{sync->index_live}; }},
        {"nt_sort_key", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             return blob(collator->sort_key(text_arg(ctx, 0)));
         }},
        {"nt_site_key", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             return blob(collator->site_key(text_arg(ctx, 0)));
         }},
        {"nt_url_key", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             auto key = compute_url_key(text_arg(ctx, 0));
             return key ? SqlValue(*key) : SqlValue(std::monostate{});
         }},
        {"nt_domain", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             std::string_view url = text_arg(ctx, 0);
             if (auto p = url.find("://"); p != std::string_view::npos)
                 url.remove_prefix(p + 3);
             return std::string(url.substr(0, url.find_first_of("/:?#")));
         }},
        {"nt_contains", 2,
         [=](FunctionContext& ctx) -> FunctionResult {
             return std::int64_t{text_arg(ctx, 0).find(text_arg(ctx, 1)) != std::string_view::npos};
         }},
        {"nt_sync_capture", 0,
         [=](FunctionContext&) -> FunctionResult { return std::int64_t{sync->capture}; }},
        {"nt_sync_origin", 0,
         [=](FunctionContext&) -> FunctionResult {
             return sync->capture ? SqlValue(sync->origin) : SqlValue(std::int64_t{0});
         }},
        {"nt_hlc", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             sync->last_hlc = std::max(sync->last_hlc, ctx.arg_int64(0).value_or(0)) + 1;
             return sync->last_hlc;
         }},
        {"nt_hlc_last", 0, [=](FunctionContext&) -> FunctionResult { return sync->last_hlc; }},
        {"nt_sync_counter", 1,
         [=](FunctionContext& ctx) -> FunctionResult {
             sync->last_counter = std::max(sync->last_counter, ctx.arg_int64(0).value_or(0)) + 1;
             return sync->last_counter;
         }},
        {"nt_sync_counter_last", 0,
         [=](FunctionContext&) -> FunctionResult { return sync->last_counter; }},
    };
    for (const auto& f : functions) {
        if (auto r = c.create_scalar_function(f.name, f.args, flags, f.fn); !r)
            return r;
    }
    return {};
}

}  // namespace nt::store::testing
