#pragma once

// The argument `bucket` of list_archives and restore_archive: a bucket place already saved,
// {"saved": "<place id>"}, or bucket settings given in full with their secret,
// {"given": {...settings...}, "secret": "..."}. The two forms are told apart by their keys,
// tried in that order; other keys are ignored.
//
// The settings record belongs with the bucket client, so the reader is handed the settings
// type and its reader.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace nt::records {

// The only refusal: which form failed, and why, is not kept.
inline constexpr std::string_view k_bucket_ref_mismatch =
    "data did not match any variant of untagged enum BucketRef";

template <typename Settings>
struct BucketRef {
    struct Saved {
        std::string saved;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Given {
        Settings given;
        std::string secret;
        friend bool operator==(const Given&, const Given&) = default;
    };

    std::variant<Saved, Given> ref;

    friend bool operator==(const BucketRef&, const BucketRef&) = default;
};

namespace detail {
bool is_json_object(const nlohmann::json& value);
}  // namespace detail

template <typename Settings, json::JsonReader SettingsReader>
json::ReadResult<BucketRef<Settings>> deserialize_BucketRef_from_value(
    const nlohmann::json& value, const SettingsReader& settings_reader) {
    using Ref = BucketRef<Settings>;
    // Neither form is read from an array, though records in general are.
    if (detail::is_json_object(value)) {
        static const json::RecordReader<typename Ref::Saved> saved_reader{
            "Saved", {json::field("saved", &Ref::Saved::saved)}};
        if (auto saved = saved_reader(value))
            return Ref{std::move(*saved)};
        const json::RecordReader<typename Ref::Given> given_reader{
            "Given",
            {
                json::field("given", &Ref::Given::given, settings_reader),
                json::field("secret", &Ref::Given::secret),
            }};
        if (auto given = given_reader(value))
            return Ref{std::move(*given)};
    }
    return std::unexpected(json::ReadError{std::string(k_bucket_ref_mismatch)});
}

// The argument `bucket` of the named command.
template <typename Settings, json::JsonReader SettingsReader>
TextResult<BucketRef<Settings>> deserialize_bucket_arg(std::string_view command,
                                                       const json::CommandArgs& args,
                                                       const SettingsReader& settings_reader) {
    return json::command_arg(command, args, "bucket", [&](const nlohmann::json& v) {
        return deserialize_BucketRef_from_value<Settings>(v, settings_reader);
    });
}

}  // namespace nt::records
