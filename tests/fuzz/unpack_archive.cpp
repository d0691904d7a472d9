// An archive's bytes, unpacked into a staging folder inside a folder of the run: whatever
// the bytes, nothing appears outside the staging folder, a failed unpack leaves no staging
// folder behind, and a successful one leaves exactly the manifest's files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "archive/unpack.hpp"
#include "fuzz_target.hpp"

namespace fs = std::filesystem;

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const nt::fuzz::TempFolder folder("nt-fuzz-unpack");
    const fs::path archive = folder.path() / "archive.zip";
    const fs::path parent = folder.path() / "parent";
    const fs::path staging = parent / "staging";
    std::error_code ignored;
    fs::remove_all(parent, ignored);
    fs::create_directory(parent);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto manifest = nt::archive::unpack_archive_to_staging(archive, staging);
    std::size_t outside = 0;
    for (const auto& entry : fs::directory_iterator(parent))
        outside += entry.path() != staging;
    NT_FUZZ_CHECK(outside == 0);
    if (!manifest) {
        NT_FUZZ_CHECK(!fs::exists(staging));
        NT_FUZZ_CHECK(!nt::archive::fmt_archive_error(manifest.error()).empty());
        return;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        files += entry.is_regular_file();
    NT_FUZZ_CHECK(files == manifest->files.size());
    // Every listed file was unpacked and matched its digest, so each digest is the canonical
    // text, and the held form gives it back.
    for (const auto& listed : manifest->files) {
        const std::string text = listed.sha256.text();
        NT_FUZZ_CHECK(text.size() == 64);
        NT_FUZZ_CHECK(nt::records::Sha256Text(text) == listed.sha256);
    }
}
