/*
 * Gathers the commands of all families into one table and finds a command by its exact name. The
 * first use of the table collects the rows, checks the names and indexes them by length; a name
 * that breaks a rule aborts the program. After that the table is only read, so lookups need no
 * lock. A lookup turns the length of the name into a template argument and compares just the
 * commands of that length, word by word. Dispatching a call is such a lookup followed by running
 * the command.
 */
#include "commands/command_table.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "commands/registration.hpp"
#include "shell/dispatcher.hpp"

namespace nt::commands {

namespace {

// The two limits are tied to other code: same_bytes does not compile below 4 bytes, and
// find_command has one case per length. With a higher upper limit but no new case, a longer name
// would pass the check in table() and never be found.
constexpr std::size_t k_shortest_name = 4;
constexpr std::size_t k_longest_name = 26;

// The order of these calls is the order of the rows in command_table(). A family left out here is
// unknown to the dispatcher, even if its function exists.
std::vector<Command> assemble() {
    CommandRows rows;
    add_desktop_shell_commands(rows);
    add_web_content_commands(rows);
    add_capture_commands(rows);
    add_backup_commands(rows);
    add_library_file_commands(rows);
    add_duplicate_commands(rows);
    add_settings_commands(rows);
    add_assistant_access_commands(rows);
    add_desktop_option_commands(rows);
    add_offline_commands(rows);
    add_listing_commands(rows);
    add_bookmark_commands(rows);
    add_bulk_commands(rows);
    add_trash_commands(rows);
    add_tag_commands(rows);
    add_collection_commands(rows);
    add_maintenance_commands(rows);
    add_preview_commands(rows);
    add_feed_commands(rows);
    add_list_commands(rows);
    add_account_commands(rows);
    add_sync_commands(rows);
    return std::move(rows).take();
}

// The rows' positions by name length, built once with the table; matching then only
// walks the short chain of its length.
struct ByLength {
    // Positions in the table, grouped by name length; the commands of length n are order[start[n]]
    // up to, but not including, order[start[n + 1]]. For names of 4, 12 and 4 bytes, order is {0,
    // 2, 1}, start[4] is 0, start[5] to start[12] are 2 and start[13] is 3.
    std::vector<std::uint16_t> order;
    // Two more than the longest length: one because counting starts at 0, one for the bound that
    // closes the last group.
    std::array<std::uint16_t, k_longest_name + 2> start{};
};

struct Table {
    std::vector<Command> commands;
    ByLength by_length;
};

// The name is printed with its length because a string_view need not end in a zero byte.
[[noreturn]] void refuse_table(const char* why, std::string_view name) {
    std::fprintf(stderr, "command table: %s: %.*s\n", why, static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

ByLength index_by_length(const std::vector<Command>& commands) {
    ByLength index;
    // Runs one length past the longest to write the closing bound, then breaks. Bounds and
    // positions have 16 bits, so the index holds for at most 65535 commands.
    for (std::size_t n = k_shortest_name; n <= k_longest_name + 1; ++n) {
        index.start[n] = static_cast<std::uint16_t>(index.order.size());
        if (n > k_longest_name)
            break;
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].name.size() == n)
                index.order.push_back(static_cast<std::uint16_t>(i));
    }
    return index;
}

const Table& table() {
    // Never destroyed: tasks still running at exit keep references into it.
    static const Table* const built = [] {
        // The index stays empty until the names are checked. C++ runs this initializer once, also
        // when several threads ask first at the same time.
        auto* t = new Table{assemble(), {}};
        for (std::size_t i = 0; i < t->commands.size(); ++i) {
            const auto name = t->commands[i].name;
            // A name outside the limits would fall in no group of the index and could not be
            // found, so it stops the program here.
            if (name.size() < k_shortest_name || name.size() > k_longest_name)
                refuse_table("a name is not 4 to 26 bytes long", name);
            // Compares with the earlier rows only, which is enough to see each pair once. Of two
            // equal names a lookup would reach just the first.
            for (std::size_t j = 0; j < i; ++j)
                if (t->commands[j].name == name)
                    refuse_table("a name is given twice", name);
        }
        t->by_length = index_by_length(t->commands);
        return t;
    }();
    return *built;
}

// memcpy because a name can start at an address not aligned for the word. The value depends on the
// byte order of the machine, which does not matter as words are only tested for equality.
inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint32_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Compares N bytes as whole words: 4-byte words below 8 bytes, 8-byte words below 16,
// 16-byte blocks from there; the last word or block overlaps the one before it when N is
// not a multiple of the width.
template <std::size_t N>
inline bool same_bytes(const char* a, const char* b) {
    static_assert(N >= 4);
    if constexpr (N < 8) {
        // For 6 bytes the words start at 0 and 2 and cover 0 to 3 and 2 to 5; for 4 bytes both are
        // the same word.
        return ((load32(a) ^ load32(b)) | (load32(a + N - 4) ^ load32(b + N - 4))) == 0;
    } else if constexpr (N < 16) {
        // For 13 bytes the words start at 0 and 5 and cover 0 to 7 and 5 to 12, so nothing past
        // the end is read.
        return ((load64(a) ^ load64(b)) | (load64(a + N - 8) ^ load64(b + N - 8))) == 0;
    } else {
        std::uint64_t diff = 0;
        // The strict bound leaves the last block to the line after the loop. For 16 bytes the loop
        // does not run; for 20 it takes 0 to 15 and the last block 4 to 19.
        for (std::size_t i = 0; i + 16 < N; i += 16)
            diff |= (load64(a + i) ^ load64(b + i)) | (load64(a + i + 8) ^ load64(b + i + 8));
        diff |= (load64(a + N - 16) ^ load64(b + N - 16)) | (load64(a + N - 8) ^ load64(b + N - 8));
        return diff == 0;
    }
}

// `name` must have N readable bytes, which find_command ensures by switching on the size. An empty
// group has equal bounds and gives null.
template <std::size_t N>
const Command* match_length(const Table& t, const char* name) {
    const auto& index = t.by_length;
    for (std::size_t k = index.start[N]; k < index.start[N + 1]; ++k) {
        const Command& candidate = t.commands[index.order[k]];
        if (same_bytes<N>(name, candidate.name.data()))
            return &candidate;
    }
    return nullptr;
}

}  // namespace

std::size_t table_row_size() {
    return sizeof(Command);
}

// Ends the program, since rows of another size cannot be read as elements of this table.
void refuse_row_layout(std::size_t family_row_size) {
    std::fprintf(stderr,
                 "command table: a family of rows was compiled against another layout of a "
                 "command (%zu bytes, the table's are %zu); rebuild it\n",
                 family_row_size, sizeof(Command));
    std::abort();
}

std::span<const Command> command_table() {
    return table().commands;
}

const Command* find_command(std::string_view name) {
    const Table& t = table();
    const char* p = name.data();
    // N has to be known at compile time, so each length needs its own case. Other lengths, the
    // empty name included, answer null without reading the text.
    switch (name.size()) {
        case 4:
            return match_length<4>(t, p);
        case 5:
            return match_length<5>(t, p);
        case 6:
            return match_length<6>(t, p);
        case 7:
            return match_length<7>(t, p);
        case 8:
            return match_length<8>(t, p);
        case 9:
            return match_length<9>(t, p);
        case 10:
            return match_length<10>(t, p);
        case 11:
            return match_length<11>(t, p);
        case 12:
            return match_length<12>(t, p);
        case 13:
            return match_length<13>(t, p);
        case 14:
            return match_length<14>(t, p);
        case 15:
            return match_length<15>(t, p);
        case 16:
            return match_length<16>(t, p);
        case 17:
            return match_length<17>(t, p);
        case 18:
            return match_length<18>(t, p);
        case 19:
            return match_length<19>(t, p);
        case 20:
            return match_length<20>(t, p);
        case 21:
            return match_length<21>(t, p);
        case 22:
            return match_length<22>(t, p);
        case 23:
            return match_length<23>(t, p);
        case 24:
            return match_length<24>(t, p);
        case 25:
            return match_length<25>(t, p);
        case 26:
            return match_length<26>(t, p);
        default:
            return nullptr;
    }
}

}  // namespace nt::commands

namespace nt::shell {

// False means the name is unknown; `call` has not been moved from then, so the caller can still
// answer it. True says only that the command was found and handed to run_command, not that it
// succeeded.
bool dispatch_command(Call&& call) {
    const Command* command = commands::find_command(call.name);
    if (command == nullptr)
        return false;
    run_command(*command, std::move(call));
    return true;
}

}  // namespace nt::shell
