/*
 * Tests the minisign key parser, the signature verifier, the trusted comment lookup and the
 * package check against files made by the minisign tool. The suite makes two key pairs and one
 * package once, and the tests read these shared files. A test signs the package anew through
 * sign_file and hands the resulting text, not a path, to the code under test. The last test goes
 * through check_package_signature, which takes both key and signature wrapped in base64.
 */
#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include "update_test_support.hpp"
#include "updates/updater.hpp"

namespace nt::updates {
namespace {

namespace fs = std::filesystem;
using test_support::base64;

class MinisignTest : public testing::Test {
  protected:
    // Runs once for the whole suite, so the tool generates keys twice in total and not twice per
    // test. The tests share the package and must leave its bytes alone, or signatures made by
    // others would no longer match.
    static void SetUpTestSuite() {
        dir_ = new nt::test::TempDir;
        ASSERT_TRUE(test_support::make_key_pair(dir_->path(), "ours", ours_));
        ASSERT_TRUE(test_support::make_key_pair(dir_->path(), "theirs", theirs_));
        package_ = dir_->path() / "package.AppImage";
        // The literal is split because a hex escape takes in as many hex digits as follow: joined
        // up, the E of ELF would become part of the escape.
        nt::test::write_file(package_,
                             "\x7f"
                             "ELF pretend program bytes\n");
    }
    static void TearDownTestSuite() { delete dir_; }

    // Falls back to an empty key when parsing fails, so the failure is recorded here and the
    // calling test goes on without reading a missing value.
    static MinisignPublicKey key(const test_support::KeyPair& pair) {
        auto k = parse_minisign_public_key(nt::test::read_file(pair.public_file));
        EXPECT_TRUE(k) << k.error();
        return k.value_or(MinisignPublicKey{});
    }

    static inline nt::test::TempDir* dir_ = nullptr;
    static inline test_support::KeyPair ours_;
    static inline test_support::KeyPair theirs_;
    static inline fs::path package_;
};

TEST_F(MinisignTest, PublicKeyFromFileTextOrItsBase64) {
    const std::string file = nt::test::read_file(ours_.public_file);
    const auto from_text = parse_minisign_public_key(file);
    const auto from_base64 = parse_minisign_public_key(base64(file));
    ASSERT_TRUE(from_text);
    ASSERT_TRUE(from_base64);
    EXPECT_EQ(from_text->key, from_base64->key);
    EXPECT_EQ(from_text->key_id, from_base64->key_id);
    // Base64 turns 3 bytes into 4 characters, so 152 characters are 38 groups and stand for a key
    // file of 112 to 114 bytes.
    EXPECT_EQ(base64(file).size(), 152u);
    // The tool names the key id in the untrusted comment, without leading zeros.
    std::string id = key_id_text(from_text->key_id);
    // Strips zeros but keeps at least one digit. For "00AB" the first other digit is at 2, so two
    // characters go; for "0000" the search finds nothing and size() - 1 leaves a single "0".
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(file.find("public key " + id + "\n"), std::string::npos) << file;

    // The key line without its comment line. It is valid base64 by itself, yet the parser must
    // refuse it, since it expects either the whole file text or the base64 of that text.
    const std::string key_line = file.substr(file.find('\n') + 1);
    const std::string bad_keys[] = {"not base64!", key_line, "untrusted comment: x\nRWQAAAA=\n",
                                    base64("hello")};
    for (const auto& bad : bad_keys) {
        EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
    }
}

TEST_F(MinisignTest, SignaturesOfTheToolVerifyInBothForms) {
    for (const bool legacy : {false, true}) {
        const std::string sig =
            test_support::sign_file(ours_, package_, "timestamp:1\tversion:1.2.0", legacy);
        ASSERT_FALSE(sig.empty());
        // "Ed" and "ED" begin the signature line as "RW" and "RU".
        EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU") << sig;
        // Success hands back the trusted comment, exactly as it was given to the tool and with its
        // tab kept, so that fields can be looked up in it.
        const auto comment = verify_minisign(key(ours_), sig, nt::test::read_file(package_));
        ASSERT_TRUE(comment) << comment.error().message;
        EXPECT_EQ(*comment, "timestamp:1\tversion:1.2.0");
        EXPECT_EQ(trusted_comment_field(*comment, "version"), "1.2.0");
    }
}

TEST_F(MinisignTest, RefusesOtherKeysChangedFilesAndTamperedComments) {
    const std::string data = nt::test::read_file(package_);
    for (const bool legacy : {false, true}) {
        const std::string sig =
            test_support::sign_file(ours_, package_, "timestamp:1\tversion:1.2.0", legacy);
        ASSERT_FALSE(sig.empty());
        std::string tampered_comment = sig;
        // The replacement has the same length and leaves both signatures untouched. The file still
        // matches its own signature, so the error has to be about the comment.
        tampered_comment.replace(tampered_comment.find("1.2.0"), 5, "9.9.9");
        // The algorithm bytes are not covered by any signature, but switching them changes
        // what the signature is checked against.
        std::string other_algorithm = sig;
        const std::size_t line2 = sig.find('\n') + 1;
        other_algorithm[line2 + 1] = legacy ? 'U' : 'W';

        struct Case {
            std::string_view what;
            MinisignPublicKey key;
            std::string signature;
            std::string data;
            SignatureProblem problem;
        };
        // Each row spoils one input of a check that would otherwise pass. The last row drops the
        // fourth line: rfind starts at size - 2 to skip the final newline, so in "a\nb\nc\nd\n" it
        // finds index 5 and substr keeps the 6 characters "a\nb\nc\n".
        const Case cases[] = {
            {"other key", key(theirs_), sig, data, SignatureProblem::wrong_key},
            {"changed file", key(ours_), sig, data + "!", SignatureProblem::file_mismatch},
            {"empty file", key(ours_), sig, "", SignatureProblem::file_mismatch},
            {"comment", key(ours_), tampered_comment, data, SignatureProblem::comment_mismatch},
            {"algorithm", key(ours_), other_algorithm, data, SignatureProblem::file_mismatch},
            {"garbage", key(ours_), "hello", data, SignatureProblem::unreadable},
            {"three lines", key(ours_), sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), data,
             SignatureProblem::unreadable},
        };
        for (const auto& c : cases) {
            const auto r = verify_minisign(c.key, c.signature, c.data);
            ASSERT_FALSE(r) << c.what << " legacy=" << legacy;
            EXPECT_EQ(r.error().problem, c.problem) << c.what << ": " << r.error().message;
        }
    }
}

// Fields are separated by tabs and a name must match in full, so "myversion" and "versions" do not
// count. After a space, "version:1.2.0" is still part of the timestamp's value. A field with
// nothing after its colon gives an empty string, which differs from a missing field.
TEST(TrustedComment, FieldsAreFoundByName) {
    EXPECT_EQ(trusted_comment_field("timestamp:1\tversion:1.2.0", "version"), "1.2.0");
    EXPECT_EQ(trusted_comment_field("version:1.2.0\tfile:x", "version"), "1.2.0");
    EXPECT_EQ(trusted_comment_field("version:", "version"), "");
    EXPECT_EQ(trusted_comment_field("timestamp:1\tfile:x", "version"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("myversion:1.2.0\tversions:2", "version"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("timestamp:1 version:1.2.0", "version"), std::nullopt);
}

TEST_F(MinisignTest, PackageSignatureMustNameTheAnnouncedVersion) {
    UpdateSettings settings;
    settings.public_key = base64(nt::test::read_file(ours_.public_file));
    const std::string data = nt::test::read_file(package_);
    struct Case {
        std::string comment;
        bool ok;
    };
    // The version must equal the announced 1.2.0 exactly, so a trailing space is refused. A
    // comment without a version is refused too, because settings start out demanding one.
    const Case cases[] = {
        {"timestamp:1\tversion:1.2.0", true},   {"version:1.2.0", true},
        {"timestamp:1\tversion:1.1.0", false},  {"timestamp:1\tfile:package.AppImage", false},
        {"timestamp:1\tversion:1.2.0 ", false},
    };
    for (const auto& c : cases) {
        const Update update{"1.2.0", std::nullopt, "https://h/p",
                            base64(test_support::sign_file(ours_, package_, c.comment))};
        const auto r = check_package_signature(settings, update, data);
        EXPECT_EQ(r.has_value(), c.ok) << c.comment;
        if (!r) {
            EXPECT_EQ(r.error().kind, UpdaterErrorKind::bad_signature) << c.comment;
        }
    }
    // A signature that is not base64, or is empty, is reported with the same kind as one that does
    // not match, so callers have one case to handle.
    const Update not_base64{"1.2.0", std::nullopt, "https://h/p", "%%%"};
    EXPECT_EQ(check_package_signature(settings, not_base64, data).error().kind,
              UpdaterErrorKind::bad_signature);
    const Update empty{"1.2.0", std::nullopt, "https://h/p", ""};
    EXPECT_EQ(check_package_signature(settings, empty, data).error().kind,
              UpdaterErrorKind::bad_signature);

    // With the demand for a version switched off, a matching signature is enough even though its
    // comment holds just a timestamp.
    settings.require_signed_version = false;
    const Update unversioned{"1.2.0", std::nullopt, "https://h/p",
                             base64(test_support::sign_file(ours_, package_, "timestamp:1"))};
    EXPECT_TRUE(check_package_signature(settings, unversioned, data));
}

}  // namespace
}  // namespace nt::updates
