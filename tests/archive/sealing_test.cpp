// Sealed archives and key files: the published vectors of the primitives they stand on, the
// byte layout, every way a damaged file must fail, and the key-file checks in their order.
// tests/archive/sealing_interop_test.py opens and makes the same files with an independent
// implementation in Python.

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/key_file.hpp"
#include "archive/sealing.hpp"
#include "records/base64.hpp"
#include "records/hex_text.hpp"

namespace fs = std::filesystem;
using namespace nt::archive;

namespace {

// An odd last digit is dropped by the i + 1 bound: "abc" gives the single byte 0xab. std::stoi
// throws on a pair that does not start with a hex digit, but reads "1g" as 1.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Vectors are compared as text so that a mismatch prints both values. The expected strings are in
// lower case, so the library routine has to write lower case too.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    return nt::records::bytes_to_hex_text(bytes);
}

// The copy has no bound of its own: the text may hold at most 64 digits. A shorter one leaves
// zeros at the end.
std::array<std::uint8_t, 32> key32(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    const auto bytes = hex(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// A scratch directory that lives as long as the object. The process id keeps parallel test runs
// apart and the counter keeps folders within one run apart. names() lets a test state exactly what
// may remain on disk, which also catches forgotten temporary files.
class Folder {
  public:
    Folder() {
        path_ = fs::temp_directory_path() / ("nt-seal-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::create_directories(path_);
    }
    // Runs as well when an ASSERT_ macro returns early from a test, so a failing test does not
    // leave its files behind.
    ~Folder() { fs::remove_all(path_); }
    fs::path operator/(std::string_view name) const { return path_ / name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_))
            out.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; without sorting, the exact list comparisons
        // would depend on the file system.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    // A plain int without a lock: folders must be created by one thread at a time.
    static inline int counter_ = 0;
    fs::path path_;
};

// A file that cannot be opened gives an empty string instead of an error, so comparisons against
// non-empty content still fail for a missing file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever was there, which the damage test relies on when it writes the same two names
// again for each case.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The i / 251 term keeps 64 KiB pieces from being equal, since i * 131 alone repeats every 256
// bytes. Byte 0 is 0, while byte 65536 is (0 + 261) & 0xff = 5. Equal pieces would hide a mix-up
// of their order.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Most failures below are checked by their finished text, so rewording a message in the library
// means changing it here too.
std::string message_of(const SealError& error) {
    return fmt_seal_error(error);
}

// One key pair for the whole file: Argon2id is not involved in sealing.
const ArchiveKey& test_key() {
    // Made at the first call and kept for the process. It is random in each run, so tests compare
    // with its fields and not with fixed ids, and the shared key file below belongs to this same
    // pair.
    static const ArchiveKey key = generate_archive_key_pair();
    return key;
}

}  // namespace

// ---- Primitives, against their published vectors ----------------------------------------------

TEST(ArchiveVectors, X25519) {
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so any test may call it, in any order.
    ASSERT_GE(sodium_init(), 0);
    // RFC 7748 section 5.2.
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 32> out{};
        // The temporaries from key32 live until the end of the full expression, so their data
        // pointers stay valid during the call. The scalars go in raw because the function clamps
        // them itself; the second u ends in 0x93, whose top bit is ignored by X25519.
        ASSERT_EQ(crypto_scalarmult(out.data(), key32(c.scalar).data(), key32(c.u).data()), 0);
        EXPECT_EQ(to_hex(out), c.out);
    }
    // Section 6.1: both public keys through our pair routine, and the shared secret.
    const auto alice = archive_key_pair_from_private(
        key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = archive_key_pair_from_private(
        key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(crypto_scalarmult(shared.data(), alice.private_key.data(), bob.public_key.data()), 0);
    EXPECT_EQ(to_hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// derive_archive_key returns 32 bytes, one SHA-256 output, so only the start of the longer
// published results can be compared.
TEST(ArchiveVectors, HkdfSha256FirstBlock) {
    // RFC 5869 A.1 to A.3; one expand block is the first 32 bytes of each OKM.
    std::vector<std::uint8_t> a2_ikm, a2_salt;
    std::string a2_info;
    // Gives the input key 00 to 4f, the salt 60 to af and the info b0 to ff. The last info byte is
    // 0xb0 + 79 = 0xff, so no value wraps.
    for (int i = 0; i < 80; ++i) {
        a2_ikm.push_back(static_cast<std::uint8_t>(i));
        a2_salt.push_back(static_cast<std::uint8_t>(0x60 + i));
        a2_info.push_back(static_cast<char>(0xb0 + i));
    }
    // Used by the first and the third vector; they differ in salt and info only.
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    const auto a1_salt = hex("000102030405060708090a0b0c");
    const auto a1_info = hex("f0f1f2f3f4f5f6f7f8f9");
    // The label parameter is text, so the raw info bytes are copied into a string. The iterator
    // constructor keeps bytes above 0x7f as they are.
    const std::string a1_label(a1_info.begin(), a1_info.end());
    EXPECT_EQ(to_hex(derive_archive_key(a1_salt, ikm, a1_label)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    EXPECT_EQ(to_hex(derive_archive_key(a2_salt, a2_ikm, a2_info)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c");
    // With no salt HKDF uses 32 zero bytes, and HMAC pads a short key with zeros anyway, so an
    // empty span has to give the same result.
    EXPECT_EQ(to_hex(derive_archive_key({}, ikm, "")),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(ArchiveVectors, ChaCha20Poly1305AndXChaCha20Poly1305) {
    ASSERT_GE(sodium_init(), 0);
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    std::array<std::uint8_t, 32> key{};
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    // The combined mode writes the 16-byte tag straight after the ciphertext, hence the extra room
    // and the two checks of first(16) and last(16). Both constructions give the same length, so
    // the buffer is used twice.
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(plain.data());

    // RFC 8439 section 2.8.2.
    const auto nonce = hex("070000004041424344454647");
    // The null after the buffer declines the output length; the null before the nonce is a secret
    // nonce parameter this construction does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, p, plain.size(), aad.data(),
                                              aad.size(), nullptr, nonce.data(), key.data());
    EXPECT_EQ(to_hex(std::span(sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(to_hex(std::span(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");

    // draft-irtf-cfrg-xchacha A.3.1: the construction the sealed files use.
    const auto xnonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    // Key, text and associated data are those of the call above. Only the nonce differs, 24 bytes
    // here against 12 there, so different output comes from the construction and its nonce.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, p, plain.size(), aad.data(),
                                               aad.size(), nullptr, xnonce.data(), key.data());
    EXPECT_EQ(to_hex(std::span(sealed).first(16)), "bd6d179d3e83d43b9576579493c0e939");
    EXPECT_EQ(to_hex(std::span(sealed).last(16)), "c0875924c1c7987947deafd8780acf49");
}

TEST(ArchiveVectors, Argon2id) {
    // RFC 9106 section 5.3 (with a secret and associated data, which key files do not use).
    std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    std::array<std::uint8_t, 32> tag{};
    // The braces zero every field. The allocation callbacks stay null, which makes the library use
    // its own memory handling, and no flags are set.
    argon2_context context{};
    context.out = tag.data();
    context.outlen = tag.size();
    context.pwd = password.data();
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = salt.data();
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.secret = secret.data();
    context.secretlen = static_cast<std::uint32_t>(secret.size());
    context.ad = ad.data();
    context.adlen = static_cast<std::uint32_t>(ad.size());
    context.t_cost = 3;
    // 32 KiB for 4 lanes is exactly the smallest memory Argon2 takes, 8 KiB per lane. The lane
    // count changes the tag; the thread count only changes how the work is spread.
    context.m_cost = 32;
    context.lanes = 4;
    context.threads = 4;
    context.version = ARGON2_VERSION_13;
    // The context call is needed because the simple argon2id_hash functions have no parameters for
    // a secret or associated data.
    ASSERT_EQ(argon2_ctx(&context, Argon2_id), ARGON2_OK);
    EXPECT_EQ(to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// ---- Sealed files ----------------------------------------------------------------------------

TEST(SealedArchive, SizesRoundTripWithTheirExactLength) {
    Folder folder;
    const auto& key = test_key();
    // Sealed length: header, then every 64 KiB piece plus a tag; an empty file is one tag.
    struct Case {
        std::size_t plain;
        std::size_t sealed;
    };
    // The lengths sit on both sides of a piece border. 65536 bytes fill one piece with no empty
    // piece after it: 112 + 65536 + 16 = 65664. One byte more opens a second piece of 1 + 16 = 17
    // bytes.
    const Case cases[] = {
        {0, 112 + 16},
        {1, 112 + 17},
        {65535, 112 + 65551},
        {65536, 112 + 65552},
        {65537, 112 + 65552 + 17},
        {3 * 65536, 112 + 3 * 65552},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain = pattern(c.plain);
        write_file(folder / "plain", plain);
        // The folder is shared by all cases, so from the second case on both sealing and opening
        // have to replace an existing destination.
        ASSERT_TRUE(seal_archive(key.public_key, folder / "plain", folder / "sealed.nta"));
        EXPECT_EQ(fs::file_size(folder / "sealed.nta"), c.sealed);
        const std::string sealed = read_file(folder / "sealed.nta");
        // The fifth byte, straight after the four of the magic, is the format version.
        EXPECT_EQ(sealed.substr(0, 5), std::string("NTA1\x01", 5));
        ASSERT_TRUE(open_sealed_archive(key.pair, folder / "sealed.nta", folder / "opened"));
        EXPECT_EQ(read_file(folder / "opened"), plain);
        EXPECT_EQ(*read_sealed_archive_key_id(folder / "sealed.nta"), key.pair.id);
        // Shows that success leaves no temporary file beside the result either.
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"opened", "plain", "sealed.nta"}));
    }
}

TEST(SealedArchive, TwoSealsOfOneFileDiffer) {
    Folder folder;
    write_file(folder / "plain", pattern(1000));
    ASSERT_TRUE(seal_archive(test_key().public_key, folder / "plain", folder / "a"));
    ASSERT_TRUE(seal_archive(test_key().public_key, folder / "plain", folder / "b"));
    const std::string a = read_file(folder / "a");
    const std::string b = read_file(folder / "b");
    // The first 13 bytes, beginning with magic and version, may depend on the key but on nothing
    // random. From byte 13 on each seal has values of its own, so equal inputs cannot be
    // recognised by comparing whole files.
    EXPECT_EQ(a.substr(0, 13), b.substr(0, 13));
    EXPECT_NE(a.substr(13), b.substr(13));
}

TEST(SealedArchive, ALowOrderPublicKeyIsRefusedAndNothingIsWritten) {
    Folder folder;
    write_file(folder / "plain", "x");
    ArchivePublicKey zero;
    zero.id = "0000000000000000";
    const auto sealed = seal_archive(zero, folder / "plain", folder / "out");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(message_of(sealed.error()), "unreadable key file: the public key is not a valid X25519 key");
    // Whether the refusal comes before or after some output was begun, only the source may be left
    // in the folder.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"plain"});
}

TEST(SealedArchive, DamagedFilesFailAndLeaveTheDestinationAlone) {
    Folder folder;
    const auto& key = test_key();
    // Three full pieces and a last one of 100 + 16 = 116 bytes, so the sealed file has 112 + 3 *
    // 65552 + 116 = 196884 bytes. Having several pieces is what makes cuts and swaps at piece
    // borders possible.
    write_file(folder / "plain", pattern(3 * 65536 + 100));
    ASSERT_TRUE(seal_archive(key.public_key, folder / "plain", folder / "good"));
    const std::string good = read_file(folder / "good");
    // One full piece in its sealed form: 65536 bytes of content and 16 of tag.
    const std::size_t chunk = 65552;
    // Works on a copy, so damage does not add up between cases. XOR with 1 changes the byte
    // whatever its value was.
    auto flip = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // Exchanges the first two sealed pieces whole, each with its own tag. Nothing inside either
    // piece is altered, so it can be refused only if a piece is bound to its position.
    std::string swapped = good;
    std::copy(good.begin() + 112 + chunk, good.begin() + 112 + 2 * chunk, swapped.begin() + 112);
    std::copy(good.begin() + 112, good.begin() + 112 + chunk, swapped.begin() + 112 + chunk);
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // The message shows how far reading got: a wrong or short magic is a foreign file, an unknown
    // version is named, and anything after that is damage. The cut after a full chunk keeps that
    // chunk intact, so the reader must also notice that it was not sealed as the last one. In the
    // case of a piece shorter than a tag, 10 bytes remain where 16 are the minimum.
    const Case cases[] = {
        {"empty file", "", "not a Noral Tac archive"},
        {"three bytes", "NTA", "not a Noral Tac archive"},
        {"another magic", "NTA2" + good.substr(4), "not a Noral Tac archive"},
        {"the magic alone", "NTA1", "the archive is damaged"},
        {"version 2", "NTA1\x02" + good.substr(5), "archive version 2 is not supported"},
        {"short header", good.substr(0, 111), "the archive is damaged"},
        {"cut after the header", good.substr(0, 112), "the archive is damaged"},
        {"cut after a full chunk", good.substr(0, 112 + chunk), "the archive is damaged"},
        {"cut inside the last tag", good.substr(0, good.size() - 1), "the archive is damaged"},
        {"a last piece shorter than a tag", good.substr(0, 112 + 3 * chunk + 10), "the archive is damaged"},
        {"one byte appended", good + "x", "the archive is damaged"},
        {"an empty chunk appended", good + std::string(16, '\0'), "the archive is damaged"},
        {"chunks swapped", swapped, "the archive is damaged"},
        {"ephemeral key byte", flip(20), "the archive is damaged"},
        {"wrapped key byte", flip(50), "the archive is damaged"},
        {"nonce prefix byte", flip(100), "the archive is damaged"},
        {"payload byte", flip(112 + chunk + 7), "the archive is damaged"},
        {"last tag byte", flip(good.size() - 1), "the archive is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder / "bad", c.bytes);
        // Gives the destination content to lose. The altered payload byte lies in the second
        // piece, so the first still opens correctly; its plain text must not reach the destination
        // before the rest has been checked.
        write_file(folder / "out", "earlier");
        const auto opened = open_sealed_archive(key.pair, folder / "bad", folder / "out");
        ASSERT_FALSE(opened);
        EXPECT_EQ(message_of(opened.error()), c.message);
        EXPECT_EQ(read_file(folder / "out"), "earlier");
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"bad", "good", "out", "plain"}));
    }
    // The key id is read from the header alone, so only the header's own faults show.
    write_file(folder / "bad", good.substr(0, 112));
    // The same 112 bytes are refused as damaged when opened, yet the id can be read, so a caller
    // can tell which key is wanted without reading the content.
    EXPECT_EQ(*read_sealed_archive_key_id(folder / "bad"), key.pair.id);
    write_file(folder / "bad", "NTA1\x07" + good.substr(5));
    EXPECT_EQ(message_of(read_sealed_archive_key_id(folder / "bad").error()),
              "archive version 7 is not supported");
    write_file(folder / "bad", "NTA1");
    EXPECT_EQ(message_of(read_sealed_archive_key_id(folder / "bad").error()), "the archive is damaged");
}

TEST(SealedArchive, AnotherKeyIsNamedAndAChangedKeyIdIsAMismatch) {
    Folder folder;
    const auto& key = test_key();
    const auto other = generate_archive_key_pair();
    write_file(folder / "plain", "secret");
    ASSERT_TRUE(seal_archive(key.public_key, folder / "plain", folder / "sealed"));
    // A wrong key has to be told apart from damage, and the message names both ids, so the id in
    // the header must be compared with that of the given pair.
    const auto opened = open_sealed_archive(other.pair, folder / "sealed", folder / "out");
    ASSERT_FALSE(opened);
    EXPECT_EQ(message_of(opened.error()),
              "the archive is sealed to key " + key.pair.id + ", not " + other.pair.id);
    EXPECT_FALSE(fs::exists(folder / "out"));
}

TEST(SealedArchive, MissingSourceAndFolderAreIoErrors) {
    Folder folder;
    const auto sealed = seal_archive(test_key().public_key, folder / "absent", folder / "out");
    ASSERT_FALSE(sealed);
    // Checks the alternative held by the error, not the text, which comes from the system.
    EXPECT_TRUE(std::holds_alternative<Io>(sealed.error()));
    write_file(folder / "plain", "x");
    // The first slash is Folder's operator, the second that of std::filesystem::path. The source
    // exists here, so the error can only come from the missing parent folder, which sealing must
    // not create.
    const auto no_folder = seal_archive(test_key().public_key, folder / "plain", folder / "none" / "out");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(message_of(no_folder.error()), "No such file or directory");
}

// ---- Key files -------------------------------------------------------------------------------

namespace {

// One key file at the built-in cost for the whole file (64 MiB, three passes).
const nt::records::WrappedKey& test_key_file() {
    // Derived once and shared, because each derivation at this cost is slow. Tests that change
    // fields have to work on a copy.
    static const nt::records::WrappedKey file = wrap_archive_key(test_key().pair, test_key().public_key, "correct horse");
    return file;
}

// A key file of the test key at a cheap cost, so the cases below each derive quickly.
nt::records::WrappedKey cheap_key_file() {
    // Format, id and public key stay as copied; what depends on the passphrase is made again by
    // hand. Salt and nonce are fixed, so each call in a run gives the same file.
    nt::records::WrappedKey file = test_key_file();
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 24> nonce{};
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 24; ++i)
        nonce[i] = static_cast<std::uint8_t>(100 + i);
    // 64 KiB, one pass and two lanes: above the minimum of 8 * 2 = 16 KiB, so the derivation
    // succeeds and the result can be dereferenced.
    const auto passphrase_key = *derive_passphrase_key("pass", salt, 64, 1, 2);
    // The associated data is the 14 characters of the format name, without a terminating null, and
    // the 32 bytes of the public key. It must match what read_key_file builds byte for byte, or
    // the file would be refused as having a wrong passphrase.
    std::array<std::uint8_t, 46> bound{};
    std::memcpy(bound.data(), "noraltac-key/1", 14);
    std::memcpy(bound.data() + 14, test_key().pair.public_key.data(), 32);
    std::array<std::uint8_t, 48> sealed{};
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, test_key().pair.private_key.data(), 32,
                                               bound.data(), bound.size(), nullptr, nonce.data(),
                                               passphrase_key.data());
    // These must repeat the numbers given to derive_passphrase_key above, since the reader derives
    // the key again from the stored fields.
    file.kdf.memory_kib = 64;
    file.kdf.iterations = 1;
    file.kdf.parallelism = 2;
    file.kdf.salt = nt::records::encode_base64(salt);
    file.nonce = nt::records::encode_base64(nonce);
    file.private_key = nt::records::encode_base64(sealed);
    return file;
}

}  // namespace

TEST(KeyFile, WrapsAndOpensWithThePassphraseOnly) {
    const auto& file = test_key_file();
    EXPECT_EQ(file.format, "noraltac-key/1");
    EXPECT_EQ(file.id, test_key().pair.id);
    // Padded base64 takes 4 characters for every 3 bytes begun: 32 bytes give 44, 16 give 24, 24
    // give 32, and the private key with its tag, 32 + 16 = 48, gives 64.
    EXPECT_EQ(file.public_key.size(), 44u);
    EXPECT_EQ(file.kdf.salt.size(), 24u);
    EXPECT_EQ(file.nonce.size(), 32u);
    EXPECT_EQ(file.private_key.size(), 64u);
    // The last number, 19, is 0x13, the value of ARGON2_VERSION_13.
    EXPECT_EQ((std::array{file.kdf.memory_kib, file.kdf.iterations, file.kdf.parallelism, file.kdf.version}),
              (std::array<std::uint32_t, 4>{65536, 3, 1, 19}));
    const auto opened = read_key_file(file, "correct horse");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pair.private_key, test_key().pair.private_key);
    EXPECT_EQ(opened->public_key, test_key().public_key);
    // One space at the end is enough to fail: a passphrase is taken as typed and not trimmed,
    // unlike public key text.
    const auto wrong = read_key_file(file, "correct horse ");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(message_of(wrong.error()), "wrong passphrase");
}

TEST(KeyFile, ChecksInTheirOrder) {
    // The unedited file must open first; otherwise each refusal below could come from the fixture
    // and not from the edit.
    ASSERT_TRUE(read_key_file(cheap_key_file(), "pass"));
    using Edit = void (*)(nt::records::WrappedKey&);
    // The edits capture nothing, so the generic lambdas convert to this plain function pointer.
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
    };
    // Two cases break two fields at once to fix the order: format before public key, and id before
    // cost. Memory 15 fails because two lanes need 16. A 16-byte salt fills 22 characters, the
    // last carrying 2 bits of data and 4 that must be zero, so putting B there leaves a stray bit.
    // The last two cases pass all field checks and fail only at the tag, which looks the same as a
    // wrong passphrase.
    const Case cases[] = {
        {"another format (before anything else)",
         [](auto& f) { f.format = "noraltac-key/2"; f.public_key = "junk"; },
         "unreadable key file: unknown format"},
        {"public key not base64", [](auto& f) { f.public_key.pop_back(); },
         "unreadable key file: public key is not base64"},
        {"public key of 31 bytes",
         [](auto& f) { f.public_key = nt::records::encode_base64(std::array<std::uint8_t, 31>{}); },
         "unreadable key file: public key is not 32 bytes"},
        {"edited id (before the cost)", [](auto& f) { f.id[0] = f.id[0] == 'a' ? 'b' : 'a'; f.kdf.iterations = 99; },
         "the key file's id does not match its key"},
        {"another derivation", [](auto& f) { f.kdf.name = "argon2i"; },
         "unreadable key file: unknown key derivation"},
        {"another version", [](auto& f) { f.kdf.version = 16; }, "unreadable key file: unknown key derivation"},
        {"memory 1048577", [](auto& f) { f.kdf.memory_kib = 1048577; },
         "unreadable key file: key derivation cost beyond the limits"},
        {"17 iterations", [](auto& f) { f.kdf.iterations = 17; },
         "unreadable key file: key derivation cost beyond the limits"},
        {"17 lanes", [](auto& f) { f.kdf.parallelism = 17; },
         "unreadable key file: key derivation cost beyond the limits"},
        {"salt of 15 bytes",
         [](auto& f) { f.kdf.salt = nt::records::encode_base64(std::array<std::uint8_t, 15>{}); },
         "unreadable key file: salt"},
        {"salt of 17 bytes",
         [](auto& f) { f.kdf.salt = nt::records::encode_base64(std::array<std::uint8_t, 17>{}); },
         "unreadable key file: salt"},
        {"salt with stray bits", [](auto& f) { f.kdf.salt[21] = f.kdf.salt[21] == 'B' ? 'C' : 'B'; },
         "unreadable key file: salt"},
        {"nonce of 12 bytes",
         [](auto& f) { f.nonce = nt::records::encode_base64(std::array<std::uint8_t, 12>{}); },
         "unreadable key file: nonce"},
        {"private key of 32 bytes",
         [](auto& f) { f.private_key = nt::records::encode_base64(std::array<std::uint8_t, 32>{}); },
         "unreadable key file: private key"},
        {"0 iterations", [](auto& f) { f.kdf.iterations = 0; },
         "unreadable key file: invalid key derivation cost"},
        {"memory below 8 per lane", [](auto& f) { f.kdf.memory_kib = 15; },
         "unreadable key file: invalid key derivation cost"},
        {"altered sealed key", [](auto& f) { f.private_key[5] = f.private_key[5] == 'A' ? 'B' : 'A'; },
         "wrong passphrase"},
        {"another cost than the one sealed with", [](auto& f) { f.kdf.iterations = 2; }, "wrong passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so one edit cannot be the cause of the next failure.
        auto file = cheap_key_file();
        c.edit(file);
        const auto read = read_key_file(file, "pass");
        ASSERT_FALSE(read);
        EXPECT_EQ(message_of(read.error()), c.message);
    }
}

TEST(KeyFile, PublicKeyTextRules) {
    const std::string text = nt::records::encode_base64(test_key().pair.public_key);
    // White space around the text is accepted, as pasting or reading a line from a file leaves it.
    EXPECT_EQ(decode_archive_public_key(text + "\n")->id, test_key().pair.id);
    EXPECT_EQ(decode_archive_public_key("  " + text)->bytes, test_key().pair.public_key);
    // The text has 44 characters and the last is the padding sign; dropping it is refused, so
    // padding is required.
    EXPECT_EQ(message_of(decode_archive_public_key(text.substr(0, 43)).error()),
              "unreadable key file: public key is not base64");
}

TEST(KeyFile, TwoWrapsOfOnePairDiffer) {
    const auto a = wrap_archive_key(test_key().pair, test_key().public_key, "p");
    const auto& b = test_key_file();
    // The passphrases differ as well, which alone would change the sealed key. Salt and nonce are
    // what show that each wrap draws new random values.
    EXPECT_NE(a.kdf.salt, b.kdf.salt);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.private_key, b.private_key);
}

TEST(KeyFile, DerivationCostsAtTheEdges) {
    const std::array<std::uint8_t, 16> salt{};
    // The numbers are memory in KiB, passes and lanes. At least one pass, one lane and 8 KiB per
    // lane are needed: 16 lanes fail with 127 and work with 8 * 16 = 128.
    EXPECT_FALSE(derive_passphrase_key("p", salt, 8, 0, 1));
    EXPECT_FALSE(derive_passphrase_key("p", salt, 7, 1, 1));
    EXPECT_FALSE(derive_passphrase_key("p", salt, 64, 1, 0));
    EXPECT_FALSE(derive_passphrase_key("p", salt, 127, 1, 16));
    EXPECT_TRUE(derive_passphrase_key("p", salt, 128, 1, 16));
    EXPECT_TRUE(derive_passphrase_key("p", salt, 8, 1, 1));
}
