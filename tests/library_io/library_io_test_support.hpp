/*
 * Gives tests an open library in a temporary folder, with helpers that fail the test on a database
 * error, and a scope that switches the process time zone.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "library_io/export_fixture.hpp"
#include "store/library_test_support.hpp"

namespace nt::library_io::testing {

using store::testing::LibraryFolder;
using store::testing::scalar_int;

// A fresh library in a temporary folder.
class LibraryTest : public ::testing::Test {
  protected:
    // A fixture that overrides this must call it first, since the helpers need the open
    // connection.
    void SetUp() override {
        auto opened = folder.open();
        ASSERT_TRUE(opened.has_value());
        c = std::move(opened->connection);
    }
    void fill_fixture() {
        auto r = fill_export_fixture(c);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    void exec(std::string_view sql) {
        auto r = c.exec_batch(sql);
        ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    }
    std::string text(std::string_view sql) { return store::testing::text_of(c, sql); }

    // Declared before the connection, so it is destroyed after it.
    LibraryFolder folder;
    db::Connection c;
};

// Sets the process time zone for one test; the old one comes back afterwards.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        // Copied before setenv, which may invalidate the pointer.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    // Empty means TZ was not set, so the destructor unsets it.
    std::optional<std::string> old_;
};

}  // namespace nt::library_io::testing
