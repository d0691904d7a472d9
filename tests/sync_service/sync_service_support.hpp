#pragma once

// What the sync service tests share: a data folder of their own, an application with its
// library state registered, and a key store that can be told to be locked.

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "records/base64.hpp"
#include "shell/app_core.hpp"
#include "shell/db_state.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"
#include "sync_service/protection.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service::testing {

namespace fs = std::filesystem;

// A key store in memory; `unavailable` plays a locked or silent secret store.
struct MemoryKeyStore final : SyncKeyStore {
    std::mutex mutex;
    std::optional<std::string> key;
    bool unavailable = false;
    int stores = 0;

    std::expected<Found, std::string> find() override {
        std::lock_guard hold(mutex);
        if (unavailable)
            return Found{std::nullopt, true, "locked"};
        return Found{key, false, {}};
    }
    std::expected<void, std::string> store(std::string_view text) override {
        std::lock_guard hold(mutex);
        if (unavailable)
            return std::unexpected(std::string("locked"));
        key = std::string(text);
        ++stores;
        return {};
    }
};

// An access token whose middle part names the account ("sub"), as the account service's do.
inline std::string token_of(std::string_view account) {
    const std::string claims = R"({"sub":")" + std::string(account) + R"("})";
    std::string piece = records::encode_base64(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(claims.data()), claims.size()));
    while (piece.ends_with('='))
        piece.pop_back();
    return "h." + piece + ".s";
}

inline fs::path fresh_folder(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path folder = fs::temp_directory_path() /
                      ("nt-sync-service-" + std::string(name) + "-" + info->name() + "-" +
                       std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An application on a data folder of its own, the sync state made as at set-up.
struct SyncApp {
    fs::path folder;
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    std::unique_ptr<shell::AppCore> core;
    std::shared_ptr<SyncState> state;

    // The start task runs only where a test asks for it.
    explicit SyncApp(fs::path data_folder, std::string relay = "wss://relay.example/v1/sync",
                     bool start_task = false)
        : folder(std::move(data_folder)) {
        core = std::make_unique<shell::AppCore>(shell::AppCoreOptions{1, 1});
        shell::register_library(core->states(), folder / "noraltac.db");
        SyncServiceOptions options;
        options.relay_address = std::move(relay);
        options.app_version = "1.2.3";
        options.protection = make_sync_protection(keys, {});
        options.start_task = start_task;
        init_sync_state(core->handle(), std::move(options));
        state = sync_state_of(core->handle());
    }
    shell::AppHandle app() const { return core->handle(); }

    // Opens the library as the library thread does and registers it.
    std::shared_ptr<shell::DbState> open_library() {
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        EXPECT_TRUE(opened) << opened.error().detail;
        auto db = shell::create_db_state(std::move(opened->connection));
        core->states().manage(db);
        return db;
    }
};

}  // namespace nt::sync_service::testing
