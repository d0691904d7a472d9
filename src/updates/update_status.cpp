#include "updates/update_status.hpp"

#include "core/json_write.hpp"
#include "core/overloaded.hpp"
#include "core/time.hpp"

namespace nt::updates {

namespace {

constexpr std::string_view k_state_names[] = {
    "unknown",     "checking",   "up_to_date", "check_failed", "available",
    "downloading", "installing", "failed",     "pacman",
};
static_assert(std::size(k_state_names) == std::variant_size_v<UpdateStatus>);

}  // namespace

std::string_view update_problem_name(UpdateProblem problem) {
    switch (problem) {
        case UpdateProblem::no_connection:
            return "no_connection";
        case UpdateProblem::bad_signature:
            return "bad_signature";
        case UpdateProblem::password_cancelled:
            return "password_cancelled";
        case UpdateProblem::install_failed:
            return "install_failed";
        case UpdateProblem::failed:
            return "failed";
    }
    return "failed";
}

std::string_view update_state_name(const UpdateStatus& status) {
    return k_state_names[status.index()];
}

std::string format_checked_at(std::chrono::system_clock::time_point t) {
    std::string text = format_datetime_utc(t);
    // The shared formatter ends in "Z"; this record spells the offset out.
    text.pop_back();
    text += "+00:00";
    return text;
}

std::string write_update_status(const UpdateStatus& status) {
    using namespace update_state;
    json::JsonWriter w;
    w.begin_object().key("state").string(update_state_name(status));
    std::visit(
        Overloaded{
            [](const Unknown&) {},
            [](const Checking&) {},
            [](const Pacman&) {},
            [&](const UpToDate& s) { w.key("checked_at").string(format_checked_at(s.checked_at)); },
            [&](const CheckFailed& s) {
                w.key("checked_at").string(format_checked_at(s.checked_at));
            },
            [&](const Available& s) {
                w.key("version").string(s.version);
                w.key("notes").begin_array();
                for (const auto& line : s.notes)
                    w.string(line);
                w.end_array();
                w.key("notes_url").string(s.notes_url);
            },
            [&](const Downloading& s) {
                w.key("version").string(s.version);
                w.key("received").unsigned_integer(s.received);
                w.key("total");
                if (s.total)
                    w.unsigned_integer(*s.total);
                else
                    w.null();
            },
            [&](const Installing& s) { w.key("version").string(s.version); },
            [&](const Failed& s) {
                w.key("version").string(s.version);
                w.key("problem").string(update_problem_name(s.problem));
            },
        },
        status);
    w.end_object();
    return w.take();
}

}  // namespace nt::updates
