#pragma once

// The JSON forms of the undo journal: the action kind of an entry and the answer of `undo`.

#include <string>

#include "core/json_write.hpp"
#include "store/undo_journal.hpp"

namespace nt::records {

// The action kind as a plain JSON text ("keep", "edit", ..., "finished").
void serialize_JournalAction(json::JsonWriter& writer, store::JournalAction action);

// Tagged by its first field "outcome": "undone" with "action" and "bookmarks", "conflict",
// "gone" and "no_collection" with "action" and "title", "nothing" alone.
void serialize_UndoOutcome(json::JsonWriter& writer, const store::UndoOutcome& outcome);
// The compact text of the answer of `undo`.
std::string serialize_undo_outcome(store::UndoOutcome outcome);

}  // namespace nt::records
