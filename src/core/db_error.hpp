#pragma once

#include <string>

namespace nt {

// A failure of the database layer, kept apart from command errors so that the store can
// pass it on unchanged and the command layer maps it once.
struct DbError {
    enum class Kind {
        no_row,  // a query that must yield a row yielded none
        sqlite,  // SQLite reported a failure (codes below are set)
        other,   // a value of the wrong type, a missing column, a parameter problem
    };
    Kind kind = Kind::other;
    int primary_code = 0;   // SQLite primary result code (extended & 0xff)
    int extended_code = 0;  // SQLite extended result code
    std::string message;

    static DbError no_row() { return {Kind::no_row, 0, 0, "Query returned no rows"}; }
    static DbError from_sqlite(int extended, std::string msg) {
        return {Kind::sqlite, extended & 0xff, extended, std::move(msg)};
    }
    static DbError other(std::string msg) { return {Kind::other, 0, 0, std::move(msg)}; }
};

}  // namespace nt
