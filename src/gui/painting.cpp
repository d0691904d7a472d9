/*
 * Scans the device folder for a render node and records the outcome in the process environment.
 */
#include "gui/painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace nt::gui {

bool gl_is_software_only(const std::filesystem::path& dri_folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dri_folder, error), end;
         !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().starts_with("renderD"))
            return false;
    }
    // A missing or unreadable folder also ends here, through `error`.
    return true;
}

void choose_page_painting() {
    // Even an empty value counts as set.
    if (std::getenv(k_cpu_painting_variable) != nullptr)
        return;
    if (gl_is_software_only("/dev/dri"))
        ::setenv(k_cpu_painting_variable, "1", 0);
}

}  // namespace nt::gui
