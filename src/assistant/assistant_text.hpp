#pragma once

// The texts an assistant sees: every one is cleaned of invisible characters and cut to a
// bound, so that a library entry cannot smuggle control sequences or flood a reply.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/db_error.hpp"

namespace nt::assistant {

// Invisible characters removed; longer than `max_chars` characters: the first `max_chars`
// and "…".
std::string clean_text_for_assistant(std::string_view text, std::size_t max_chars);

// The name the settings page shows for the assistant application that called.
std::string recognise_assistant_client(std::string_view client);

// The sentence for a library operation that failed.
std::string assistant_library_error_text(const DbError& error);

inline constexpr std::string_view k_no_such_bookmark =
    "Noral Tac has no such bookmark outside the trash.";

}  // namespace nt::assistant
