#pragma once

// Libraries for the inspection and restore tests: real files opened the way the
// application opens them, and a full dump to compare two libraries by.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/library_test_support.hpp"
#include "store/schema_fixture.hpp"

namespace nt::store::testing {

// Every schema object, the two header values and every row of every stored table.
inline std::string dump_library(db::Connection& c) {
    std::string out = "application_id " + std::to_string(scalar_int(c, "PRAGMA application_id")) +
                      "\nuser_version " + std::to_string(scalar_int(c, "PRAGMA user_version")) +
                      "\n";
    auto schema = c.prepare(
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY name");
    EXPECT_TRUE(schema.has_value());
    std::vector<std::string> tables;
    auto rows = schema->for_each_row([&](const db::Row& row) {
        const auto type = *row.get<std::string>(0);
        const auto name = *row.get<std::string>(1);
        const auto sql = *row.get<std::string>(3);
        out += type + " " + name + " " + *row.get<std::string>(2) + " " + sql + "\n";
        if (type == "table" && !sql.starts_with("CREATE VIRTUAL"))
            tables.push_back(name);
    });
    EXPECT_TRUE(rows.has_value());
    for (const auto& table : tables) {
        auto st = c.prepare("SELECT * FROM \"" + table + "\"");
        EXPECT_TRUE(st.has_value()) << table;
        if (!st)
            continue;
        std::vector<std::string> lines;
        auto each = st->for_each_row([&](const db::Row& row) {
            std::string line;
            for (int i = 0; i < row.column_count(); ++i) {
                const auto type = st->column_type(i);
                line += '|';
                switch (type ? *type : db::ValueType::null) {
                    case db::ValueType::blob: {
                        const db::Blob blob = *st->column_blob(i);
                        for (const auto b : blob)
                            line += std::to_string(b) + ",";
                        break;
                    }
                    case db::ValueType::null:
                        line += "NULL";
                        break;
                    case db::ValueType::integer:
                        line += std::to_string(*st->column_int64(i));
                        break;
                    case db::ValueType::real:
                        line += std::to_string(*st->column_double(i));
                        break;
                    case db::ValueType::text:
                        line += "'" + *st->column_text(i) + "'";
                        break;
                }
            }
            lines.push_back(std::move(line));
        });
        EXPECT_TRUE(each.has_value()) << table;
        std::sort(lines.begin(), lines.end());
        out += "-- " + table + "\n";
        for (const auto& line : lines)
            out += line + "\n";
    }
    return out;
}

inline std::string dump_library_file(const std::filesystem::path& path) {
    auto c = db::testing::open_or_fail(path.string(), db::OpenFlags::read_only);
    return dump_library(c);
}

// An opened library at data/noraltac.db of a fresh folder.
struct OpenLibraryFolder : LibraryFolder {
    db::Connection connection;
    OpenLibraryFolder() {
        auto opened = open();
        if (!opened) {
            ADD_FAILURE() << opened.error().detail;
            return;
        }
        connection = std::move(opened->connection);
    }
    std::int64_t add(std::string_view url, std::string_view title) {
        return insert_bookmark_for_test(connection, url, title);
    }
};

}  // namespace nt::store::testing
