#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/sqlite.hpp"

namespace nt::db::testing {

// A fresh folder per test, removed afterwards.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nt-db-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline Connection open_or_fail(const std::string& path,
                               OpenFlags flags = OpenFlags::read_write_create) {
    auto connection = Connection::open(path, flags);
    if (!connection) {
        ADD_FAILURE() << "open " << path << ": " << connection.error().message;
        return {};
    }
    return std::move(*connection);
}

// The integer in the first column of the statement's first row, or -1 on failure.
inline std::int64_t scalar_int(Connection& connection, std::string_view sql) {
    auto value = connection.query_row(sql, [](const Row& row) { return row.get<std::int64_t>(0); });
    if (!value) {
        ADD_FAILURE() << sql << ": " << value.error().message;
        return -1;
    }
    return *value;
}

}  // namespace nt::db::testing
