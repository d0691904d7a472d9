#pragma once

// Plain bookmark rows for the sync benchmarks, written in one statement so that filling a
// large library costs little beside what a benchmark measures.

#include <string>

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"

namespace nt::bench {

// count example.com pages with a title and a description, in one transaction.
inline void insert_plain_bookmarks(db::Connection& c, int count) {
    auto tx = must(db::Transaction::begin(c), "begin");
    must(c.exec_batch("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                      std::to_string(count) +
                      ") INSERT INTO bookmarks (uid, url, title, description, domain, created_at, "
                      "updated_at) SELECT printf('00000003-0000-4000-8000-%012x', i), "
                      "'https://example.com/page/' || i, 'A bookmark title number ' || i, "
                      "'Some description of the page ' || i, 'example.com', "
                      "'2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z' FROM k"),
         "insert");
    must(tx.commit(), "commit");
}

}  // namespace nt::bench
