/*
 * Builds an installable bundle: a ZIP file holding a manifest, an icon and a copy of the server
 * program. The manifest comes from the shared tool table and the server's path, and the program is
 * read into memory before any output is created. The archive is then written to a partial file
 * beside the destination, flushed, closed and renamed into place. The order matters, because the
 * destination is replaced only once the whole archive has been written.
 */
#include "assistant/mcpb_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/fd.hpp"
#include "archive/zip_writer.hpp"
#include "mcp_tools/tool_specs.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"

#ifndef NT_APP_VERSION
// Stands in only when the build defines no version; the manifest carries the value as it is.
#define NT_APP_VERSION "0.0.0"
#endif
#ifndef NT_PRODUCT_HOMEPAGE
#define NT_PRODUCT_HOMEPAGE "https://noraltac.example/"
#endif

namespace nt::assistant {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using archive::Fd;

constexpr std::uint8_t k_icon[] = {
#include "assistant/bundle_icon.inc"
};

// The program copy must stay executable when the bundle is unpacked: a mode only counts
// when the entry says it was made on Unix.
constexpr archive::ZipStyle k_bundle_style{
    .dos_time = 0,
    .dos_date = 0,
    .made_by = 0x0314,  // Unix, ZIP 2.0
    .utf8_flag_always = true,
    .allow_zip64 = false,
};
// The leading 0100000 marks a regular file, as in st_mode; the rest are the permissions, here with
// the execute bits.
constexpr std::uint32_t k_program_mode = 0100755;
constexpr std::uint32_t k_file_mode = 0100644;
// Needed because the bundle style turns ZIP64 off. In the classic format this very value marks a
// size kept in a ZIP64 field, so the largest program accepted is one byte smaller.
constexpr std::uint64_t k_classic_zip_limit = 0xFFFFFFFFu;

std::string os_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) >= k_classic_zip_limit)
        return std::unexpected(
            std::string("the file would reach 4 GiB, more than a classic ZIP file holds"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The size from fstat is only a first guess, and reading goes on until read returns 0. A full
    // buffer has to grow first, since a request for zero bytes would also return 0 and look like
    // the end. A file of 1000 bytes fills the buffer, which grows to 66536; the next read gives 0,
    // and the buffer shrinks back to 1000.
    for (;;) {
        if (done == bytes.size())
            bytes.resize(bytes.size() + 65536);
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything, so it is simply tried
            // again.
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Swaps the extension and keeps the directory: "tac.mcpb" becomes "tac.partial" beside it. Staying
// in that directory matters because rename cannot move a file across file systems.
fs::path partial_path(const fs::path& destination) {
    fs::path out = destination;
    out.replace_extension("partial");
    return out;
}

std::expected<void, std::string> write_bundle(int fd, const fs::path& path,
                                              std::string_view manifest,
                                              std::span<const std::uint8_t> program) {
    archive::ZipWriter zip(fd, path, k_bundle_style);
    const auto text = std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    const archive::EntryStyle file{true, k_file_mode};
    if (auto added = zip.add_bytes("manifest.json", text, file); !added)
        return std::unexpected(archive::fmt_archive_error(added.error()));
    if (auto added = zip.add_bytes("icon.png", k_icon, file); !added)
        return std::unexpected(archive::fmt_archive_error(added.error()));
    if (auto added = zip.add_bytes(k_bundle_server_entry, program, {true, k_program_mode}); !added)
        return std::unexpected(archive::fmt_archive_error(added.error()));
    // Entries alone do not make a readable archive: finishing writes the directory at its end, so
    // a failure here counts like a failed entry.
    if (auto done = zip.finish(); !done)
        return std::unexpected(archive::fmt_archive_error(done.error()));
    return {};
}

}  // namespace

Json bundle_manifest(const fs::path& server) {
    Json tools = Json::array();
    for (const auto& tool : mcp_tools::TOOL_SPECS)
        tools.push_back(Json{{"description", tool.title}, {"name", tool.name}});
    // The archive entry, the entry point and the command share this one constant, so the manifest
    // names the file that was packed. The server's path goes through to_valid because a Linux path
    // may hold any bytes, while JSON text has to be valid UTF-8.
    const std::string entry(k_bundle_server_entry);
    return Json{
        {"author", {{"name", "Noral"}, {"url", NT_PRODUCT_HOMEPAGE}}},
        {"compatibility", {{"platforms", Json::array({"linux"})}}},
        {"description", "Search your Noral Tac bookmarks and save links to Inbox."},
        {"display_name", "Noral Tac"},
        {"homepage", NT_PRODUCT_HOMEPAGE},
        {"icon", "icon.png"},
        {"license", "GPL-3.0-only"},
        {"manifest_version", "0.3"},
        {"name", "noral-tac"},
        {"server",
         {{"entry_point", entry},
          {"mcp_config",
           {{"args", Json::array()},
            {"command", "${__dirname}/" + entry},
            {"env", {{"NORALTAC_MCP_SERVER", utf8::to_valid(server.native())}}}}},
          {"type", "binary"}}},
        {"tools", std::move(tools)},
        {"version", NT_APP_VERSION},
    };
}

std::expected<void, std::string> build_mcpb_bundle(const fs::path& server,
                                                   const fs::path& destination) {
    const std::string manifest = json::write_json_value_pretty(bundle_manifest(server));
    // Read before the partial file is opened, so an unreadable server leaves nothing to clean up.
    auto program = read_whole_file(server);
    if (!program)
        return std::unexpected(std::move(program.error()));

    const fs::path temporary = partial_path(destination);
    // A partial file left by an interrupted run is emptied and used again.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return std::unexpected(os_error_text(errno));
    // Whatever stops the bundle half way, no partial file is left beside the destination.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        fd.close();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(std::move(text));
    };
    if (auto written = write_bundle(fd.get(), temporary, manifest, *program); !written)
        return fail(std::move(written.error()));
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0)
        return fail(os_error_text(errno));
    // Closing can still report a write error, so its result is checked. The descriptor is already
    // given up here, so the clean-up is done without `fail`, and errno is saved first because
    // removing the file may change it.
    if (fd.close() != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(os_error_text(error));
    }
    // Replaces an existing destination in one step: another program opening that path finds the
    // old bundle or the new one, not a half-written file.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(os_error_text(error));
    }
    return {};
}

}  // namespace nt::assistant
