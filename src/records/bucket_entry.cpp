#include "records/bucket_entry.hpp"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"

namespace nt::records {

namespace {

using json::defaulted_field;
using json::field;
using Json = nlohmann::json;

constexpr std::string_view k_base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const auto at = k_base64_alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Strict standard base64: padded to a multiple of four, no white space, and no stray bits
// in the last group, so that every key has exactly one text.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;
            v[j] = base64_value(c);
            if (v[j] < 0)
                return std::nullopt;
        }
        const std::uint32_t group =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        if ((padding == 1 && (group & 0xff)) || (padding == 2 && (group & 0xffff)))
            return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1)
            out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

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
    std::string out;
    out.reserve(44);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1)
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2)
            group |= bytes[i + 2];
        out.push_back(k_base64_alphabet[(group >> 18) & 63]);
        out.push_back(k_base64_alphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? k_base64_alphabet[(group >> 6) & 63] : '=');
        out.push_back(n > 2 ? k_base64_alphabet[group & 63] : '=');
    }
    return out;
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
