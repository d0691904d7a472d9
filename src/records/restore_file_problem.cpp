#include "records/restore_file_problem.hpp"

#include "core/json_write.hpp"

namespace nt::records {

void serialize_LibraryFileProblem(json::JsonWriter& writer,
                                  const store::LibraryFileProblem& problem) {
    struct Members {
        json::JsonWriter& w;
        void operator()(const store::FileNotDatabase&) const {
            w.key("problem").string("not_database");
        }
        void operator()(const store::FileNotOurs&) const { w.key("problem").string("not_ours"); }
        void operator()(const store::FileNewer& p) const {
            w.key("problem").string("newer");
            w.key("schema").integer(p.schema);
            w.key("supported").integer(p.supported);
        }
        void operator()(const store::FileDamaged& p) const {
            w.key("problem").string("damaged");
            w.key("detail").string(p.detail);
        }
        void operator()(const store::FileUnreadable& p) const {
            w.key("problem").string("unreadable");
            w.key("detail").string(p.detail);
        }
    };
    writer.begin_object();
    std::visit(Members{writer}, problem);
    writer.end_object();
}

std::string library_file_problem_json(const store::LibraryFileProblem& problem) {
    json::JsonWriter writer;
    serialize_LibraryFileProblem(writer, problem);
    return writer.take();
}

}  // namespace nt::records
