#include "platform/native_messaging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nt::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class NativeMessagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("nt-native-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "app");
        places.program_folder = root / "app";
        places.home = root / "home";
        places.config_home = root / "home" / ".config";
        host = root / "app" / "noraltac-host";
    }
    void TearDown() override { fs::remove_all(root); }
    void make_host() {
        write_file(host, "#!/bin/sh\n");
        fs::permissions(host, fs::perms::owner_all);
    }

    fs::path root;
    fs::path host;
    NativeHostPlaces places;
};

TEST_F(NativeMessagingTest, ManifestBytes) {
    EXPECT_EQ(native_host_manifest(false, "/opt/noral/noraltac-host"),
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://hfmbakpcojdeingalpfkhcmeobjdnlgi/\",\n"
              "    \"chrome-extension://pgjlbnchaoemkdifbpjganhmlcoekfdb/\"\n"
              "  ],\n"
              "  \"description\": \"Noral Tac\",\n"
              "  \"name\": \"app.noral.tac\",\n"
              "  \"path\": \"/opt/noral/noraltac-host\",\n"
              "  \"type\": \"stdio\"\n"
              "}\n");
    EXPECT_EQ(native_host_manifest(true, "/opt/noral/noraltac-host"),
              "{\n"
              "  \"allowed_extensions\": [\n"
              "    \"noraltac@noral.app\"\n"
              "  ],\n"
              "  \"description\": \"Noral Tac\",\n"
              "  \"name\": \"app.noral.tac\",\n"
              "  \"path\": \"/opt/noral/noraltac-host\",\n"
              "  \"type\": \"stdio\"\n"
              "}\n");
}

TEST_F(NativeMessagingTest, RegisterRewritesOnlyWhatDiffersAndUnregisterKeepsOthers) {
    // No host program: nothing is written.
    auto missing = register_native_host(places);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, RegistrationFailure::host_missing);
    EXPECT_EQ(missing.error().text, host.string());
    EXPECT_FALSE(fs::exists(places.home));
    // Not executable counts as missing.
    write_file(host, "x");
    fs::permissions(host, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(register_native_host(places).has_value());
    make_host();

    ASSERT_TRUE(register_native_host(places).has_value());
    const auto manifests = native_manifest_places(places);
    ASSERT_EQ(manifests.size(), 5u);
    EXPECT_EQ(manifests[3].file, places.config_home / "BraveSoftware/Brave-Browser/NativeMessagingHosts/app.noral.tac.json");
    EXPECT_EQ(manifests[4].file, places.home / ".mozilla/native-messaging-hosts/app.noral.tac.json");
    for (const auto& m : manifests)
        EXPECT_EQ(read_file(m.file), native_host_manifest(m.firefox, host.string())) << m.file;

    // A second run leaves the files as they are; a hand edit is rewritten.
    struct stat before;
    ASSERT_EQ(::stat(manifests[0].file.c_str(), &before), 0);
    const auto old_time = fs::last_write_time(manifests[0].file) - std::chrono::hours(1);
    fs::last_write_time(manifests[0].file, old_time);
    write_file(manifests[1].file, "{\"edited\": true}\n");
    ASSERT_TRUE(register_native_host(places).has_value());
    EXPECT_EQ(fs::last_write_time(manifests[0].file), old_time);
    EXPECT_EQ(read_file(manifests[1].file), native_host_manifest(false, host.string()));
    // No temporary file is left beside a manifest.
    for (const auto& e : fs::directory_iterator(manifests[1].file.parent_path()))
        EXPECT_EQ(e.path().filename(), "app.noral.tac.json");

    // Another installation's manifest survives unregistering.
    write_file(manifests[2].file, native_host_manifest(false, "/elsewhere/noraltac-host"));
    ASSERT_TRUE(unregister_native_host(places).has_value());
    EXPECT_FALSE(fs::exists(manifests[0].file));
    EXPECT_FALSE(fs::exists(manifests[4].file));
    EXPECT_TRUE(fs::exists(manifests[2].file));
    ASSERT_TRUE(unregister_native_host(places).has_value());

    places.program_folder.reset();
    EXPECT_EQ(register_native_host(places).error().text, "cannot find the app's folder");
    EXPECT_FALSE(unregister_native_host(places).has_value());
}

TEST(HostRegistrationWanted, FollowsTheTwoVariables) {
    struct Case {
        const char* register_host;
        const char* data_dir;
        bool wanted;
    };
    const Case cases[] = {
        {nullptr, nullptr, true}, {"1", "/d", true}, {"0", nullptr, true},
        {nullptr, "/d", false},   {"0", "/d", false}, {"yes", "/d", false},
    };
    const char* saved_register = std::getenv("NORALTAC_REGISTER_HOST");
    const char* saved_data = std::getenv("NORALTAC_DATA_DIR");
    const std::string keep_register = saved_register ? saved_register : "";
    const std::string keep_data = saved_data ? saved_data : "";
    for (const auto& k : cases) {
        k.register_host ? ::setenv("NORALTAC_REGISTER_HOST", k.register_host, 1)
                        : ::unsetenv("NORALTAC_REGISTER_HOST");
        k.data_dir ? ::setenv("NORALTAC_DATA_DIR", k.data_dir, 1) : ::unsetenv("NORALTAC_DATA_DIR");
        EXPECT_EQ(host_registration_wanted(), k.wanted)
            << (k.register_host ? k.register_host : "-") << " " << (k.data_dir ? k.data_dir : "-");
    }
    saved_register ? ::setenv("NORALTAC_REGISTER_HOST", keep_register.c_str(), 1)
                   : ::unsetenv("NORALTAC_REGISTER_HOST");
    saved_data ? ::setenv("NORALTAC_DATA_DIR", keep_data.c_str(), 1) : ::unsetenv("NORALTAC_DATA_DIR");
}

}  // namespace
}  // namespace nt::platform
