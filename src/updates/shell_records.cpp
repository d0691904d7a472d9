#include "updates/shell_records.hpp"

#include <algorithm>
#include <limits>

#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::updates {

namespace {

std::uint64_t cap_u32(std::uint64_t n) {
    return std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

std::string write_list_download_progress(const ListDownloadProgress& progress) {
    json::JsonWriter w;
    w.begin_object();
    w.key("ticket").unsigned_integer(progress.ticket);
    w.key("received").unsigned_integer(cap_u32(progress.received));
    w.key("total");
    if (progress.total)
        w.unsigned_integer(cap_u32(*progress.total));
    else
        w.null();
    w.end_object();
    return w.take();
}

const json::ChoiceReader<Scope>& scope_reader() {
    static const json::ChoiceReader<Scope> reader{"Scope",
                                                  {
                                                      {"missing", Scope::missing},
                                                      {"all", Scope::all},
                                                  }};
    return reader;
}

}  // namespace nt::updates
