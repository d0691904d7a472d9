#include "store/sql_functions.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "core/utf8.hpp"
#include "store/bookmark_batch.hpp"
#include "store/settings.hpp"
#include "store/sorting.hpp"
#include "store/text_match.hpp"
#include "store/url_key.hpp"
#include "sync/capture_functions.hpp"

namespace nt::store {

namespace {

using db::FunctionContext;
using db::FunctionFlags;
using db::FunctionResult;
using db::SqlValue;
using db::ValueType;


std::unexpected<std::string> invalid_type(std::string_view function, int index, ValueType type,
                                          std::string_view expected) {
    return std::unexpected("invalid parameter type at index " + std::to_string(index) + " of " +
                           std::string(function) + ": " + std::string(db::value_type_name(type)) + ", expected " +
                           std::string(expected));
}

std::unexpected<std::string> invalid_utf8(std::string_view function, int index) {
    return std::unexpected("invalid UTF-8 text at index " + std::to_string(index) + " of " +
                           std::string(function));
}

// Only SQLite text holding valid UTF-8; numbers are not converted.
std::expected<std::string_view, std::string> text_arg(const FunctionContext& ctx, int index,
                                                      std::string_view function) {
    const auto text = ctx.arg_text(index);
    if (!text)
        return invalid_type(function, index, ctx.arg_type(index), "TEXT");
    if (!utf8::is_valid(*text))
        return invalid_utf8(function, index);
    return *text;
}

std::expected<std::int64_t, std::string> integer_arg(const FunctionContext& ctx, int index,
                                                     std::string_view function) {
    const auto value = ctx.arg_int64(index);
    if (!value)
        return invalid_type(function, index, ctx.arg_type(index), "INTEGER");
    return *value;
}

// Which bookmarks' upkeep the triggers skipped while the index was paused; none while live.
struct IndexPauseState {
    std::mutex mutex;
    std::optional<std::set<std::int64_t>> paused;
};

FunctionResult nt_contains(FunctionContext& ctx) {
    constexpr std::string_view name = "nt_contains";
    if (ctx.arg_count() == 0)
        return std::unexpected(std::string("nt_contains needs the query as its first argument"));
    // A filter passes the same query for every row; build its matcher once per statement.
    auto matcher = ctx.get_auxdata<TextMatcher>(0);
    if (!matcher) {
        auto query = NT_TRY(text_arg(ctx, 0, name));
        auto built = TextMatcher::build(query);
        if (!built)
            return invalid_utf8(name, 0);
        matcher = std::make_shared<TextMatcher>(std::move(*built));
        ctx.set_auxdata(0, matcher);
    }
    for (int i = 1; i < ctx.arg_count(); ++i) {
        const auto text = ctx.arg_text(i);
        if (!text)
            continue;  // NULL, numbers and blobs never match
        const auto found = matcher->matches(*text);
        if (!found)
            return invalid_utf8(name, i);
        if (*found)
            return SqlValue(std::int64_t{1});
    }
    return SqlValue(std::int64_t{0});
}

FunctionResult nt_url_key(FunctionContext& ctx) {
    auto text = NT_TRY(text_arg(ctx, 0, "nt_url_key"));
    auto key = compute_url_key(text);
    if (!key)
        return SqlValue();
    return SqlValue(std::move(*key));
}

FunctionResult nt_domain(FunctionContext& ctx) {
    auto text = NT_TRY(text_arg(ctx, 0, "nt_domain"));
    std::string domain = url::domain_of_url(text);
    if (domain.empty())
        domain = "unknown";
    return SqlValue(std::move(domain));
}

db::Blob to_blob(const std::string& key) {
    return db::Blob(key.begin(), key.end());
}

std::string ids_json(const std::set<std::int64_t>& ids) {
    const std::vector<std::int64_t> list(ids.begin(), ids.end());
    return db::ids_to_json_sql_param(list);
}

std::optional<std::vector<std::int64_t>> parse_id_array(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return std::nullopt;
    text = text.substr(1, text.size() - 2);
    std::vector<std::int64_t> ids;
    while (!text.empty()) {
        std::int64_t id = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc())
            return std::nullopt;
        ids.push_back(id);
        text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
        if (text.empty())
            break;
        if (text.front() != ',' || text.size() == 1)
            return std::nullopt;
        text.remove_prefix(1);
    }
    return ids;
}

std::optional<std::string> setting_or_none(db::Connection& connection, std::string_view key) {
    auto value = read_app_setting_value(connection, key);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Step 4 of refresh_sort_keys, inside its transaction.
db::DbResult<void> recompute_in_transaction(db::Connection& connection,
                                            std::string_view language_tag) {
    const auto indexes = NT_TRY(drop_indexes(
        connection, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name IN "
                    "('idx_bookmarks_title', 'idx_bookmarks_site')"));
    NT_TRY(recompute_all_sort_keys(connection));
    NT_TRY(create_indexes(connection, indexes));
    NT_TRY(upsert_app_setting(connection, "sort_language", language_tag));
    return upsert_app_setting(connection, "sort_keys", collation_data_version());
}

}  // namespace

db::DbResult<void> register_library_sql_functions(db::Connection& connection) {
    NT_TRY(connection.create_scalar_function("nt_contains", -1, FunctionFlags::deterministic,
                                             nt_contains));
    NT_TRY(connection.create_scalar_function("nt_url_key", 1, FunctionFlags::deterministic,
                                             nt_url_key));
    NT_TRY(
        connection.create_scalar_function("nt_domain", 1, FunctionFlags::deterministic, nt_domain));

    auto pause = std::make_shared<IndexPauseState>();
    NT_TRY(connection.create_scalar_function("nt_index_now", 1, FunctionFlags::innocuous,
                                             [pause](FunctionContext& ctx) -> FunctionResult {
                                                 auto id =
                                                     NT_TRY(integer_arg(ctx, 0, "nt_index_now"));
                                                 std::lock_guard lock(pause->mutex);
                                                 if (pause->paused) {
                                                     pause->paused->insert(id);
                                                     return SqlValue(std::int64_t{0});
                                                 }
                                                 return SqlValue(std::int64_t{1});
                                             }));
    // Only the application pauses the index: a trigger or view that could would leave rows
    // out of the search index without anyone catching them up.
    NT_TRY(connection.create_scalar_function(
        "nt_index_control", 1, FunctionFlags::direct_only,
        [pause](FunctionContext& ctx) -> FunctionResult {
            auto on = NT_TRY(integer_arg(ctx, 0, "nt_index_control"));
            std::optional<std::set<std::int64_t>> taken;
            {
                std::lock_guard lock(pause->mutex);
                taken = std::exchange(pause->paused, std::nullopt);
                if (on != 0)
                    pause->paused.emplace();
            }
            return SqlValue(taken ? ids_json(*taken) : std::string("[]"));
        }));

    NT_TRY(attach_sync_functions_to_library(connection));
    return register_sort_functions(connection, "en");
}

db::DbResult<void> attach_sync_functions_to_library(db::Connection& connection) {
    NT_TRY_MAP(sync::attach_sync_functions(connection), sync::sync_library_error_to_sqlite_error);
    return {};
}

db::DbResult<std::vector<std::int64_t>> run_index_control(db::Connection& connection, bool pause) {
    auto select = NT_TRY(
        connection.cached(pause ? "SELECT nt_index_control(1)" : "SELECT nt_index_control(0)"));
    auto text =
        NT_TRY(select->query_row([](const db::Row& row) { return row.get<std::string>(0); }));
    auto ids = parse_id_array(text);
    if (!ids)
        return std::unexpected(DbError::other("nt_index_control answered no id list: " + text));
    return std::move(*ids);
}

db::DbResult<void> register_sort_functions(db::Connection& connection,
                                           std::string_view language_tag) {
    // Each function owns its collator; SQLite may call them on different threads in turn.
    auto title_collator = std::make_shared<const SortCollator>(SortCollator::make(language_tag));
    auto site_collator = std::make_shared<const SortCollator>(SortCollator::make(language_tag));
    NT_TRY(connection.create_scalar_function(
        "nt_sort_key", 1, FunctionFlags::innocuous,
        [title_collator](FunctionContext& ctx) -> FunctionResult {
            auto text = NT_TRY(text_arg(ctx, 0, "nt_sort_key"));
            auto key = title_collator->sort_key(text);
            if (!key)
                return std::unexpected(std::string("nt_sort_key: no sort key for the text"));
            return SqlValue(to_blob(*key));
        }));
    return connection.create_scalar_function(
        "nt_site_key", 1, FunctionFlags::innocuous,
        [site_collator](FunctionContext& ctx) -> FunctionResult {
            auto text = NT_TRY(text_arg(ctx, 0, "nt_site_key"));
            auto key = site_collator->site_key(text);
            if (!key)
                return std::unexpected(std::string("nt_site_key: no sort key for the text"));
            return SqlValue(to_blob(*key));
        });
}

db::DbResult<void> register_sort_functions_from_settings(db::Connection& connection) {
    return register_sort_functions(connection, read_sort_language(connection));
}

db::DbResult<std::int64_t> recompute_all_sort_keys(db::Connection& connection) {
    auto update = NT_TRY(connection.cached(
        "UPDATE bookmarks SET title_key = nt_sort_key(title), site_key = nt_site_key(domain)"));
    return update->execute();
}

db::DbResult<bool> refresh_sort_keys(db::Connection& connection, std::string_view language_tag) {
    const auto stored_language = setting_or_none(connection, "sort_language");
    const auto stored_version = setting_or_none(connection, "sort_keys");
    NT_TRY(register_sort_functions(connection, language_tag));
    if (stored_language == language_tag && stored_version == collation_data_version())
        return false;

    auto failed = [&](DbError error) -> db::DbResult<bool> {
        (void)register_sort_functions(
            connection, stored_language.value_or(std::string(k_default_sort_language)));
        return std::unexpected(std::move(error));
    };
    auto transaction = db::Transaction::begin(connection);
    if (!transaction)
        return failed(std::move(transaction.error()));
    if (auto r = recompute_in_transaction(connection, language_tag); !r) {
        (void)transaction->rollback();
        return failed(std::move(r.error()));
    }
    if (auto r = transaction->commit(); !r)
        return failed(std::move(r.error()));
    return true;
}

}  // namespace nt::store
