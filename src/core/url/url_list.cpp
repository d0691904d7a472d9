/*
 * Searches a URL list linearly by host alone; scheme, port and path play no part.
 */
#include "core/url/url_list.hpp"

namespace nt::url {

bool url_list_contains(const std::deque<Url>& list, const Url& url) {
    for (const Url& item : list) {
        if (item.has_host() == url.has_host() && item.host() == url.host())
            return true;
    }
    return false;
}

}  // namespace nt::url
