/*
 * Turns library text, client names and database errors into bounded strings for an assistant's
 * replies. A client name that is not recognised goes through the same cleaning and cutting as
 * library text. Error sentences are put together from fixed words, so the database's own message
 * does not reach the assistant.
 */
#include "assistant/assistant_text.hpp"

#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "store/tags.hpp"

namespace nt::assistant {

std::string clean_text_for_assistant(std::string_view text, std::size_t max_chars) {
    std::string cleaned = strip_invisible_chars(text);
    // Counted after stripping, so invisible characters use up none of the bound. A cut text is one
    // character longer than max_chars: 350 letters with a bound of 300 give 300 letters and the
    // ellipsis.
    if (count_chars(cleaned) <= max_chars)
        return cleaned;
    std::string cut = take_first_chars(cleaned, max_chars);
    cut += "\u2026";
    return cut;
}

std::string recognise_assistant_client(std::string_view client) {
    const std::string_view trimmed = trim_white_space(client);
    const std::string lower = store::unicode_lower_case(trimmed);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> k_known{{
        {"claude", "Claude"},
        {"claude-ai", "Claude"},
        {"claude-desktop", "Claude"},
        {"claude desktop", "Claude"},
        {"claude-code", "Claude Code"},
        {"claude code", "Claude Code"},
        {"vscode", "VS Code"},
        {"visual studio code", "VS Code"},
        {"visual-studio-code", "VS Code"},
    }};
    // The whole lower-cased name has to match: " Claude-Code " gives "Claude Code", while
    // "claude-code-2" matches no row and comes back trimmed in its own case.
    for (const auto& [name, display] : k_known) {
        if (lower == name)
            return std::string(display);
    }
    if (lower.starts_with("cursor"))
        return "Cursor";
    return clean_text_for_assistant(trimmed, 100);
}

std::string assistant_library_error_text(const DbError& error) {
    if (error.kind == DbError::Kind::no_row)
        return std::string(k_no_such_bookmark);
    std::string_view kind = "DatabaseError";
    // Only SQLite errors are told apart further. Other kinds, and codes without a case below, keep
    // the general word.
    if (error.kind == DbError::Kind::sqlite) {
        switch (database_error_to_command_error(error).code) {
            case ErrorCode::not_found:
                kind = "NotFound";
                break;
            case ErrorCode::conflict:
                kind = "Conflict";
                break;
            case ErrorCode::database_busy:
                kind = "DatabaseBusy";
                break;
            case ErrorCode::read_only:
                kind = "ReadOnly";
                break;
            case ErrorCode::disk_full:
                kind = "DiskFull";
                break;
            case ErrorCode::invalid_request:
                kind = "InvalidRequest";
                break;
            default:
                break;
        }
    }
    return "Noral Tac could not use its library (" + std::string(kind) + "). Try again later.";
}

}  // namespace nt::assistant
