#pragma once

// How the page's web process paints. WebKit paints through GL from two painting threads,
// each in a GL context of its own. Where no graphics driver is present (a virtual machine,
// a remote or headless session) GL is Mesa's software rasteriser, which reads the other
// contexts' queued draws while their threads add to them, and the web process dies of it,
// often within a minute of scrolling. There the page is painted on the processor instead.

#include <filesystem>

namespace nt::gui {

inline constexpr const char* k_cpu_painting_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri_folder` holds no render node (renderD*): GL can only be software.
bool gl_is_software_only(const std::filesystem::path& dri_folder);

// Sets the painting variable for the web processes still to come when GL is software only,
// unless the environment already names a choice. Call before any other thread starts.
void choose_page_painting();

}  // namespace nt::gui
