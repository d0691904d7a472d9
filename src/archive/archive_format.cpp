#include "archive/archive_format.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/overloaded.hpp"
#include "core/utf8.hpp"
#include "records/hex_text.hpp"

namespace nt::archive {

namespace {

constexpr std::array<std::string_view, 8> k_stored_extensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".zip", ".gz"};

// Sync's files belong to this computer (its identity, its key, its log), set-aside copies
// included, and so does the shelf of its per-user key. The account's token key stays home too:
// a key must not travel next to the tokens it seals.
constexpr std::array<std::string_view, 16> k_left_out_tops = {
    "thumbs",          "backups",          "sync.log",          "sync.json",
    "account.json",    "sync-key.json",    "archive-staging",   "sync-device.json",
    "sync-devices.json", "sync-notices.json", "backup-bucket-keys.json", "sync.log.1",
    "sync-key.json.damaged", "sync-device.json.damaged", "sync-secrets.json",
    "account-secrets.json"};

constexpr std::array<std::string_view, 4> k_left_out_endings = {"-wal", "-shm", ".part", ".tmp"};

// Characters a name could hide behind: controls, and the invisible format characters that
// reorder or join what is shown.
bool shown_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string quoted_literal(std::string_view name) {
    std::string out = "\"";
    for (std::size_t at = 0; at < name.size();) {
        const auto d = utf8::decode_next(name, at);
        at += d.length;
        switch (d.scalar) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (!d.valid || shown_escaped(d.scalar)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(d.scalar));
            out += buffer;
        } else {
            utf8::append_scalar(out, d.scalar);
        }
    }
    out += '"';
    return out;
}

std::string fmt_archive_error(const ArchiveError& error) {
    return std::visit(
        Overloaded{
            [](const NoSnapshot& e) { return "no snapshot of " + e.name + ": " + e.reason; },
            [](const FileFailed& e) { return e.path + ": " + e.message; },
            [](const ZipFailed& e) { return "zip: " + e.message; },
            [](const ChangedDuringBuild& e) { return e.name + " changed while the archive was made"; },
            [](const BadManifest& e) { return "manifest: " + e.reason; },
            [](const UnsafePath& e) { return "unsafe path in the archive: " + quoted_literal(e.name); },
            [](const ManifestMismatch& e) {
                return "the archive does not match its manifest: " + e.reason;
            },
        },
        error);
}

ArchiveError archive_file_error(const std::filesystem::path& path, std::error_code error) {
    return FileFailed{utf8::to_valid(path.native()), error.message()};
}

ArchiveError archive_zip_error(std::string message) {
    return ZipFailed{std::move(message)};
}

bool is_stored_entry(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto extension : k_stored_extensions)
        if (std::string_view(lower).ends_with(extension))
            return true;
    return false;
}

bool is_left_out_of_archive(std::string_view name) {
    const std::string_view first = name.substr(0, name.find('/'));
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    for (const auto top : k_left_out_tops)
        if (first == top)
            return true;
    for (const auto ending : k_left_out_endings)
        if (last.ends_with(ending))
            return true;
    if (first == "offline") {
        for (std::size_t at = 0; at <= name.size();) {
            const auto end = std::min(name.find('/', at), name.size());
            const auto component = name.substr(at, end - at);
            if (component.starts_with(".partial-") || component.starts_with(".old-"))
                return true;
            at = end + 1;
        }
    }
    return false;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Fetched once: OpenSSL 3 looks an algorithm up by name on every plain use otherwise.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (context_ == nullptr || md == nullptr || EVP_DigestInit_ex2(context_, md, nullptr) != 1)
        std::abort();  // no memory, or an OpenSSL without SHA-256: nothing can go on
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty())
        EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &size);
    return records::bytes_to_hex_text(digest);
}

HashingReader::HashingReader(int fd) : fd_(fd) {}

Result<std::size_t, std::error_code> HashingReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        state_.update(buffer.first(static_cast<std::size_t>(n)));
        count_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

std::string HashingReader::finish() {
    return state_.finish();
}

}  // namespace nt::archive
