/*
 * Seals a file to an X25519 public key and opens it with the private one. Each archive gets a
 * random file key, wrapped in the header under a secret shared between a one-time key and the
 * recipient's; the payload key is derived from the file key and the whole header. The payload then
 * runs through ChunkStream as numbered chunks, each with its own tag, into a PartFile that takes
 * the destination's name only after the last chunk is on disk. Sealing and opening must build
 * header, keys and nonces identically, so they share the helpers for these.
 */
#include "archive/sealing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/fd.hpp"
#include "archive/secret.hpp"
#include "core/overloaded.hpp"
#include "core/uid.hpp"
#include "records/hex_text.hpp"

namespace nt::archive {

namespace {

// Fixed once: changing either makes every archive sealed so far unreadable.
constexpr std::string_view k_file_key_label = "noraltac archive file key v1";
constexpr std::string_view k_payload_label = "noraltac archive payload v1";
// Catches an edit that changes a label's length; one that keeps the length passes unnoticed.
static_assert(k_file_key_label.size() == 28 && k_payload_label.size() == 27);

// Header layout by offset: magic 0, version 4, key id 5, ephemeral key 13, wrapped file key 45 (32
// bytes and a 16-byte tag), nonce prefix 93 to 111. Each offset is the sum of the sizes before it,
// so they change together.
constexpr std::string_view k_magic = "NTA1";
constexpr std::uint8_t k_version = 1;
constexpr std::size_t k_bound_size = 45;  // magic, version, key id, ephemeral key
constexpr std::size_t k_key_id_at = 5;
constexpr std::size_t k_ephemeral_at = 13;
constexpr std::size_t k_wrapped_at = 45;
constexpr std::size_t k_prefix_at = 93;
constexpr std::size_t k_prefix_size = 19;
constexpr std::size_t k_chunk_size = k_sealed_piece_size + k_sealed_tag_size;
// The chunk number has four bytes in the nonce. Going past this value would wrap to 0 and use a
// nonce twice under one key.
constexpr std::uint64_t k_last_chunk_number = 0xFFFFFFFFu;

using Header = std::array<std::uint8_t, k_sealed_header_size>;
using Key = std::array<std::uint8_t, 32>;

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Takes the code by value, so errno is read at the call, before building the message can change
// it.
Io io_error(int code) {
    return Io{std::system_category().message(code)};
}

SealResult<Fd> open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error(errno));
    return Fd(fd);
}

// Reads until `buffer` is full or the file ends; interrupted reads are retried.
SealResult<std::size_t> read_full(const Fd& file, std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error(errno));
        }
        // Zero is the end of the file, not an error; callers recognise the end by a count smaller
        // than the buffer.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

SealResult<void> write_all(const Fd& file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_error(errno));
        }
        // A write may take only part: if 100 of 112 bytes went out, the next round sends the
        // remaining 12.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The output of one routine: a hidden file beside the destination, renamed onto it at the
// end, removed on every other path.
class PartFile {
  public:
    static SealResult<PartFile> create(const std::filesystem::path& destination) {
        PartFile part;
        part.destination_ = destination;
        // The same folder keeps the rename within one file system, where it replaces the
        // destination in one step. The random part of the name keeps two runs for one destination
        // apart.
        part.path_ = destination.parent_path() /
                     ("." + destination.filename().string() + "." + new_uuid_v4_text() + ".tmp");
        // Mode 0600 because the file holds the decrypted contents when an archive is opened.
        const int fd = ::open(part.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(io_error(errno));
        // Fd cannot be move-assigned, so the descriptor is held through a pointer; a null pointer
        // also marks it as closed.
        part.file_ = std::make_unique<Fd>(fd);
        return part;
    }
    PartFile(PartFile&&) = default;
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        if (file_)
            file_.reset();
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    const Fd& file() const { return *file_; }

    // The order matters: the data is flushed and the close checked before the rename, so the
    // destination never names a file whose write has failed. On any error the destructor still
    // removes the hidden file. file() must not be called after success, since the descriptor is
    // gone.
    SealResult<void> finish() {
        if (::fsync(file_->get()) != 0)
            return std::unexpected(io_error(errno));
        if (file_->close() != 0)
            return std::unexpected(io_error(errno));
        file_.reset();
        if (::rename(path_.c_str(), destination_.c_str()) != 0)
            return std::unexpected(io_error(errno));
        // An empty path tells the destructor that there is nothing left to remove.
        path_.clear();
        return {};
    }

  private:
    PartFile() = default;
    std::filesystem::path destination_;
    std::filesystem::path path_;
    std::unique_ptr<Fd> file_;
};

// Streams a file through the cipher in fixed pieces: one thread reads ahead and another
// writes behind while the caller's thread seals or opens, so that the file system and the
// cipher overlap. The threads hand over batches of pieces, one read and one write each, so
// that a piece costs no system call and no thread switch of its own. Pieces come out in
// order; memory stays at a few batches whatever the size.
class ChunkStream {
  public:
    // One piece of a batch: its input, and room for its output.
    struct Piece {
        const std::uint8_t* in = nullptr;
        std::size_t in_length = 0;
        std::uint8_t* out = nullptr;
    };

    // Both descriptors are kept by reference and must outlive the stream. `piece` is the input
    // size of one piece and `out_piece` the room for its output; they differ by the tag, in
    // opposite directions for sealing and opening. The buffers are sized before the threads start,
    // because the reader uses them at once.
    ChunkStream(const Fd& input, const Fd& output, std::size_t piece, std::size_t out_piece)
        : input_(input), output_(output), piece_(piece), out_piece_(out_piece) {
        for (auto& entry : slots_) {
            entry.in.resize(piece * k_batch);
            entry.out.resize(out_piece * k_batch);
        }
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;
    ~ChunkStream() {
        {
            // Reached on success and on every early return of the callers. The flag is set under
            // the lock so that a thread about to wait cannot miss it; a read or write already
            // under way finishes first.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        reader_.join();
        writer_.join();
        // Only after both joins, since the threads work in these buffers. They held plaintext on
        // one side, hence the wipe.
        for (auto& entry : slots_) {
            sodium_memzero(entry.in.data(), entry.in.size());
            sodium_memzero(entry.out.data(), entry.out.size());
        }
    }

    // Piece number `n` once it is read: a full piece, a shorter last one, or an empty one at
    // the end of the file. Pieces are asked for in order, each at most once ahead.
    SealResult<Piece> piece(std::uint64_t n) {
        // Piece 37 lies in batch 37 / 16 = 2, slot 2 % 4 = 2, at position 37 % 16 = 5 within the
        // batch.
        const std::uint64_t batch = n / k_batch;
        Entry& entry = slots_[batch % k_slots];
        // Skips the lock when the batch is already there. The reader stores the number and length
        // before the state, and only the caller's own processed() ends the read state, so once
        // `read` is seen the other fields stay put. `number` tells this batch from others that use
        // the same slot.
        if (!(entry.state == State::read && entry.number == batch)) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return (entry.state == State::read && entry.number == batch) || failed_;
            });
            // A batch that did arrive is still handed out after a failure elsewhere; the error is
            // returned only when the wanted batch is missing.
            if (!(entry.state == State::read && entry.number == batch))
                return std::unexpected(*failure_);
        }
        const std::size_t at = static_cast<std::size_t>(n % k_batch) * piece_;
        Piece out;
        // Clamped so that a piece past the end gets a valid pointer and length 0. With 100000
        // bytes read and pieces of 65536, piece 0 is full, piece 1 has 34464 bytes and piece 2 is
        // empty.
        out.in = entry.in.data() + std::min(at, entry.in_length);
        out.in_length = at < entry.in_length ? std::min(piece_, entry.in_length - at) : 0;
        out.out = entry.out.data() + static_cast<std::size_t>(n % k_batch) * out_piece_;
        return out;
    }

    // Piece `n`'s output of `length` bytes is ready for the file. Every piece but the last
    // fills its room, so a batch's output is one run of bytes.
    void processed(std::uint64_t n, std::size_t length, bool last) {
        // No lock is needed yet: until the state changes, the batch belongs to the calling thread.
        // Once it changes, pointers from piece() into this batch must not be used any more.
        Entry& entry = slots_[(n / k_batch) % k_slots];
        entry.out_length += length;
        // Hands the batch over when its 16th piece is done, or earlier at the last piece of the
        // file.
        if (!last && n % k_batch != k_batch - 1)
            return;
        {
            std::lock_guard lock(mutex_);
            entry.state = State::processed;
        }
        changed_.notify_all();
    }

    // Waits until the first `count` pieces are in the file.
    SealResult<void> finish(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        // Pieces are rounded up to batches: 16 pieces make 1 batch, 17 make 2. An empty batch read
        // merely to find the end of the file is not counted, so the writer does not wait for it.
        total_ = count == 0 ? 0 : (count - 1) / k_batch + 1;
        changed_.notify_all();
        changed_.wait(lock, [&] { return written_ == total_ || failed_; });
        if (written_ == total_)
            return {};
        // The error is copied under the lock, which is still held here.
        return std::unexpected(*failure_);
    }

  private:
    // At least two are needed: at the end of a batch the caller still holds it while asking for
    // the first piece of the next, and with one slot that would wait forever. The others let the
    // reader and the writer work meanwhile.
    static constexpr std::size_t k_slots = 4;
    // 16 pieces of 64 KiB: 1 MiB a read and a write.
    static constexpr std::size_t k_batch = 16;
    // Each slot goes round in this order: the reader turns free into read, the caller read into
    // processed, the writer processed into free.
    enum class State { free, read, processed };
    // A batch's state changes under the lock; its buffers belong to one thread at a time
    // (the reader while free, the caller while read, the writer while processed).
    struct Entry {
        std::vector<std::uint8_t> in;
        std::size_t in_length = 0;
        std::vector<std::uint8_t> out;
        std::size_t out_length = 0;
        // Atomic because piece() looks at it without the lock; every change still happens under
        // the lock, so that no waiter misses it.
        std::atomic<State> state{State::free};
        std::uint64_t number = 0;
    };

    // Keeps the first error only, since later ones are often its consequence. Waking the waiters
    // is left to the caller.
    void fail(SealError error) {
        std::lock_guard lock(mutex_);
        if (!failed_) {
            failed_ = true;
            failure_ = std::move(error);
        }
    }

    void read_loop() {
        for (std::uint64_t n = 0;; ++n) {
            Entry& entry = slots_[n % k_slots];
            {
                std::unique_lock lock(mutex_);
                // Batches take the slots in turn, so a slot that is not free yet means the reader
                // is four batches ahead of the writer and has to wait.
                changed_.wait(lock, [&] { return entry.state == State::free || stopping_ || failed_; });
                if (stopping_ || failed_)
                    return;
            }
            // Runs outside the lock, so that the other threads go on during the read; the slot is
            // free and therefore the reader's alone.
            auto got = read_full(input_, entry.in);
            if (!got) {
                fail(std::move(got.error()));
                changed_.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex_);
                entry.in_length = *got;
                // Reset here because processed() adds to it piece by piece, and the slot still
                // carries the length of its previous batch.
                entry.out_length = 0;
                entry.number = n;
                entry.state = State::read;
            }
            changed_.notify_all();
            // A short batch is the end of the file. A file that ends exactly on a batch border
            // gives one more batch of length 0, which lets piece() report the end.
            if (*got < entry.in.size())
                return;
        }
    }

    void write_loop() {
        for (std::uint64_t n = 0;; ++n) {
            Entry& entry = slots_[n % k_slots];
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    // `total_` stays at the largest value until finish() sets it, so before that
                    // the second condition does not hold and the writer waits for work.
                    return (entry.state == State::processed && entry.number == n) || n == total_ ||
                           stopping_ || failed_;
                });
                // After a failure or a stop even a processed batch is dropped, as the output will
                // be discarded anyway.
                if (n == total_ || stopping_ || failed_)
                    return;
            }
            auto wrote = write_all(output_, std::span(entry.out).first(entry.out_length));
            {
                std::lock_guard lock(mutex_);
                if (!wrote) {
                    // Does the work of fail() in place, because the mutex is already held and
                    // cannot be locked twice.
                    if (!failed_) {
                        failed_ = true;
                        failure_ = std::move(wrote.error());
                    }
                } else {
                    entry.state = State::free;
                    // Counts batches, not pieces, to match `total_`.
                    written_ = n + 1;
                }
            }
            // Wakes the reader, which may be waiting for this slot, and finish(), which waits for
            // the count or a failure.
            changed_.notify_all();
            if (!wrote)
                return;
        }
    }

    const Fd& input_;
    const Fd& output_;
    const std::size_t piece_;
    const std::size_t out_piece_;
    std::array<Entry, k_slots> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool failed_ = false;
    std::optional<SealError> failure_;
    std::uint64_t total_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t written_ = 0;
    std::thread reader_;
    std::thread writer_;
};

// Nonce: 19 random bytes from the header, the chunk number with its high byte first, then the
// last-chunk flag. Chunk 258 gives 0, 0, 1, 2 for the number. A chunk moved to another place, or
// an archive cut at a chunk border, is then opened with a different nonce and fails its tag.
void chunk_nonce(std::span<std::uint8_t, 24> nonce, const Header& header, std::uint64_t number,
                 bool last) {
    std::memcpy(nonce.data(), header.data() + k_prefix_at, k_prefix_size);
    nonce[19] = static_cast<std::uint8_t>(number >> 24);
    nonce[20] = static_cast<std::uint8_t>(number >> 16);
    nonce[21] = static_cast<std::uint8_t>(number >> 8);
    nonce[22] = static_cast<std::uint8_t>(number);
    nonce[23] = last ? 1 : 0;
}

// The id is the first 8 bytes of the key's SHA-256: enough to tell keys apart, not a replacement
// for comparing them.
std::array<std::uint8_t, 8> key_id_bytes(const Key& public_key) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

// Checks what the first bytes of a file say, in the order the errors are told apart.
SealResult<void> check_header(std::span<const std::uint8_t> got) {
    // Three bytes of any kind are not an archive; the magic alone is a damaged one. A fifth byte
    // with another version is reported as such even if the rest is cut off, since that version's
    // header may have another length.
    if (got.size() < k_magic.size() || std::memcmp(got.data(), k_magic.data(), k_magic.size()) != 0)
        return std::unexpected(NotAnArchive{});
    if (got.size() == k_magic.size())
        return std::unexpected(Damaged{});
    if (got[4] != k_version)
        return std::unexpected(UnsupportedVersion{got[4]});
    if (got.size() < k_sealed_header_size)
        return std::unexpected(Damaged{});
    return {};
}

SealResult<std::size_t> read_header(const Fd& file, Header& header) {
    // May fill only part of the header; the count has to go through check_header before any field
    // is used.
    return read_full(file, header);
}

// HKDF-SHA256 extract, then one expand block, straight into `out`.
void derive_into(std::uint8_t* out, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> input_key, std::string_view label) {
    // The library takes no null pointer, even for an empty salt or key (RFC 5869 allows both).
    static const unsigned char nothing = 0;
    auto bytes = [](std::span<const std::uint8_t> b) { return b.empty() ? &nothing : b.data(); };
    Secret<32> extracted;
    crypto_auth_hmacsha256_state state;
    // Extract: the salt is the HMAC key and the input key the message. The result becomes the HMAC
    // key of the expand step below.
    crypto_auth_hmacsha256_init(&state, bytes(salt), salt.size());
    crypto_auth_hmacsha256_update(&state, bytes(input_key), input_key.size());
    crypto_auth_hmacsha256_final(&state, extracted.data());
    crypto_auth_hmacsha256_init(&state, extracted.data(), extracted.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                  label.size());
    // HKDF numbers its output blocks from 1. One block of SHA-256 is exactly the 32 bytes wanted,
    // so no second round follows.
    const unsigned char block = 1;
    crypto_auth_hmacsha256_update(&state, &block, 1);
    crypto_auth_hmacsha256_final(&state, out);
    // The state still holds values derived from the key.
    sodium_memzero(&state, sizeof state);
}

void derive_wrap_key(Secret<32>& out, const Secret<32>& shared,
                     std::span<const std::uint8_t> ephemeral_public, const Key& recipient_public) {
    // Both public keys go into the salt, ephemeral first, so the wrap key depends on this exact
    // pair and not on the shared secret alone. `ephemeral_public` must hold at least 32 bytes.
    std::array<std::uint8_t, 64> salt{};
    std::memcpy(salt.data(), ephemeral_public.data(), 32);
    std::memcpy(salt.data() + 32, recipient_public.data(), 32);
    derive_into(out.data(), salt, shared.bytes(), k_file_key_label);
}

}  // namespace

// Runs for each copy of a pair, so copies do not leave the private key behind in memory.
ArchiveKeyPair::~ArchiveKeyPair() {
    sodium_memzero(private_key.data(), private_key.size());
}

std::string fmt_seal_error(const SealError& error) {
    // There is no catch-all case, so a new kind of error does not compile until it has a text
    // here.
    return std::visit(
        Overloaded{
            [](const WrongPassphrase&) -> std::string { return "wrong passphrase"; },
            [](const KeyMismatch& e) -> std::string {
                return "the archive is sealed to key " + e.archive_key + ", not " + e.given_key;
            },
            [](const KeyFileIdMismatch&) -> std::string {
                return "the key file's id does not match its key";
            },
            [](const BadKeyFile& e) -> std::string { return "unreadable key file: " + e.reason; },
            [](const NotAnArchive&) -> std::string { return "not a Noral Tac archive"; },
            [](const UnsupportedVersion& e) -> std::string {
                return "archive version " + std::to_string(e.version) + " is not supported";
            },
            [](const Damaged&) -> std::string { return "the archive is damaged"; },
            [](const TooLarge&) -> std::string { return "the file is too large to seal"; },
            [](const Io& e) -> std::string { return e.message; },
        },
        error);
}

std::array<std::uint8_t, 32> derive_archive_key(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> input_key,
                                                std::string_view label) {
    sodium_ready();
    std::array<std::uint8_t, 32> out{};
    derive_into(out.data(), salt, input_key, label);
    return out;
}

std::string archive_key_id(const std::array<std::uint8_t, 32>& public_key) {
    sodium_ready();
    // Uses the same bytes that seal_archive puts into the header, so the result can be compared
    // with that of read_sealed_archive_key_id.
    return records::bytes_to_hex_text(key_id_bytes(public_key));
}

SealResult<void> seal_archive(const ArchivePublicKey& recipient,
                              const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    if (!sodium_ready())
        std::abort();
    Secret<32> ephemeral_private;
    Secret<32> file_key;
    Header header{};
    fill_random(ephemeral_private.data(), ephemeral_private.size());
    fill_random(file_key.data(), file_key.size());
    fill_random(header.data() + k_prefix_at, k_prefix_size);

    Key ephemeral_public{};
    crypto_scalarmult_base(ephemeral_public.data(), ephemeral_private.data());
    Secret<32> shared;
    // Some malformed public keys give an all-zero secret whatever the private key is; a file key
    // wrapped under that would be open to anyone.
    if (crypto_scalarmult(shared.data(), ephemeral_private.data(), recipient.bytes.data()) != 0 ||
        sodium_is_zero(shared.data(), shared.size()))
        return std::unexpected(BadKeyFile{"the public key is not a valid X25519 key"});
    ephemeral_private.wipe();

    // The first 45 bytes must be complete before the wrap below, which authenticates them.
    std::memcpy(header.data(), k_magic.data(), k_magic.size());
    header[4] = k_version;
    const auto id = key_id_bytes(recipient.bytes);
    std::memcpy(header.data() + k_key_id_at, id.data(), id.size());
    std::memcpy(header.data() + k_ephemeral_at, ephemeral_public.data(), ephemeral_public.size());
    {
        Secret<32> wrap_key;
        derive_wrap_key(wrap_key, shared, ephemeral_public, recipient.bytes);
        shared.wipe();
        // A fixed nonce is allowed only for a key that encrypts once. The wrap key is such a key,
        // as it comes from an ephemeral key made for this call.
        const std::array<std::uint8_t, 24> zero_nonce{};
        crypto_aead_xchacha20poly1305_ietf_encrypt(header.data() + k_wrapped_at, nullptr,
                                                   file_key.data(), file_key.size(),
                                                   header.data(), k_bound_size, nullptr,
                                                   zero_nonce.data(), wrap_key.data());
    }
    Secret<32> payload_key;
    // The whole header is the salt, so it must be final by now. A later change to any byte, the
    // nonce prefix included, leads to another payload key and every chunk fails.
    derive_into(payload_key.data(), header, file_key.bytes(), k_payload_label);
    file_key.wipe();

    auto input = NT_TRY(open_for_reading(source));
    // Created after the source is open, so that a missing source leaves the destination folder
    // untouched.
    auto part = NT_TRY(PartFile::create(destination));
    // Goes out before the stream exists, because the writer thread appends from the current
    // position.
    NT_TRY(write_all(part.file(), header));

    std::uint64_t count = 0;
    {
        // The inner scope ends the stream, and with it both threads, before part.finish() closes
        // the descriptor they use.
        ChunkStream stream(input, part.file(), k_sealed_piece_size, k_chunk_size);
        for (std::uint64_t number = 0;; ++number) {
            if (number > k_last_chunk_number)
                return std::unexpected(TooLarge{});
            const ChunkStream::Piece current = NT_TRY(stream.piece(number));
            bool last = true;
            // A full piece is the last one only if nothing follows, which takes a look ahead:
            // 131072 bytes are pieces 0 and 1, and the empty piece 2 makes piece 1 the last. An
            // empty file gives an empty piece 0, sealed to a tag alone.
            if (current.in_length == k_sealed_piece_size)
                last = NT_TRY(stream.piece(number + 1)).in_length == 0;
            std::array<std::uint8_t, 24> nonce{};
            chunk_nonce(nonce, header, number, last);
            unsigned long long sealed_length = 0;
            crypto_aead_xchacha20poly1305_ietf_encrypt(current.out, &sealed_length, current.in,
                                                       current.in_length, nullptr, 0, nullptr,
                                                       nonce.data(), payload_key.data());
            stream.processed(number, static_cast<std::size_t>(sealed_length), last);
            if (last) {
                count = number + 1;
                break;
            }
        }
        // Waits for the writer, so a late write error surfaces here and not as a truncated file.
        NT_TRY(stream.finish(count));
    }
    return part.finish();
}

SealResult<void> open_sealed_archive(const ArchiveKeyPair& key, const std::filesystem::path& source,
                                     const std::filesystem::path& destination) {
    if (!sodium_ready())
        std::abort();
    auto input = NT_TRY(open_for_reading(source));
    Header header{};
    const std::size_t got = NT_TRY(read_header(input, header));
    NT_TRY(check_header(std::span(header).first(got)));

    // Compared before any decryption, so that a wrong key is named as such and not reported as
    // damage.
    const auto id = key_id_bytes(key.public_key);
    if (std::memcmp(id.data(), header.data() + k_key_id_at, id.size()) != 0) {
        return std::unexpected(KeyMismatch{
            records::bytes_to_hex_text(std::span(header).subspan(k_key_id_at, 8)), key.id});
    }
    Secret<32> shared;
    // The ephemeral key comes from the file here, so a useless one counts as damage and not as a
    // bad key.
    if (crypto_scalarmult(shared.data(), key.private_key.data(), header.data() + k_ephemeral_at) != 0 ||
        sodium_is_zero(shared.data(), shared.size()))
        return std::unexpected(Damaged{});
    Secret<32> file_key;
    {
        Secret<32> wrap_key;
        derive_wrap_key(wrap_key, shared, std::span(header).subspan(k_ephemeral_at, 32),
                        key.public_key);
        shared.wipe();
        const std::array<std::uint8_t, 24> zero_nonce{};
        // Fails if the wrapped key or any of the first 45 header bytes was changed. The nonce
        // prefix is not covered here but through the payload key below.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                file_key.data(), nullptr, nullptr, header.data() + k_wrapped_at, 48, header.data(),
                k_bound_size, zero_nonce.data(), wrap_key.data()) != 0)
            return std::unexpected(Damaged{});
    }
    Secret<32> payload_key;
    derive_into(payload_key.data(), header, file_key.bytes(), k_payload_label);
    file_key.wipe();

    // Only now that the file key has opened, so a wrong key or a broken header creates no file.
    auto part = NT_TRY(PartFile::create(destination));
    std::uint64_t count = 0;
    {
        // The sizes are swapped against sealing: chunks with tags come in, plain pieces go out.
        // Reading goes on right behind the header already taken from `input`.
        ChunkStream stream(input, part.file(), k_chunk_size, k_sealed_piece_size);
        for (std::uint64_t number = 0;; ++number) {
            const ChunkStream::Piece current = NT_TRY(stream.piece(number));
            const std::size_t length = current.in_length;
            // Also catches an archive that ends after its header: piece 0 is then empty, while
            // even an empty file has one chunk.
            if (number > k_last_chunk_number || length < k_sealed_tag_size)
                return std::unexpected(Damaged{});
            bool last = true;
            // When the size is a multiple of the piece size, sealing marks the last full chunk and
            // adds no empty one, so a bare tag after other chunks has no place.
            if (length == k_chunk_size) {
                last = NT_TRY(stream.piece(number + 1)).in_length == 0;
            } else if (length == k_sealed_tag_size && number != 0) {
                // Only an empty file seals to a chunk of the tag alone.
                return std::unexpected(Damaged{});
            }
            std::array<std::uint8_t, 24> nonce{};
            // `last` is worked out from where the file ends, not read from it. If chunks were cut
            // off, the new final chunk is tried with flag 1 although it was sealed with 0, and its
            // tag does not match.
            chunk_nonce(nonce, header, number, last);
            unsigned long long plain_length = 0;
            // Each chunk is checked before its batch goes to the writer. Earlier batches may
            // already be in the hidden file when a later chunk fails; returning removes that file.
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(current.out, &plain_length, nullptr,
                                                           current.in, length, nullptr, 0,
                                                           nonce.data(), payload_key.data()) != 0)
                return std::unexpected(Damaged{});
            stream.processed(number, static_cast<std::size_t>(plain_length), last);
            if (last) {
                count = number + 1;
                break;
            }
        }
        NT_TRY(stream.finish(count));
    }
    // The destination appears only here, after every chunk up to the marked last one has passed.
    return part.finish();
}

SealResult<std::string> read_sealed_archive_key_id(const std::filesystem::path& source) {
    Header header{};
    std::size_t got = 0;
    {
        auto input = NT_TRY(open_for_reading(source));
        got = NT_TRY(read_header(input, header));
    }
    // Checks form only. The id is returned as the file states it, without a key to verify it;
    // open_sealed_archive does that through the wrapped file key.
    NT_TRY(check_header(std::span(header).first(got)));
    return records::bytes_to_hex_text(std::span(header).subspan(k_key_id_at, 8));
}

}  // namespace nt::archive
