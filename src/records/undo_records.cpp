#include "records/undo_records.hpp"

#include <type_traits>
#include <variant>

#include "records/bookmark_records.hpp"

namespace nt::records {

void serialize_JournalAction(json::JsonWriter& w, store::JournalAction action) {
    w.string(store::journal_action_name(action));
}

namespace {
std::string_view outcome_name(const store::UndoOutcome& outcome) {
    switch (outcome.index()) {
        case 0:
            return "undone";
        case 1:
            return "conflict";
        case 2:
            return "gone";
        case 3:
            return "no_collection";
        default:
            return "nothing";
    }
}
}  // namespace

void serialize_UndoOutcome(json::JsonWriter& w, const store::UndoOutcome& outcome) {
    w.begin_object();
    w.key("outcome").string(outcome_name(outcome));
    std::visit(
        [&](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (!std::is_same_v<O, store::UndoNothing>) {
                w.key("action");
                serialize_JournalAction(w, o.action);
            }
            if constexpr (std::is_same_v<O, store::UndoUndone>) {
                w.key("bookmarks").begin_array();
                for (const auto& b : o.bookmarks)
                    serialize_bookmark(w, b);
                w.end_array();
            } else if constexpr (!std::is_same_v<O, store::UndoNothing>) {
                w.key("title").string(o.title);
            }
        },
        outcome);
    w.end_object();
}

std::string serialize_undo_outcome(store::UndoOutcome outcome) {
    json::JsonWriter w;
    serialize_UndoOutcome(w, outcome);
    return w.take();
}

}  // namespace nt::records
