#include "records/bucket_entry.hpp"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "records/base64.hpp"

namespace nt::records {

namespace {

using json::defaulted_field;
using json::field;
using Json = nlohmann::json;

json::ReadResult<ArchivePublicKey> read_public_key(const Json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    auto key = decode_archive_public_key(value.get_ref<const std::string&>());
    if (!key)
        return std::unexpected(json::ReadError{std::move(key.error().message)});
    return std::move(*key);
}

const json::ChoiceReader<BucketProblem>& bucket_problem_reader() {
    static const json::ChoiceReader<BucketProblem> reader{
        "BucketProblem",
        {
            {"wrong_keys", BucketProblem::wrong_keys},
            {"no_bucket", BucketProblem::no_bucket},
            {"offline", BucketProblem::offline},
            {"refused", BucketProblem::refused},
            {"keyring", BucketProblem::keyring},
        }};
    return reader;
}

const json::RecordReader<BucketEntry>& bucket_entry_reader() {
    static const json::RecordReader<BucketEntry> reader{
        "BucketEntry",
        {
            field("id", &BucketEntry::id),
            field("kind", &BucketEntry::kind, &read_BucketKind),
            field("bucket", &BucketEntry::bucket, &read_BucketSettings),
            field("computer", &BucketEntry::computer),
            // Defaulted rather than optional: an array may end after any of these.
            defaulted_field("public_key", &BucketEntry::public_key,
                            json::optional_of(&read_public_key)),
            defaulted_field("last_copy", &BucketEntry::last_copy, &content_to_option_datetime),
            defaulted_field("size", &BucketEntry::size),
            defaulted_field("failed", &BucketEntry::failed),
            defaulted_field("problem", &BucketEntry::problem,
                            json::optional_of(std::cref(bucket_problem_reader()))),
            defaulted_field("written", &BucketEntry::written),
            defaulted_field("fingerprint", &BucketEntry::fingerprint),
            defaulted_field("checked", &BucketEntry::checked, &content_to_option_datetime),
        }};
    return reader;
}

}  // namespace

std::string_view bucket_problem_name(BucketProblem problem) {
    return bucket_problem_reader().name_of(problem);
}

json::ReadResult<BucketProblem> read_BucketProblem(const Json& value) {
    return bucket_problem_reader()(value);
}

std::string archive_key_id(const std::array<std::uint8_t, 32>& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(16);
    for (int i = 0; i < 8; ++i) {
        id.push_back(hex[digest[i] >> 4]);
        id.push_back(hex[digest[i] & 0xf]);
    }
    return id;
}

std::string encode_archive_public_key(const std::array<std::uint8_t, 32>& bytes) {
    return encode_base64(bytes);
}

TextResult<ArchivePublicKey> decode_archive_public_key(std::string_view text) {
    const auto bytes = decode_base64(trim_white_space(text));
    if (!bytes)
        return text_error("public key is not base64");
    if (bytes->size() != 32)
        return text_error("public key is not 32 bytes");
    ArchivePublicKey key;
    for (std::size_t i = 0; i < 32; ++i)
        key.bytes[i] = static_cast<std::uint8_t>((*bytes)[i]);
    key.id = archive_key_id(key.bytes);
    return key;
}

json::ReadResult<BucketEntry> read_BucketEntry(const Json& value) {
    return bucket_entry_reader()(value);
}

Json BucketEntry_to_value(const BucketEntry& e) {
    auto time_or_null = [](const std::optional<UtcTime>& t) {
        return t ? Json(format_datetime_utc(*t)) : Json(nullptr);
    };
    Json v = Json::object();
    v["id"] = e.id;
    v["kind"] = BucketKind_to_value(e.kind);
    v["bucket"] = BucketSettings_to_value(e.bucket);
    v["computer"] = e.computer;
    v["public_key"] =
        e.public_key ? Json(encode_archive_public_key(e.public_key->bytes)) : Json(nullptr);
    v["last_copy"] = time_or_null(e.last_copy);
    v["size"] = e.size ? Json(*e.size) : Json(nullptr);
    v["failed"] = e.failed;
    v["problem"] = e.problem ? Json(std::string(bucket_problem_name(*e.problem))) : Json(nullptr);
    v["written"] = e.written;
    v["fingerprint"] = e.fingerprint ? Json(*e.fingerprint) : Json(nullptr);
    v["checked"] = time_or_null(e.checked);
    return v;
}

}  // namespace nt::records
