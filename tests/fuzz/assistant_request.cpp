// One assistant-tool request as the capture socket hands it over: any message value, with
// any tool name and arguments, against a small real library with access to add. The
// handler never fails: every input gives one JSON object with `ok`; a tool answer carries
// the access level, and only a changing tool leaves changed bookmarks or a saved link.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/assistant_requests.hpp"
#include "capture/mcp_settings.hpp"
#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "store/bookmark_writes.hpp"
#include "store/collections.hpp"
#include "store/db.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"

namespace {

namespace fs = std::filesystem;

// The library of this process, removed again when the process ends (the fuzzer starts a
// new process every few thousand inputs).
struct Library {
    fs::path root;
    nt::db::Connection connection;
    ~Library() {
        connection = nt::db::Connection();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Library make_library() {
    char folder_template[] = "/tmp/nt-fuzz-assistant-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (folder == nullptr)
        std::abort();
    const fs::path root(folder);
    auto opened = nt::store::open_library({root / "noraltac.db", root / "backups"},
                                          nt::store::library_migrations(),
                                          nt::store::k_library_schema_version,
                                          nt::store::library_sql_hooks());
    if (!opened)
        std::abort();
    nt::db::Connection c = std::move(opened->connection);
    for (int i = 1; i <= 3; ++i) {
        nt::store::NewBookmark link;
        link.url = "https://fuzz.test/" + std::to_string(i);
        link.domain = "fuzz.test";
        link.tags = std::vector<std::string>{"t" + std::to_string(i)};
        if (!nt::store::insert_bookmark_unless_url_exists(c, link))
            std::abort();
    }
    if (!nt::capture::save_mcp_access_setting(c, nt::capture::Access::read_and_add))
        std::abort();
    return Library{root, std::move(c)};
}

nt::db::Connection& library() {
    static Library library = make_library();
    return library.connection;
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    auto value = nt::json::parse_json(nt::fuzz::as_text(data, size));
    if (!value)
        return;
    nt::store::UndoJournal journal;
    const auto done = nt::assistant::handle_assistant_tool_request(
        library(), journal, *value, std::chrono::system_clock::now());
    auto reply = nt::json::parse_json(done.reply);
    NT_FUZZ_CHECK(reply.has_value() && reply->is_object());
    NT_FUZZ_CHECK(reply->contains("ok") && (*reply)["ok"].is_boolean());
    if ((*reply)["ok"].get<bool>())
        NT_FUZZ_CHECK(reply->contains("access"));
    else
        NT_FUZZ_CHECK(reply->contains("code") && reply->contains("message"));
    NT_FUZZ_CHECK(done.changed.size() <= 1);
    NT_FUZZ_CHECK(journal.entries.size() == done.changed.size());
}
