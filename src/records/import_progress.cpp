#include "records/import_progress.hpp"

namespace nt::records {

void serialize_ImportProgress(const ImportProgress& progress, json::JsonWriter& w) {
    w.begin_object();
    w.key("done").unsigned_integer(progress.done);
    w.key("total").unsigned_integer(progress.total);
    w.end_object();
}

std::string import_progress_payload(const ImportProgress& progress) {
    json::JsonWriter w;
    serialize_ImportProgress(progress, w);
    return w.take();
}

}  // namespace nt::records
