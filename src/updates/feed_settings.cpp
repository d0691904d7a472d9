#include "updates/feed_settings.hpp"

#include <fstream>
#include <iterator>
#include <utility>

namespace nt::updates {

std::expected<UpdateSettings, std::string> update_settings_for_feed(
    std::string feed_address, const std::filesystem::path& key_file,
    std::optional<std::string> ca_file) {
    std::ifstream in(key_file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        return std::unexpected("cannot read the update key " + key_file.string());
    UpdateSettings s = built_in_update_settings();
    s.feed_address = std::move(feed_address);
    s.public_key = std::move(key);
    s.ca_file = std::move(ca_file);
    return s;
}

}  // namespace nt::updates
