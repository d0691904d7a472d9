// Entry names judged by safe_relative_archive_path: an accepted name is relative, made only
// of plain components, and joins below any folder without leaving it.

#include <cstddef>
#include <cstdint>

#include "archive/unpack.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto name = nt::fuzz::as_text(data, size);
    const auto path = nt::archive::safe_relative_archive_path(name);
    if (!path)
        return;
    NT_FUZZ_CHECK(path->is_relative() && !path->has_root_path());
    for (const auto& part : *path)
        NT_FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.native().find(':') == std::string::npos);
    const std::filesystem::path base = "/staging";
    NT_FUZZ_CHECK((base / *path).lexically_normal().native().starts_with("/staging/"));
}
