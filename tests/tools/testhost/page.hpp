#pragma once

// The page as the test host serves it: the front end's own page with the platform record
// and the HTTP command bridge run first, as inline scripts the content policy names by hash.

#include <string>
#include <string_view>

namespace nt::testhost {

// 32 random lower-case hexadecimal characters from the kernel's random source.
std::string new_run_token();

// Equal texts, compared in time that depends only on their lengths.
bool same_token(std::string_view given, std::string_view expected);

// The bridge script with the run's token in place of its placeholder.
std::string shim_script(std::string_view token);

// "'sha256-BASE64'": the content-policy source that allows exactly this inline script.
std::string script_hash_source(std::string_view script);

// The page with each script wrapped in an inline <script> element, in order, before its
// first <script (before </head> when it has none, else at the start).
std::string inject_scripts(std::string_view html, std::string_view first_script,
                           std::string_view second_script);

// The policy with the sources added to script-src and connect-src 'self' present.
std::string policy_with_scripts(std::string_view policy, std::string_view first_script,
                                std::string_view second_script);

}  // namespace nt::testhost
