#include "commands/library_replaced.hpp"

namespace nt::commands {

void after_library_replaced(const shell::AppHandle&, db::Connection&) {}

}  // namespace nt::commands
