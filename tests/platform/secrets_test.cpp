#include "platform/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace nt::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_folder(std::string_view name) {
    const auto folder =
        fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

SecretShelf shelf_in(const fs::path& folder) {
    return SecretShelf{"backup-bucket", "Noral Tac storage bucket", folder / "backup-bucket-keys.json",
                       "the bucket secrets file does not read"};
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs with neither a session bus address nor a bus socket, so nothing can answer.
class NoBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            saved_address_ = a;
        if (const char* r = std::getenv("XDG_RUNTIME_DIR"))
            saved_runtime_ = r;
        folder_ = fresh_folder("nt-secrets");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_address_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
        if (saved_runtime_)
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(folder_);
    }
    fs::path folder_;
    std::optional<std::string> saved_address_;
    std::optional<std::string> saved_runtime_;
};

TEST_F(NoBus, TheFileHoldsTheSecretsOwnerOnlyAndGoesWithTheLast) {
    EXPECT_FALSE(secret_service_answers());
    EXPECT_EQ(current_secret_backend(), SecretBackend::file);
    const auto shelf = shelf_in(folder_ / "data");
    // A permissive umask must not widen the file, nor its temporary.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(store_secret(shelf, "b-id", "second \"secret\" \xc3\xa9"));
    ASSERT_TRUE(store_secret(shelf, "a-id", "first"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(shelf.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_text(shelf.file), "{\"a-id\":\"first\",\"b-id\":\"second \\\"secret\\\" \xc3\xa9\"}");
    EXPECT_FALSE(fs::exists(folder_ / "data" / "backup-bucket-keys.json.tmp"));

    auto found = lookup_secret(shelf, "b-id");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::string>("second \"secret\" \xc3\xa9"));
    auto missing = lookup_secret(shelf, "c-id");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(remove_secret(shelf, "a-id"));
    ASSERT_TRUE(remove_secret(shelf, "no-such-id"));
    EXPECT_TRUE(fs::exists(shelf.file));
    ASSERT_TRUE(remove_secret(shelf, "b-id"));
    EXPECT_FALSE(fs::exists(shelf.file));
    ASSERT_TRUE(remove_secret(shelf, "b-id"));
}

TEST_F(NoBus, AnUnreadableFileFailsEveryUseAndIsLeftAsItWas) {
    const auto shelf = shelf_in(folder_);
    const std::string_view bad[] = {
        "[\"x\"]", "{\"a\":1}", "{\"a\":\"x\"} junk", "{\"a\":\"x\"}{}", "", "{\"a\":\"\xff\"}",
    };
    for (const auto text : bad) {
        write_text(shelf.file, text);
        auto read = read_secret_file(shelf);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message, "the bucket secrets file does not read");
        auto stored = store_secret(shelf, "id", "s");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message, "the bucket secrets file does not read");
        EXPECT_FALSE(lookup_secret(shelf, "id"));
        EXPECT_EQ(file_text(shelf.file), text);
    }
}

TEST(SecretMap, ReadsOneObjectOfTexts) {
    auto spaced = deserialize_secret_map("{\"a\":\"1\",\"a\":\"2\",\"b\":\"\"} \t\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, (SecretMap{{"a", "2"}, {"b", ""}}));
    auto empty = deserialize_secret_map("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(serialize_secret_map({{"z", "\x01"}, {"b", "\xe2\x82\xac"}}),
              "{\"b\":\"\xe2\x82\xac\",\"z\":\"\\u0001\"}");
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool any_file_holds(const fs::path& root, std::string_view needle) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error) && file_text(it->path()).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Needs a session bus with an unlocked keyring: the ctest entry starts both
// (tests/platform/secret_service_test.sh).
TEST(SecretService, OneItemPerIdAndNoFile) {
    const char* wanted = std::getenv("NT_TEST_SECRET_SERVICE");
    if (wanted == nullptr || std::string_view(wanted) != "1")
        GTEST_SKIP() << "runs under secret_service_test.sh";
    ASSERT_TRUE(secret_service_answers());
    const auto folder = fresh_folder("nt-secret-service");
    const auto shelf = shelf_in(folder);
    const std::string secret = "kr-Secret-9f1c\xc3\xa9";
    // A secret stored while the keyring was away moves into it with the next store.
    write_text(shelf.file, "{\"place-1\":\"stale-secret-77\",\"place-2\":\"other-88\"}");
    ASSERT_TRUE(store_secret(shelf, "place-1", secret));
    EXPECT_EQ(file_text(shelf.file), "{\"place-2\":\"other-88\"}");
    ASSERT_TRUE(store_secret(shelf, "place-3", "third-secret-55"));

    EXPECT_EQ(run_output("secret-tool lookup kind backup-bucket id place-1"), secret);
    EXPECT_EQ(run_output("secret-tool lookup kind backup-bucket id place-3"), "third-secret-55");
    auto found = lookup_secret(shelf, "place-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::string>(secret));
    // The file's secret is still found while the keyring has none for it.
    auto old = lookup_secret(shelf, "place-2");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, std::optional<std::string>("other-88"));

    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(any_file_holds(folder, secret));
    EXPECT_FALSE(any_file_holds(home, secret));
    EXPECT_FALSE(any_file_holds(home, "third-secret-55"));

    ASSERT_TRUE(remove_secret(shelf, "place-1"));
    ASSERT_TRUE(remove_secret(shelf, "place-2"));
    EXPECT_EQ(run_output("secret-tool lookup kind backup-bucket id place-1"), "");
    EXPECT_FALSE(fs::exists(shelf.file));
    auto gone = lookup_secret(shelf, "place-1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace nt::platform
