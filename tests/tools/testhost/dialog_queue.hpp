#pragma once

// The file dialogs of the test host: nobody is there to choose, so a test queues the
// answers beforehand (POST /test/dialogs) and reads back what each dialog asked for
// (GET /test/dialogs). A dialog that finds the queue empty is dismissed, as a person
// closing it would.

#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop.hpp"

namespace nt::testhost {

class DialogQueue {
  public:
    // Takes {"answers": [answer, ...]} where an answer is {"path": "/abs/file"} (chosen),
    // {"cancel": true} (dismissed) or {"uri": "..."} (a choice that names no local file, as a
    // remote location in the chooser would).
    // Answers {"queued": n} or the refusal's text.
    std::expected<std::string, std::string> add_answers(std::string_view body);
    // {"asked": [{"kind","filters","folder","name","parent"}, ...], "queued": n}.
    std::string report();

    // The headless host's dialog: records the ask and hands out the next answer.
    std::expected<shell::FileChoice, std::string> answer(const shell::FileDialog& dialog,
                                                         bool have_main_window);

  private:
    struct Answer {
        enum class Kind { path, cancel, uri } kind = Kind::cancel;
        std::string text;
    };
    std::mutex mutex_;
    std::deque<Answer> answers_;
    // Each ask's compact JSON object.
    std::vector<std::string> asked_;
};

}  // namespace nt::testhost
