#include "shell/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "shell/command.hpp"

namespace nt::shell {

CallArgs::CallArgs() : json_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
CallArgs::CallArgs(nlohmann::json value)
    : json_(std::make_unique<nlohmann::json>(std::move(value))) {}
CallArgs::CallArgs(Bytes) {}
CallArgs CallArgs::bytes_payload() {
    return CallArgs(Bytes{});
}
CallArgs::CallArgs(CallArgs&&) noexcept = default;
CallArgs& CallArgs::operator=(CallArgs&&) noexcept = default;
CallArgs::~CallArgs() = default;

json::CommandArgs CallArgs::view() const {
    return json_ ? json::CommandArgs::of(*json_) : json::CommandArgs::bytes_payload();
}

Answer reject_with_text(std::string_view text) {
    std::string value;
    json::write_json_string_value(value, text);
    return Answer::reject(std::move(value));
}

void Responder::answer(Answer answer) && {
    if (!send_)
        return;
    Send send = std::move(send_);
    send_ = nullptr;
    send(std::move(answer));
}

std::string command_not_found_text(std::string_view name) {
    std::string m = "Command ";
    m += name;
    m += " not found";
    return m;
}

}  // namespace nt::shell
