#include "records/backup_records.hpp"

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace nt::records {

namespace {

int lower_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

Sha256Text::Sha256Text(std::string_view text) {
    if (text.size() == 2 * bytes_.size()) {
        digest_ = true;
        for (std::size_t i = 0; i < bytes_.size() && digest_; ++i) {
            const int high = lower_hex_value(text[2 * i]);
            const int low = lower_hex_value(text[2 * i + 1]);
            if (high < 0 || low < 0)
                digest_ = false;
            else
                bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (digest_)
            return;
        bytes_ = {};
    }
    if (!text.empty())
        other_ = std::make_unique<std::string>(text);
}

Sha256Text::Sha256Text(const Sha256Text& other)
    : bytes_(other.bytes_),
      other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr),
      digest_(other.digest_) {}

Sha256Text& Sha256Text::operator=(const Sha256Text& other) {
    if (this != &other)
        *this = Sha256Text(other);
    return *this;
}

std::string Sha256Text::text() const {
    if (other_)
        return *other_;
    if (!digest_)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes_.size());
    for (const auto b : bytes_) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

bool operator==(const Sha256Text& a, const Sha256Text& b) {
    if (a.digest_ != b.digest_)
        return false;
    if (a.digest_)
        return a.bytes_ == b.bytes_;
    return (a.other_ ? std::string_view(*a.other_) : std::string_view()) ==
           (b.other_ ? std::string_view(*b.other_) : std::string_view());
}

namespace {

// The digest read as plain text; only its holding differs.
struct Sha256TextReader {
    json::ReadResult<Sha256Text> operator()(const nlohmann::json& v) const {
        auto text = NT_TRY(json::read_string(v));
        return Sha256Text(text);
    }
    bool fast(const json::detail::FastValue& v, Sha256Text& out) const {
        std::string text;
        if (!json::detail::fast_read_string(v, text))
            return false;
        out = Sha256Text(text);
        return true;
    }
};

using json::defaulted_field;
using json::field;

const json::RecordReader<Computer>& computer_reader() {
    static const json::RecordReader<Computer> reader{"Computer",
                                                     {
                                                         field("id", &Computer::id),
                                                         field("name", &Computer::name),
                                                     }};
    return reader;
}

const json::RecordReader<ManifestFile>& manifest_file_reader() {
    static const json::RecordReader<ManifestFile> reader{"ManifestFile",
                                                         {
                                                             field("path", &ManifestFile::path),
                                                             field("size", &ManifestFile::size),
                                                             field("sha256", &ManifestFile::sha256, Sha256TextReader{}),
                                                         }};
    return reader;
}

const json::RecordReader<Manifest>& manifest_reader() {
    static const json::RecordReader<Manifest> reader{
        "Manifest",
        {
            field("schema", &Manifest::schema),
            field("app_version", &Manifest::app_version),
            field("computer", &Manifest::computer, std::cref(computer_reader())),
            field("created_at", &Manifest::created_at, &read_datetime),
            field("files", &Manifest::files, json::list_of(std::cref(manifest_file_reader()))),
        }};
    return reader;
}

const json::RecordReader<DonePart>& done_part_reader() {
    static const json::RecordReader<DonePart> reader{
        "DonePart",
        {
            field("number", &DonePart::number, &read_u16),
            field("etag", &DonePart::etag),
        }};
    return reader;
}

const json::RecordReader<UploadState>& upload_state_reader() {
    static const json::RecordReader<UploadState> reader{
        "UploadState",
        {
            field("version", &UploadState::version),
            field("endpoint", &UploadState::endpoint),
            field("bucket", &UploadState::bucket),
            field("key", &UploadState::key),
            field("size", &UploadState::size),
            field("modified_ns", &UploadState::modified_ns),
            field("part_size", &UploadState::part_size),
            field("upload_id", &UploadState::upload_id),
            field("parts", &UploadState::parts, json::list_of(std::cref(done_part_reader()))),
        }};
    return reader;
}

const json::RecordReader<Kdf>& kdf_reader() {
    static const json::RecordReader<Kdf> reader{"Kdf",
                                                {
                                                    field("name", &Kdf::name),
                                                    field("version", &Kdf::version),
                                                    field("memory_kib", &Kdf::memory_kib),
                                                    field("iterations", &Kdf::iterations),
                                                    field("parallelism", &Kdf::parallelism),
                                                    field("salt", &Kdf::salt),
                                                }};
    return reader;
}

const json::RecordReader<WrappedKey>& wrapped_key_reader() {
    static const json::RecordReader<WrappedKey> reader{
        "WrappedKey",
        {
            field("format", &WrappedKey::format),
            field("id", &WrappedKey::id),
            field("public", &WrappedKey::public_key),
            field("kdf", &WrappedKey::kdf, std::cref(kdf_reader())),
            field("nonce", &WrappedKey::nonce),
            field("private", &WrappedKey::private_key),
        }};
    return reader;
}

}  // namespace

std::string_view backup_kind_name(BackupKind kind) {
    switch (kind) {
        case BackupKind::automatic:
            return "automatic";
        case BackupKind::before_update:
            return "before_update";
        case BackupKind::before_restore:
            return "before_restore";
        case BackupKind::other:
            break;
    }
    return "other";
}

void serialize_BackupCopy(json::JsonWriter& w, const BackupCopy& copy) {
    w.begin_object();
    w.key("file_name").string(copy.file_name);
    w.key("kind").string(backup_kind_name(copy.kind));
    w.key("created_at").string(copy.created_at);
    w.key("bytes").unsigned_integer(copy.bytes);
    w.key("bookmarks");
    if (copy.bookmarks)
        w.unsigned_integer(*copy.bookmarks);
    else
        w.null();
    w.end_object();
}

std::string respond_backup_copies(std::span<const BackupCopy> copies) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& c : copies)
        serialize_BackupCopy(w, c);
    w.end_array();
    return w.take();
}

std::string serialize_Manifest(const Manifest& m) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("schema").unsigned_integer(m.schema);
    w.key("app_version").string(m.app_version);
    w.key("computer").begin_object();
    w.key("id").string(m.computer.id);
    w.key("name").string(m.computer.name);
    w.end_object();
    w.key("created_at").string(format_datetime_utc(m.created_at));
    w.key("files").begin_array();
    for (const auto& f : m.files) {
        w.begin_object();
        w.key("path").string(f.path);
        w.key("size").unsigned_integer(f.size);
        w.key("sha256").string(f.sha256.text());
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

json::ReadResult<Manifest> parse_json_Manifest(std::string_view text) {
    return read_file_text(text, manifest_reader());
}

std::string serialize_UploadState(const UploadState& s) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("version").unsigned_integer(s.version);
    w.key("endpoint").string(s.endpoint);
    w.key("bucket").string(s.bucket);
    w.key("key").string(s.key);
    w.key("size").unsigned_integer(s.size);
    w.key("modified_ns").unsigned_integer(s.modified_ns);
    w.key("part_size").unsigned_integer(s.part_size);
    w.key("upload_id").string(s.upload_id);
    w.key("parts").begin_array();
    for (const auto& p : s.parts) {
        w.begin_object();
        w.key("number").unsigned_integer(p.number);
        w.key("etag").string(p.etag);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

json::ReadResult<UploadState> parse_json_UploadState(std::string_view text) {
    return read_file_text(text, upload_state_reader());
}

std::string serialize_WrappedKey(const WrappedKey& k) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("format").string(k.format);
    w.key("id").string(k.id);
    w.key("public").string(k.public_key);
    w.key("kdf").begin_object();
    w.key("name").string(k.kdf.name);
    w.key("version").unsigned_integer(k.kdf.version);
    w.key("memory_kib").unsigned_integer(k.kdf.memory_kib);
    w.key("iterations").unsigned_integer(k.kdf.iterations);
    w.key("parallelism").unsigned_integer(k.kdf.parallelism);
    w.key("salt").string(k.kdf.salt);
    w.end_object();
    w.key("nonce").string(k.nonce);
    w.key("private").string(k.private_key);
    w.end_object();
    return w.take();
}

json::ReadResult<WrappedKey> parse_json_WrappedKey(std::string_view text) {
    return read_file_text(text, wrapped_key_reader());
}

}  // namespace nt::records
