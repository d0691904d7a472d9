// The library's sync state over sync_meta rows taken from the bytes: pairs of key and value
// separated by "\n=\n", rows by "\n;\n". A load either succeeds or names a damaged row; what
// loads saves and loads again as the same hub and roster, with no key left behind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "fuzz_target.hpp"
#include "sync/library.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto opened = nt::db::Connection::open(":memory:");
    NT_FUZZ_CHECK(opened.has_value());
    auto& c = *opened;
    NT_FUZZ_CHECK(c.exec_batch("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) "
                               "WITHOUT ROWID")
                      .has_value());
    while (!rest.empty()) {
        const auto end = rest.find("\n;\n");
        const std::string_view row = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 3);
        const auto eq = row.find("\n=\n");
        if (eq == std::string_view::npos)
            continue;
        (void)c.execute("INSERT OR REPLACE INTO sync_meta (key, value) VALUES (?1, ?2)",
                        row.substr(0, eq), row.substr(eq + 3));
    }
    auto state = nt::sync::load_library_sync_state(c);
    if (!state) {
        NT_FUZZ_CHECK(state.error().message().starts_with("damaged sync data: sync_meta "));
        return;
    }
    NT_FUZZ_CHECK(nt::sync::save_library_sync_state(c, *state).has_value());
    auto again = nt::sync::load_library_sync_state(c);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(!again->library_key.has_value());
    NT_FUZZ_CHECK(again->hub == state->hub && again->roster == state->roster);
}
