#pragma once

// How the command table is put together. Each family of commands (one file in this folder)
// defines its bodies and adds its rows in one function:
//
//     void add_tag_commands(CommandRows& rows) {
//         rows.add(async_command("get_tags", params(db()), &get_tags));
//     }
//
// A new row goes into its family's function and nowhere else: the row's name is the only
// place the name is written, and the matcher is built from the rows. A new family declares
// its function below and is called from commands/command_table.cpp, in the order the table
// keeps. Every JSON argument names its reader (records/...); there is no reader that takes
// any JSON, so a record or choice is refused before any body, built or not, runs.

#include <cstddef>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/command.hpp"
#include "shell/managed_states.hpp"

namespace nt::commands {

using shell::Command;

// The size of a row as commands/command_table.cpp was compiled to see it.
std::size_t table_row_size();
[[noreturn]] void refuse_row_layout(std::size_t family_row_size);

class CommandRows {
  public:
    // RowSize is taken where the row is added, so each family's file instantiates its own
    // add with the layout it was compiled against: a family built against another version
    // of shell/command.hpp (an object left from another checkout) stops the table with a
    // plain message instead of having its rows read at the wrong offsets.
    template <std::size_t RowSize = sizeof(Command)>
    void add(Command command) {
        if (RowSize != table_row_size())
            refuse_row_layout(RowSize);
        rows_.push_back(std::move(command));
    }
    std::vector<Command> take() && { return std::move(rows_); }
    std::size_t size() const { return rows_.size(); }

  private:
    std::vector<Command> rows_;
};

// The states most rows take, by the keys of their parameter lists.
inline auto db() {
    return shell::state<shell::DbState>("state");
}
inline auto library() {
    return shell::state<shell::Library>("library");
}
inline auto feed_cache() {
    return shell::state<shell::FeedCache>("feedCache");
}
inline auto last_export() {
    return shell::state<shell::LastExport>("last");
}

// A reader that lives behind an accessor (records::bookmark_query_reader and the like),
// as a row's argument reader.
template <typename Get>
auto reader_of(Get get) {
    return [get](const nlohmann::json& value) { return get()(value); };
}

// The families, in table order.
void add_desktop_shell_commands(CommandRows& rows);
void add_web_content_commands(CommandRows& rows);
void add_capture_commands(CommandRows& rows);
void add_backup_commands(CommandRows& rows);
void add_library_file_commands(CommandRows& rows);
void add_duplicate_commands(CommandRows& rows);
void add_settings_commands(CommandRows& rows);
void add_assistant_access_commands(CommandRows& rows);
void add_desktop_option_commands(CommandRows& rows);
void add_offline_commands(CommandRows& rows);
void add_listing_commands(CommandRows& rows);
void add_bookmark_commands(CommandRows& rows);
void add_bulk_commands(CommandRows& rows);
void add_trash_commands(CommandRows& rows);
void add_tag_commands(CommandRows& rows);
void add_collection_commands(CommandRows& rows);
void add_maintenance_commands(CommandRows& rows);
void add_preview_commands(CommandRows& rows);
void add_feed_commands(CommandRows& rows);
void add_list_commands(CommandRows& rows);
void add_account_commands(CommandRows& rows);
void add_sync_commands(CommandRows& rows);

}  // namespace nt::commands
