#pragma once

// The import of a browser's bookmark file: read without any lock, written in one
// transaction with progress events while it writes. The transaction runs on a connection
// of its own, so that the library lock is held only for moments and other commands go on
// reading the library as it was meanwhile.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "library_io/bookmark_file.hpp"
#include "library_io/bookmark_import.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/db_state.hpp"

namespace nt::commands {

// The writing step of the import, on the calling thread (a blocking-pool job). One
// transaction: after an error or a crash nothing of it is in the library. The library lock
// is taken only to find the library's file and for the commit; meanwhile the library
// connection reads the library as it was, and every other write waits, without the library
// lock, for the import's commit (the state's beside_writers marks it; shell/library_writes.hpp).
shell::CommandResult<library_io::ImportOutcome> write_import_beside_library(
    shell::DbState& state, const library_io::ParsedBookmarkFile& file, bool to_inbox,
    const library_io::ImportProgressSink& progress);

boost::asio::awaitable<shell::CommandResult<shell::JsonText>> import_html_bookmarks(
    shell::AppHandle app, std::shared_ptr<shell::DbState> state, std::string html_content,
    std::optional<bool> to_inbox);

}  // namespace nt::commands
