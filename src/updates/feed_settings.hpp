#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "updates/update_settings.hpp"

namespace nt::updates {

// The build's settings pointed at another feed, whose releases are checked with the minisign
// public key file at key_file, trusting ca_file when given: what test runs update from.
std::expected<UpdateSettings, std::string> update_settings_for_feed(
    std::string feed_address, const std::filesystem::path& key_file,
    std::optional<std::string> ca_file);

}  // namespace nt::updates
