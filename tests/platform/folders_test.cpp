#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace nt::platform {
namespace {

TEST(LibraryPath, FollowsTheDataFolderRules) {
    struct Case {
        DataFolderInputs in;
        std::string want;
    };
    const Case cases[] = {
        {{"/data/x", "/xdg", "/home/u"}, "/data/x/noraltac.db"},
        {{"", "/xdg", "/home/u"}, "noraltac.db"},  // set but empty: the bare file name
        {{nullptr, "/xdg", "/home/u"}, "/xdg/noraltac/noraltac.db"},
        {{nullptr, "relative", "/home/u"}, "/home/u/.local/share/noraltac/noraltac.db"},
        {{nullptr, nullptr, "/home/u"}, "/home/u/.local/share/noraltac/noraltac.db"},
        {{nullptr, nullptr, nullptr}, "noraltac.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_library_db_path(c.in).string(), c.want);
    EXPECT_EQ(data_folder_of("noraltac.db"), ".");
    EXPECT_EQ(data_folder_of("/a/b/noraltac.db"), "/a/b");
}

TEST(LibraryPath, ReadsTheEnvironment) {
    ::setenv("NORALTAC_DATA_DIR", "/tmp/nt-env-test", 1);
    EXPECT_EQ(resolve_library_db_path().string(), "/tmp/nt-env-test/noraltac.db");
    ::unsetenv("NORALTAC_DATA_DIR");
}

TEST(PrivateFolders, CreatesMissingFoldersWithOwnerOnlyAccess) {
    const auto root =
        std::filesystem::temp_directory_path() / ("nt-folders-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto deep = root / "a" / "b";
    const mode_t old = ::umask(0);
    EXPECT_FALSE(create_private_folders(deep));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(create_private_folders(deep));  // existing: fine
    std::ofstream(root / "file") << "x";
    EXPECT_TRUE(create_private_folders(root / "file" / "sub"));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nt::platform
