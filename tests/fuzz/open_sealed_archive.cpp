// A sealed archive as bytes, opened with a fixed key pair (the seeds are sealed to it) and
// read for its key id: every file gives the plain file or an error, the error leaves no file
// beside the destination, and a key id is read exactly when the header passes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "archive/key_file.hpp"
#include "archive/sealing.hpp"
#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

// The seeds' key: private key bytes 0x01, 0x02, ..., 0x20.
const nt::archive::ArchiveKeyPair& fixed_pair() {
    static const nt::archive::ArchiveKeyPair pair = [] {
        std::array<std::uint8_t, 32> key{};
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<std::uint8_t>(i + 1);
        return nt::archive::archive_key_pair_from_private(key);
    }();
    return pair;
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const nt::fuzz::TempFolder folder("nt-fuzz-sealed");
    const fs::path sealed = folder.path() / "sealed.nta";
    const fs::path plain = folder.path() / "plain";
    std::error_code ignored;
    fs::remove(plain, ignored);
    {
        std::ofstream out(sealed, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto opened = nt::archive::open_sealed_archive(fixed_pair(), sealed, plain);
    const auto id = nt::archive::read_sealed_archive_key_id(sealed);
    if (opened) {
        NT_FUZZ_CHECK(id && *id == fixed_pair().id);
        NT_FUZZ_CHECK(fs::exists(plain));
    } else {
        NT_FUZZ_CHECK(!nt::archive::fmt_seal_error(opened.error()).empty());
        NT_FUZZ_CHECK(!fs::exists(plain));
    }
    NT_FUZZ_CHECK(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()) ==
                  (opened ? 2 : 1));
    // The header alone decides the key id: a full header of version 1 always gives one.
    const bool full_header = size >= 112 && std::equal(data, data + 5, "NTA1\x01");
    NT_FUZZ_CHECK(id.has_value() == full_header);
    if (id)
        NT_FUZZ_CHECK(id->size() == 16);
}
