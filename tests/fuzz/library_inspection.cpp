// A file offered as a backup copy of the library, as bytes: written to a file of its own
// and judged by the inspection, which must give a count or a problem, never write to the
// file and never leave files of its own beside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "store/library_inspection.hpp"
#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const nt::fuzz::TempFolder folder("nt-fuzz-library");
    const fs::path file = folder.path() / "offered.sqlite";
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(file.string() + suffix, ignored);
    const auto bytes = nt::fuzz::as_text(data, size);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static_cast<void>(nt::store::inspect_library_file(file));

    NT_FUZZ_CHECK(read_all(file) == bytes);
    // Nor is anything made beside it.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        NT_FUZZ_CHECK(!fs::exists(file.string() + suffix));
}
