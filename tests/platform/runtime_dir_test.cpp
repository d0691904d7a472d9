#include "platform/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace nt::platform {
namespace {

namespace fs = std::filesystem;

class RuntimeFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("nt-runtime-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::create_directories(root / "tmp");
        in.uid = ::geteuid();
        in.run_user_root = root / "run";
        in.tmp_root = root / "tmp";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path run_user() const { return root / "run" / std::to_string(in.uid); }
    fs::path tmp_folder() const { return root / "tmp" / ("noraltac-" + std::to_string(in.uid)); }

    static void make_folder(const fs::path& p, mode_t mode) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path root;
    RuntimeFolderInputs in;
};

TEST_F(RuntimeFolderTest, PrefersThePrivateRunUserFolder) {
    make_folder(run_user(), 0700);
    const auto got = runtime_folder(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, run_user() / "noraltac");
    EXPECT_EQ(mode_of(*got), 0700u);
    EXPECT_TRUE(runtime_folder(in));  // found the second time
}

TEST_F(RuntimeFolderTest, FallsBackToTmpWhenTheRunUserFolderIsNotPrivate) {
    const std::function<void()> setups[] = {
        [] {},  // missing
        [&] { make_folder(run_user(), 0755); },
        [&] {
            fs::create_directories(root / "elsewhere");
            ::chmod((root / "elsewhere").c_str(), 0700);
            fs::create_symlink(root / "elsewhere", run_user());
        },
    };
    for (std::size_t i = 0; i < std::size(setups); ++i) {
        fs::remove_all(run_user());
        fs::remove_all(tmp_folder());
        setups[i]();
        const auto got = runtime_folder(in);
        ASSERT_TRUE(got) << i << ": " << got.error().message;
        EXPECT_EQ(*got, tmp_folder()) << i;
        EXPECT_EQ(mode_of(*got), 0700u) << i;
    }
}

TEST_F(RuntimeFolderTest, RefusesAPremadeTmpFolderThatIsNotPrivate) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* error_part;
    };
    const Case cases[] = {
        {"group bits", [&] { make_folder(tmp_folder(), 0750); }, "open to other users (mode 0750)"},
        {"other bits", [&] { make_folder(tmp_folder(), 0701); }, "open to other users"},
        {"world writable", [&] { make_folder(tmp_folder(), 0777); }, "open to other users"},
        {"link to a private folder",
         [&] {
             make_folder(root / "target", 0700);
             fs::create_symlink(root / "target", tmp_folder());
         },
         "not a real folder"},
        {"a file", [&] { std::ofstream(tmp_folder()) << "x"; }, "not a real folder"},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp_folder());
        fs::remove_all(root / "target");
        c.make();
        const auto got = runtime_folder(in);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().message.find(c.error_part), std::string::npos)
            << c.what << ": " << got.error().message;
    }
}

TEST_F(RuntimeFolderTest, RefusesAFolderOfAnotherUser) {
    // Made by this process but asked for on behalf of another uid: the owner differs.
    make_folder(root / "tmp" / "noraltac-4242", 0700);
    in.uid = 4242;
    const auto got = runtime_folder(in);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("belongs to uid"), std::string::npos) << got.error().message;

    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another owner needs root";
    in.uid = 0;
    make_folder(tmp_folder(), 0700);
    ASSERT_EQ(::chown(tmp_folder().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(runtime_folder(in));
}

TEST_F(RuntimeFolderTest, RefusesABadFolderInsideThePrivateRunUserFolder) {
    make_folder(run_user(), 0700);
    make_folder(run_user() / "noraltac", 0755);
    EXPECT_FALSE(runtime_folder(in));
}

}  // namespace
}  // namespace nt::platform
