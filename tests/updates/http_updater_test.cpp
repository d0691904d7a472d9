/*
 * Runs the real updater over HTTPS against a local server, from reading the feed to replacing an
 * AppImage file. publish() writes a package and a feed into the served directory, settings()
 * points an updater at them, and the tests then call check(), download() and install() in that
 * order or in part. The second fixture puts the same updater behind the Updates object and follows
 * it through the statuses it emits. Server, keys and served files are shared by a suite's tests,
 * so a test has to publish its own feed before it checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>

#include "core/runtime_asio.hpp"
#include "update_test_support.hpp"
#include "updates/updates.hpp"

namespace nt::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace update_state;
using test_support::base64;

// The real updater against a local HTTPS server with a private CA; packages are signed
// with the minisign tool.
class HttpUpdaterTest : public testing::Test {
  protected:
    // Runs once for each suite, and the derived flow fixture counts as a suite of its own, so the
    // static fields are filled again after the first suite's teardown. The directory has to come
    // first because certificates, keys and served files all go into it, and the server last
    // because it needs the certificates.
    static void SetUpTestSuite() {
        dir_ = new nt::test::TempDir;
        www_ = dir_->path() / "www";
        fs::create_directory(www_);
        ASSERT_TRUE(nt::test::make_test_certificates(dir_->path(), certs_));
        ASSERT_TRUE(test_support::make_key_pair(dir_->path(), "maker", maker_));
        ASSERT_TRUE(test_support::make_key_pair(dir_->path(), "forger", forger_));
        server_ = new nt::test::HttpsServer(dir_->path(), www_, certs_);
        ASSERT_TRUE(server_->running());
    }
    // The server goes before the directory it serves from.
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }

    // Settings that work against the local server: the private CA is named, and 1.1.0 is the
    // version a feed has to beat. No AppImage path is set, so a test that installs must add one.
    UpdateSettings settings(std::string_view feed = "/latest.json") {
        UpdateSettings s;
        s.feed_address = server_->url(feed);
        s.public_key = base64(nt::test::read_file(maker_.public_file));
        s.changelog_address = "https://example.test/tac/changelog/";
        s.running_version = "1.1.0";
        s.processor_name = "x86_64";
        s.ca_file = certs_.ca.string();
        s.request_timeout = 20s;
        return s;
    }

    // Publishes a package and a feed naming it; answers the package bytes.
    std::string publish(std::string_view feed_version, std::string_view signed_version,
                        const test_support::KeyPair& signer, std::string_view name = "app",
                        bool sign = true) {
        // The literal is split after \x7f because a hexadecimal escape takes every hex digit that
        // follows, and the E of ELF is one.
        const std::string package =
            "\x7f"
            "ELF program " +
            std::string(name) + " " + std::string(200'000, 'p');
        // The package must be on disk before it is signed, since sign_file is given its path.
        nt::test::write_file(www_ / std::string(name), package);
        std::string signature;
        if (sign) {
            signature = base64(test_support::sign_file(
                signer, www_ / std::string(name),
                "timestamp:1\tfile:app\tversion:" + std::string(signed_version)));
        }
        // Replaces the feed of any earlier call. In these raw strings the \n of the notes stays a
        // backslash and an n, which is the JSON escape for a line break; the tests therefore
        // expect a real line break in the parsed notes.
        nt::test::write_file(
            www_ / "latest.json",
            R"({"version":")" + std::string(feed_version) +
                R"(","notes":"- One\n- Two","platforms":{"linux-x86_64-appimage":{"url":")" +
                server_->url("/" + std::string(name)) + R"(","signature":")" + signature +
                R"("}}})");
        return package;
    }

    static inline nt::test::TempDir* dir_ = nullptr;
    static inline fs::path www_;
    static inline nt::test::TestCertificates certs_;
    static inline test_support::KeyPair maker_;
    static inline test_support::KeyPair forger_;
    static inline nt::test::HttpsServer* server_ = nullptr;
};

TEST_F(HttpUpdaterTest, FindsANewerVersionAndDownloadsItsVerifiedPackage) {
    const std::string package = publish("1.2.0", "1.2.0", maker_);
    auto updater = make_http_updater(settings());
    ASSERT_TRUE(updater) << updater.error().message;
    auto found = (*updater)->check();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.2.0");
    EXPECT_EQ((*found)->notes, "- One\n- Two");
    EXPECT_EQ((*found)->download_url, server_->url("/app"));

    // The callback's first value is the size of the newest piece, not a running total, so the
    // pieces have to add up to the package size.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto bytes = (*updater)->download(**found,
                                      [&](std::uint64_t n, std::optional<std::uint64_t> t) {
                                          received += n;
                                          total = t;
                                      },
                                      {});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(total, package.size());
}

TEST_F(HttpUpdaterTest, NoUpdateWhenTheFeedIsNotNewer) {
    // Each package is properly signed for the version its feed names, so the version alone
    // explains why nothing is offered.
    for (const char* version : {"1.1.0", "1.0.0", "1.1.0-beta.1"}) {
        publish(version, version, maker_);
        auto found = (*make_http_updater(settings()))->check();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, std::nullopt) << version;
    }
    auto empty = (*make_http_updater(settings("/no-content")))->check();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::nullopt);

    auto missing = (*make_http_updater(settings("/status/404")))->check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, UpdaterErrorKind::other);

    auto untrusted_settings = settings();
    // Without the private CA the server's certificate cannot be verified. That counts as a network
    // problem, whereas the failed feed request above is reported as other.
    untrusted_settings.ca_file.reset();
    auto untrusted = (*make_http_updater(untrusted_settings))->check();
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, UpdaterErrorKind::network);
}

TEST_F(HttpUpdaterTest, RefusesPackagesWhoseSignatureDoesNotHold) {
    struct Case {
        std::string_view what;
        std::string_view signed_version;
        const test_support::KeyPair* signer;
        bool sign;
    };
    // Each row breaks one thing. In the first, the key is right but the signed comment names 1.1.5
    // while the feed offers 1.2.0, so a genuine signature for a different version must not pass.
    const Case cases[] = {
        {"signed for another version", "1.1.5", &maker_, true},
        {"signed by another key", "1.2.0", &forger_, true},
        {"no signature", "1.2.0", &maker_, false},
    };
    for (const auto& c : cases) {
        publish("1.2.0", c.signed_version, *c.signer, "app", c.sign);
        auto updater = std::move(*make_http_updater(settings()));
        auto found = updater->check();
        // check() still succeeds here: signatures are judged only in download(), once the package
        // bytes are there.
        ASSERT_TRUE(found && *found) << c.what;
        auto bytes = updater->download(**found, {}, {});
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error().kind, UpdaterErrorKind::bad_signature)
            << c.what << ": " << bytes.error().message;
    }
    // The right signature of a file that changed after signing.
    publish("1.2.0", "1.2.0", maker_);
    auto updater = std::move(*make_http_updater(settings()));
    auto found = updater->check();
    // Has to happen between check() and download(), so that the signature already read from the
    // feed no longer fits the file.
    nt::test::write_file(www_ / "app", "replaced");
    auto bytes = updater->download(**found, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, UpdaterErrorKind::bad_signature);

    // A package that cannot be fetched is a network problem, not a bad signature, so the two stay
    // distinguishable for the caller.
    Update gone = **found;
    gone.download_url = server_->url("/status/404");
    bytes = updater->download(gone, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, UpdaterErrorKind::network);
}

TEST_F(HttpUpdaterTest, InstallingReplacesTheAppImageOnly) {
    const fs::path appimage = dir_->path() / "Noral_Tac.AppImage";
    nt::test::write_file(appimage, "old program");
    // An unusual mode, so that a replacement file created with default permissions would be
    // noticed.
    ASSERT_EQ(::chmod(appimage.c_str(), 0750), 0);

    auto s = settings();
    s.appimage_path = appimage;
    // install() takes these bytes without any signature; verification belongs to download(), so
    // callers should pass on only what that returned.
    ASSERT_TRUE((*make_http_updater(s))->install("new program"));
    EXPECT_EQ(nt::test::read_file(appimage), "new program");
    struct stat st;
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves only the permission bits to
    // compare.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    for (const auto& entry : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos);

    // With no AppImage path there is no file to replace, and install() must report that instead of
    // succeeding.
    const auto not_appimage = (*make_http_updater(settings()))->install("new program");
    ASSERT_FALSE(not_appimage);
    EXPECT_EQ(not_appimage.error().kind, UpdaterErrorKind::other);
}

// The whole flow with the real updater: check, download, verify, install.
class HttpUpdatesFlowTest : public HttpUpdaterTest {
  protected:
    // Builds an Updates object whose factory makes the real updater from its own copy of the
    // settings. Periodic checks are off, so the test's own call is the only check, and the marker
    // path names a file that these tests do not create.
    std::shared_ptr<Updates> start(UpdateSettings s) {
        UpdatesContext c;
        c.runtime = &runtime_;
        c.pool = &pool_;
        c.make_updater = [s] { return make_http_updater(s); };
        c.emit = [this](const UpdateStatus& status) {
            // The test thread reads the same list in wait_for, so both sides hold the mutex.
            std::lock_guard lock(mutex_);
            emitted_.push_back(status);
            changed_.notify_all();
        };
        c.write_line = [](std::string_view) {};
        c.channel_marker = dir_->path() / "no-marker";
        c.changelog_address = s.changelog_address;
        c.periodic_checks = false;
        return start_update_checks(std::move(c));
    }
    bool wait_for(const UpdateStatus& wanted) {
        std::unique_lock lock(mutex_);
        // Searches every status emitted so far, not just the latest, so one that came before the
        // wait or was quickly followed by another is still found. After 60 seconds without it the
        // result is false.
        return changed_.wait_for(lock, 60s, [&] {
            return std::find(emitted_.begin(), emitted_.end(), wanted) != emitted_.end();
        });
    }

    // Members are destroyed in reverse order, so the pool and the runtime go before the mutex,
    // condition and list that emit uses. Keep those three declared first.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UpdateStatus> emitted_;
    Runtime runtime_{2};
    BlockingPool pool_{2};
};

TEST_F(HttpUpdatesFlowTest, InstallsAVerifiedUpdateIntoTheAppImage) {
    const std::string package = publish("1.2.0", "1.2.0", maker_);
    const fs::path appimage = dir_->path() / "flow.AppImage";
    nt::test::write_file(appimage, "old");
    auto s = settings();
    s.appimage_path = appimage;
    auto updates = start(s);

    auto checked = spawn_future(runtime_, updates->check_for_updates()).get();
    ASSERT_TRUE(checked);
    // The notes "- One\n- Two" arrive as two items without their dashes, and the version is added
    // to the changelog address as a fragment.
    EXPECT_EQ(*checked, UpdateStatus(Available{
                            "1.2.0", {"One", "Two"}, "https://example.test/tac/changelog/#1.2.0"}));
    // Success only means that the install was started; its outcome has to be awaited through the
    // statuses.
    ASSERT_TRUE(updates->install_update());
    ASSERT_TRUE(wait_for(Installing{"1.2.0"}));
    // The install runs right after the status says so; once the file changed it is done.
    for (int i = 0; i < 600 && nt::test::read_file(appimage) != package; ++i)
        std::this_thread::sleep_for(50ms);
    // The loop above gives up after 600 * 50 ms = 30 seconds, and then this comparison reports the
    // failure.
    EXPECT_EQ(nt::test::read_file(appimage), package);
}

TEST_F(HttpUpdatesFlowTest, ABadSignatureEndsAsFailedAndLeavesTheProgramAlone) {
    // The feed promises 1.2.0 but the package is signed for 1.0.0, so the update is offered as
    // Available and fails only once its download is verified.
    publish("1.2.0", "1.0.0", maker_);
    const fs::path appimage = dir_->path() / "kept.AppImage";
    nt::test::write_file(appimage, "old");
    auto s = settings();
    s.appimage_path = appimage;
    auto updates = start(s);
    auto checked = spawn_future(runtime_, updates->check_for_updates()).get();
    ASSERT_TRUE(checked && std::holds_alternative<Available>(*checked));
    ASSERT_TRUE(updates->install_update());
    ASSERT_TRUE(wait_for(Failed{"1.2.0", UpdateProblem::bad_signature}));
    // The status alone would not show that the file was left untouched.
    EXPECT_EQ(nt::test::read_file(appimage), "old");
}

}  // namespace
}  // namespace nt::updates
