// The list reader on any bytes: an answer always, and an accepted list within its bounds,
// every link and feed already in the form the rules give (checking it again changes
// nothing), positions running over links and feeds together.

#include <cstddef>
#include <cstdint>
#include <set>
#include <variant>

#include "core/text.hpp"
#include "fuzz_target.hpp"
#include "lists/format.hpp"
#include "lists/text_rules.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::lists;
    const auto list = parse_list_file(nt::fuzz::as_text(data, size));
    if (!list) {
        NT_FUZZ_CHECK(!list_read_error_message(list.error()).empty());
        return;
    }
    NT_FUZZ_CHECK(!list->title.empty() && nt::count_chars(list->title) <= k_max_title_chars);
    NT_FUZZ_CHECK(list->links.size() + list->feeds.size() <= k_max_list_items);
    NT_FUZZ_CHECK(list->sections <= k_max_list_sections);
    NT_FUZZ_CHECK(list->newer == (list->version != "1.0"));
    std::set<std::uint32_t> at;
    for (const auto& link : list->links) {
        NT_FUZZ_CHECK(link.tags.size() <= k_max_link_tags);
        const auto again = clean_list_link_url(link.url);
        NT_FUZZ_CHECK(std::holds_alternative<std::string>(again) && std::get<std::string>(again) == link.url);
        if (link.title)
            NT_FUZZ_CHECK(!link.title->empty() && nt::count_chars(*link.title) <= k_max_entry_title_chars);
        NT_FUZZ_CHECK(at.insert(link.at).second);
    }
    for (const auto& feed : list->feeds) {
        const auto again = check_list_feed_url(feed.url);
        NT_FUZZ_CHECK(std::holds_alternative<std::string>(again) && std::get<std::string>(again) == feed.url);
        NT_FUZZ_CHECK(at.insert(feed.at).second);
    }
    NT_FUZZ_CHECK(at.empty() || *at.rbegin() == at.size() - 1);
}
