// The reader of the whole backup-folder.json on outside bytes: it never fails, and what it
// keeps is written to a file text that reads back as the same destinations.

#include <cstddef>
#include <cstdint>

#include "backup/destinations.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const auto quiet = [](std::string_view) {};
    auto loaded = nt::backup::read_backup_folder_text(text, quiet);
    auto written = nt::backup::serialize_backup_folder_file(loaded.contents);
    if (!written)
        return;  // a folder path that is no text is refused by the writer, by design
    auto again = nt::backup::read_backup_folder_text(*written, quiet);
    NT_FUZZ_CHECK(!again.damaged);
    NT_FUZZ_CHECK(!again.rewrite);
    NT_FUZZ_CHECK(again.contents == loaded.contents);
}
