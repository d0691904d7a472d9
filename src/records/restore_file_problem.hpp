#pragma once

// The JSON form of why a backup copy was refused, carried under "problem" by the outcomes
// of the restore commands.

#include <string>

#include "store/library_inspection.hpp"

namespace nt::json {
class JsonWriter;
}

namespace nt::records {

// {"problem": name, then the choice's own keys}.
void serialize_LibraryFileProblem(json::JsonWriter& writer,
                                  const store::LibraryFileProblem& problem);
std::string library_file_problem_json(const store::LibraryFileProblem& problem);

}  // namespace nt::records
