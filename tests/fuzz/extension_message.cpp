// The browser extension's messages as the handler reads them: any JSON text gives a message
// or a refusal, and a refused message is answered with exactly "Unknown message" and no
// change to the contacts.

#include <cstddef>
#include <cstdint>

#include "capture/extension_messages.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = nt::fuzz::as_text(data, size);
    auto message = nt::json::read_json_text(text, &nt::capture::read_extension_message);
    if (message) {
        if (const auto* capture = std::get_if<nt::capture::CaptureMessage>(&*message))
            NT_FUZZ_CHECK(capture->reading == true || capture->reading == false);
        return;
    }
    // The handler does not touch the library for a refused message.
    static nt::db::Connection none;
    nt::store::Connections contacts;
    auto answer = nt::capture::handle_extension_message(none, contacts, message, {});
    NT_FUZZ_CHECK(answer.reply == R"({"code":"invalid_request","message":"Unknown message","ok":false})");
    NT_FUZZ_CHECK(!answer.captured && !answer.status_changed && !answer.show_window);
    NT_FUZZ_CHECK(contacts.contacts.empty() && !contacts.last_capture);
}
