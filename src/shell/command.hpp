#pragma once

// How a command is declared: a name, a mode, a parameter list in order, and a body that
// receives the application handle and then the extracted values in list order.
//
//     async_command("trash_bookmark",
//                   params(state<DbState>("state"), arg::integer("id")),
//                   [](const AppHandle& app, std::shared_ptr<DbState> state,
//                      std::int64_t id) -> boost::asio::awaitable<CommandResult<Trashed>> {
//                       ...
//                   });
//
// A synchronous body returns CommandResult<T> and must not wait; an asynchronous body
// returns boost::asio::awaitable<CommandResult<T>>. CommandResult<void> answers null. The
// result is written with write_command_result: numbers, booleans, texts, JsonText,
// nlohmann::json, optionals and vectors of those, and any type with a
// `write_json(json::JsonWriter&, const T&)` found next to it.
//
// Parameters are taken in list order and the first failure answers the call; the body
// then does not run.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state_registry.hpp"

namespace nt::shell {

template <typename T>
using CommandResult = std::expected<T, CommandError>;

// A result that is JSON text already, written by the record's own writer.
struct JsonText {
    std::string text;
};

enum class CommandMode : std::uint8_t { sync, async };

enum class ParamKind : std::uint8_t { state, argument };

// The value kinds of JSON arguments. `record` and `enumeration` are read by the reader of
// the named type; `record_list` is a list of such records.
enum class ValueKind : std::uint8_t {
    none,
    text,
    integer,
    u32,
    u64,
    boolean,
    number,
    text_list,
    integer_list,
    record,
    record_list,
    enumeration,
};

// The job of a pool command: runs on a blocking-pool thread and gives the call's answer.
using CommandWork = std::move_only_function<Answer()>;

// One parameter as the table describes it.
struct ParamInfo {
    ParamKind kind = ParamKind::argument;
    std::string_view key;
    ValueKind value = ValueKind::none;
    bool optional = false;
    // The record or enumeration name of a JSON argument.
    std::string_view type_name;
    // The registry type of a managed state.
    StateTypeKey state_type = nullptr;

    friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// A command of the table, with its typed body erased.
struct Command {
    std::string_view name;
    CommandMode mode = CommandMode::sync;
    std::vector<ParamInfo> params;
    // Set for synchronous commands: takes the parameters, runs the body and gives the
    // answer, all on the calling thread.
    std::function<Answer(const AppHandle&, const CallArgs&)> run_sync;
    // Set for asynchronous commands: the task that takes the parameters, awaits the body
    // and gives the answer.
    std::function<boost::asio::awaitable<Answer>(AppHandle, CallArgs)> run_async;
    // Set instead of run_async for asynchronous commands whose whole body is one job on the
    // blocking pool (reads that emit nothing): takes the parameters on the calling thread and
    // gives the job, or the refusal. The job writes the answer on the pool thread and the
    // call is answered from there, without a round through the runtime on either side.
    std::function<std::expected<CommandWork, Answer>(const AppHandle&, const CallArgs&)>
        prepare_job;
    // Reads the JSON arguments in list order as a call would (managed states are not
    // taken) and gives the first refusal; runs no body. For checks of the readers alone.
    std::function<std::optional<TextError>(const AppHandle&, const CallArgs&)> read_arguments;
    // False while the body belongs to a subsystem not in this build: such a command reads
    // its parameters and then answers not_implemented.
    bool built = true;
};

// The body of a command whose subsystem is not part of this build: it answers
// not_implemented, after the parameters were taken as for the real body.
struct NotAvailable {};
inline constexpr NotAvailable not_available{};

std::string not_available_message(std::string_view command);

// ---- Parameters ------------------------------------------------------------------------

namespace detail {
// Where parameters are taken from.
struct TakeContext {
    std::string_view command;
    const AppHandle& app;
    const CallArgs& args;
};

std::string state_not_managed_text(std::string_view key, std::string_view command);
}  // namespace detail

// A managed state of type T; the body receives std::shared_ptr<T>.
template <typename T>
struct StateParam {
    using value_type = std::shared_ptr<T>;
    std::string_view key;

    ParamInfo info() const {
        return {ParamKind::state, key, ValueKind::none, false, {}, state_type_key<T>()};
    }
    TextResult<value_type> take(const detail::TakeContext& cx) const {
        if (auto value = cx.app.states().template get<T>())
            return value;
        return text_error(detail::state_not_managed_text(key, cx.command));
    }
};

template <typename T>
StateParam<T> state(std::string_view key) {
    return {key};
}

// A JSON argument; the body receives what the reader gives.
template <json::JsonReader Reader>
struct ArgParam {
    using value_type = json::reader_value_t<Reader>;
    ParamInfo description;
    Reader reader;

    ParamInfo info() const { return description; }
    TextResult<value_type> take(const detail::TakeContext& cx) const {
        return json::command_arg(cx.command, cx.args.view(), description.key, reader);
    }
};

// An optional JSON argument: null and an absent key give none.
template <json::JsonReader Reader>
struct OptionalArgParam {
    using value_type = std::optional<json::reader_value_t<Reader>>;
    ParamInfo description;
    Reader reader;

    ParamInfo info() const { return description; }
    TextResult<value_type> take(const detail::TakeContext& cx) const {
        return json::optional_command_arg(cx.command, cx.args.view(), description.key, reader);
    }
};

namespace arg {

template <json::JsonReader Reader>
ArgParam<Reader> required(std::string_view key, ValueKind kind, Reader reader,
                          std::string_view type_name = {}) {
    return {{ParamKind::argument, key, kind, false, type_name, nullptr}, std::move(reader)};
}
template <json::JsonReader Reader>
OptionalArgParam<Reader> optional(std::string_view key, ValueKind kind, Reader reader,
                                  std::string_view type_name = {}) {
    return {{ParamKind::argument, key, kind, true, type_name, nullptr}, std::move(reader)};
}

inline auto text(std::string_view key) {
    return required(key, ValueKind::text, &json::read_string);
}
inline auto optional_text(std::string_view key) {
    return optional(key, ValueKind::text, &json::read_string);
}
inline auto integer(std::string_view key) {
    return required(key, ValueKind::integer, &json::read_i64);
}
inline auto optional_integer(std::string_view key) {
    return optional(key, ValueKind::integer, &json::read_i64);
}
inline auto u32(std::string_view key) {
    return required(key, ValueKind::u32, &json::read_u32);
}
inline auto u64(std::string_view key) {
    return required(key, ValueKind::u64, &json::read_u64);
}
inline auto boolean(std::string_view key) {
    return required(key, ValueKind::boolean, &json::read_bool);
}
inline auto optional_boolean(std::string_view key) {
    return optional(key, ValueKind::boolean, &json::read_bool);
}
inline auto number(std::string_view key) {
    return required(key, ValueKind::number, &json::read_f64);
}
inline auto text_list(std::string_view key) {
    return required(key, ValueKind::text_list, json::list_of(&json::read_string));
}
inline auto integer_list(std::string_view key) {
    return required(key, ValueKind::integer_list, json::list_of(&json::read_i64));
}
inline auto optional_integer_list(std::string_view key) {
    return optional(key, ValueKind::integer_list, json::list_of(&json::read_i64));
}

// Records and choices are read by their own readers (records/...); a row names the reader
// with the type, so no argument is ever taken as any JSON.
template <json::JsonReader Reader>
auto record(std::string_view key, std::string_view type_name, Reader reader) {
    return required(key, ValueKind::record, std::move(reader), type_name);
}
template <json::JsonReader Reader>
auto optional_record(std::string_view key, std::string_view type_name, Reader reader) {
    return optional(key, ValueKind::record, std::move(reader), type_name);
}
template <json::JsonReader Reader>
auto record_list(std::string_view key, std::string_view type_name, Reader element_reader) {
    return required(key, ValueKind::record_list, json::list_of(std::move(element_reader)),
                    type_name);
}
template <json::JsonReader Reader>
auto enumeration(std::string_view key, std::string_view type_name, Reader reader) {
    return required(key, ValueKind::enumeration, std::move(reader), type_name);
}
template <json::JsonReader Reader>
auto optional_enumeration(std::string_view key, std::string_view type_name, Reader reader) {
    return optional(key, ValueKind::enumeration, std::move(reader), type_name);
}

}  // namespace arg

template <typename... P>
struct Params {
    std::tuple<P...> items;
};

template <typename... P>
Params<P...> params(P... p) {
    return {std::tuple<P...>(std::move(p)...)};
}

// ---- Results ---------------------------------------------------------------------------

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <typename T>
void write_command_result(json::JsonWriter& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.real(value);
    } else if constexpr (std::is_same_v<T, JsonText>) {
        w.raw_value(value.text);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        w.value(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value)
            write_command_result(w, *value);
        else
            w.null();
    } else if constexpr (detail::IsVector<T>::value) {
        w.begin_array();
        for (const auto& element : value)
            write_command_result(w, element);
        w.end_array();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string(value);
    } else {
        write_json(w, value);
    }
}

namespace detail {

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<CommandResult<T>> {
    using type = T;
};
template <typename A>
struct AwaitedResult;
template <typename T>
struct AwaitedResult<boost::asio::awaitable<CommandResult<T>>> {
    using type = CommandResult<T>;
};

Answer answer_from_error(const CommandError& error);
Answer answer_from_exception(const std::exception& e);
Answer answer_from_unknown_exception();

// A reply written already is handed over as it stands, not copied through a writer.
inline Answer answer_from_result(CommandResult<JsonText>&& result) {
    if (!result)
        return answer_from_error(result.error());
    return Answer::resolve(std::move(result->text));
}

template <typename T>
Answer answer_from_result(const CommandResult<T>& result) {
    if (!result)
        return answer_from_error(result.error());
    if constexpr (std::is_void_v<T>) {
        return Answer::resolve("null");
    } else {
        // Writers of our records do not fail; a failure of memory still answers the call.
        try {
            json::JsonWriter w;
            write_command_result(w, *result);
            return Answer::resolve(w.take());
        } catch (const std::exception& e) {
            return answer_from_exception(e);
        }
    }
}

template <typename... P>
using ParamSlots = std::tuple<std::optional<typename P::value_type>...>;

template <typename Param, typename Slot>
bool take_one(const Param& param, const TakeContext& cx, Slot& slot,
              std::optional<TextError>& failure) {
    auto value = param.take(cx);
    if (!value) {
        failure = std::move(value.error());
        return false;
    }
    slot.emplace(std::move(*value));
    return true;
}

// Takes every parameter in order and stops at the first failure, whose text it gives.
template <typename... P, std::size_t... I>
std::optional<TextError> take_all(const std::tuple<P...>& params, const TakeContext& cx,
                                  ParamSlots<P...>& slots, std::index_sequence<I...>) {
    std::optional<TextError> failure;
    static_cast<void>((take_one(std::get<I>(params), cx, std::get<I>(slots), failure) && ...));
    return failure;
}

template <typename Body, typename... V, std::size_t... I>
decltype(auto) call_body(const Body& body, const AppHandle& app,
                         std::tuple<std::optional<V>...>& slots, std::index_sequence<I...>) {
    return std::invoke(body, app, std::move(*std::get<I>(slots))...);
}

template <typename... P>
std::vector<ParamInfo> describe(const std::tuple<P...>& params) {
    return std::apply([](const auto&... p) { return std::vector<ParamInfo>{p.info()...}; }, params);
}

template <typename Param>
bool read_argument(const Param& param, const TakeContext& cx, std::optional<TextError>& failure) {
    if (param.info().kind != ParamKind::argument)
        return true;
    auto value = param.take(cx);
    if (!value) {
        failure = std::move(value.error());
        return false;
    }
    return true;
}

template <typename... P>
std::optional<TextError> read_arguments_of(std::string_view name, const std::tuple<P...>& params,
                                           const AppHandle& app, const CallArgs& args) {
    const TakeContext cx{name, app, args};
    std::optional<TextError> failure;
    std::apply([&](const auto&... p) { static_cast<void>((read_argument(p, cx, failure) && ...)); },
               params);
    return failure;
}

template <typename Body, typename... P>
Answer run_sync_command(std::string_view name, const Body& body, const std::tuple<P...>& params,
                        const AppHandle& app, const CallArgs& args) {
    const TakeContext cx{name, app, args};
    ParamSlots<P...> slots;
    if (auto failure = take_all(params, cx, slots, std::index_sequence_for<P...>{}))
        return reject_with_text(failure->message);
    if constexpr (std::is_same_v<Body, NotAvailable>) {
        return answer_from_error(not_implemented_error(not_available_message(name)));
    } else {
        // No exception leaves a command: it becomes the call's internal failure.
        try {
            return answer_from_result(call_body(body, app, slots, std::index_sequence_for<P...>{}));
        } catch (const std::exception& e) {
            return answer_from_error(internal_error(e.what()));
        } catch (...) {
            return answer_from_unknown_exception();
        }
    }
}

// The task of an asynchronous call. body and params live in the command table, which is
// never destroyed, so the references stay valid for the whole task; an exception is
// turned into the internal failure by whoever spawns the task.
template <typename Body, typename... P>
boost::asio::awaitable<Answer> run_async_command(std::string_view name, const Body& body,
                                                 const std::tuple<P...>& params, AppHandle app,
                                                 CallArgs args) {
    const TakeContext cx{name, app, args};
    ParamSlots<P...> slots;
    if (auto failure = take_all(params, cx, slots, std::index_sequence_for<P...>{}))
        co_return reject_with_text(failure->message);
    if constexpr (std::is_same_v<Body, NotAvailable>) {
        co_return answer_from_error(not_implemented_error(not_available_message(name)));
    } else {
        auto task = call_body(body, app, slots, std::index_sequence_for<P...>{});
        auto result = co_await std::move(task);
        co_return answer_from_result(std::move(result));
    }
}

// Takes the parameters on the calling thread and has the body make its job; the job's
// value is written on the thread that runs it.
template <typename Body, typename... P>
std::expected<CommandWork, Answer> prepare_pool_job(std::string_view name, const Body& body,
                                                    const std::tuple<P...>& params,
                                                    const AppHandle& app, const CallArgs& args) {
    const TakeContext cx{name, app, args};
    ParamSlots<P...> slots;
    if (auto failure = take_all(params, cx, slots, std::index_sequence_for<P...>{}))
        return std::unexpected(reject_with_text(failure->message));
    try {
        auto job = call_body(body, app, slots, std::index_sequence_for<P...>{});
        return CommandWork([job = std::move(job)]() mutable -> Answer {
            // A job that threw answers as the frame's join failure does: {internal, text}.
            try {
                return answer_from_result(job());
            } catch (...) {
                return answer_from_error(internal_error(task_error_from_current_exception().message));
            }
        });
    } catch (const std::exception& e) {
        return std::unexpected(answer_from_error(internal_error(e.what())));
    }
}

template <typename Body, typename... V>
concept PoolBody = requires(const Body& body, const AppHandle& app, V&&... values) {
    typename ResultValue<std::remove_cvref_t<std::invoke_result_t<
        std::invoke_result_t<const Body&, const AppHandle&, V&&...>&>>>::type;
};

template <typename Body, typename... V>
concept SyncBody = std::is_same_v<Body, NotAvailable> ||
    requires(const Body& body, const AppHandle& app, V&&... values) {
    typename ResultValue<
        std::remove_cvref_t<std::invoke_result_t<const Body&, const AppHandle&, V&&...>>>::type;
};

template <typename Body, typename... V>
concept AsyncBody = std::is_same_v<Body, NotAvailable> ||
    requires(const Body& body, const AppHandle& app, V&&... values) {
    typename AwaitedResult<
        std::remove_cvref_t<std::invoke_result_t<const Body&, const AppHandle&, V&&...>>>::type;
};

}  // namespace detail

// Runs a command of the table (or any command that outlives its tasks) for a call: a
// synchronous one answers before this returns, an asynchronous one is started on the
// call's runtime and answers from there.
void run_command(const Command& command, Call&& call);

namespace detail {
// What every kind of row has: the name, the mode, the parameter list and its check.
template <typename... P>
Command command_row(std::string_view name, CommandMode mode, bool built,
                    const std::tuple<P...>& items) {
    Command command;
    command.name = name;
    command.mode = mode;
    command.built = built;
    command.params = describe(items);
    command.read_arguments = [name, items](const AppHandle& app, const CallArgs& args) {
        return read_arguments_of(name, items, app, args);
    };
    return command;
}
}  // namespace detail

// A command that runs and answers on the calling thread. Its body returns
// CommandResult<T>.
template <typename Body, typename... P>
requires detail::SyncBody<Body, typename P::value_type...> Command
sync_command(std::string_view name, Params<P...> params, Body body) {
    Command command = detail::command_row(name, CommandMode::sync,
                                          !std::is_same_v<Body, NotAvailable>, params.items);
    command.run_sync = [name, body = std::move(body), items = std::move(params.items)](
                           const AppHandle& app, const CallArgs& args) {
        return detail::run_sync_command(name, body, items, app, args);
    };
    return command;
}

// A command that runs as its own task on the async runtime. Its body returns
// boost::asio::awaitable<CommandResult<T>>.
template <typename Body, typename... P>
requires detail::AsyncBody<Body, typename P::value_type...> Command
async_command(std::string_view name, Params<P...> params, Body body) {
    Command command = detail::command_row(name, CommandMode::async,
                                          !std::is_same_v<Body, NotAvailable>, params.items);
    command.run_async = [name, body = std::move(body), items = std::move(params.items)](
                            AppHandle app, CallArgs args) {
        return detail::run_async_command(name, body, items, std::move(app), std::move(args));
    };
    return command;
}

// An asynchronous command whose body only makes one job for the blocking pool: the body
// receives the values on the calling thread and returns a callable giving CommandResult<T>
// (commands/frame.hpp's library_job), which runs on a pool thread and answers from there.
// For reads that emit no events; anything that must do more after the job is an
// async_command.
template <typename Body, typename... P>
requires detail::PoolBody<Body, typename P::value_type...> Command
pool_command(std::string_view name, Params<P...> params, Body body) {
    Command command = detail::command_row(name, CommandMode::async, true, params.items);
    command.prepare_job = [name, body = std::move(body), items = std::move(params.items)](
                              const AppHandle& app, const CallArgs& args) {
        return detail::prepare_pool_job(name, body, items, app, args);
    };
    return command;
}

}  // namespace nt::shell
