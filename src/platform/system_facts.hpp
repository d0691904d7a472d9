#pragma once

// Facts about this computer that a diagnostics report shows: which system it runs, the
// person's home folder, and whether the desktop is set to find its proxy through an
// auto-configuration script.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nt::platform {

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

struct SystemRelease {
    // PRETTY_NAME of os-release (else NAME and VERSION), when a file says.
    std::optional<std::string> distribution;
    // The kernel release uname gives, when it answers.
    std::optional<std::string> kernel;
};

// From /etc/os-release (else /usr/lib/os-release) and uname.
SystemRelease read_system_release();
// The distribution name as an os-release text gives it: PRETTY_NAME, else NAME and VERSION
// joined by a space, else nothing. Quotes and the shell escapes of the format are undone.
std::optional<std::string> distribution_from_os_release(std::string_view text);

// The one-line description of the system:
//   "<distribution> (kernel <release>), <arch>", "Linux (kernel <release>), <arch>" without
//   an os-release name, "<distribution>, <arch>" without a kernel release, and
//   "Linux, <arch>" when neither is known.
std::string describe_system(const SystemRelease& release, std::string_view architecture);
// describe_system of this computer.
std::string describe_this_system();

// $HOME when it is set and not empty, else the password database's home; none when neither
// gives one.
std::optional<std::filesystem::path> home_folder();

// Whether the desktop's proxy settings (GNOME's org.gnome.system.proxy) ask for an
// auto-configuration script with a non-empty address. False when the settings schema is not
// installed.
bool desktop_uses_proxy_auto_config();

// This computer's name as people see it: the host name, white space trimmed, every final
// ".local" and then every final ".lan" taken off; "Computer" when nothing is left (or the
// name is not UTF-8).
std::string computer_name();
std::string computer_name_from_host_name(std::string_view host_name);

}  // namespace nt::platform
