#pragma once

// The assistant bundle: one ZIP file with a manifest, an icon and a copy of the tool server
// program, which assistant applications install with one click.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nt::assistant {

inline constexpr std::string_view k_bundle_server_entry = "server/noraltac-mcp";
inline constexpr std::string_view k_bundle_file_name = "noral-tac.mcpb";

// The manifest for a bundle whose program copy hands over to the installed `server`.
nlohmann::json bundle_manifest(const std::filesystem::path& server);

// Writes the bundle to `destination` through a temporary file beside it, which is removed
// again when anything fails; the text of the failure otherwise.
std::expected<void, std::string> build_mcpb_bundle(const std::filesystem::path& server,
                                                   const std::filesystem::path& destination);

}  // namespace nt::assistant
