// A sync body opened from a frame: it reads or is refused with one codec error; what reads
// packs again and reads back as the same message. The input read as text also goes to the
// direct reader of batches, which gives none or what the general route gives.

#include "fuzz_target.hpp"
#include "sync/sync_messages.hpp"
#include "sync/values.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto direct = read_changes_text_directly(text)) {
        auto value = parse_message_text(text);
        NT_FUZZ_CHECK(value.has_value());
        auto general = read_sync_message(*value);
        NT_FUZZ_CHECK(general.has_value());
        NT_FUZZ_CHECK(sync_message_json(SyncMessage(std::move(*direct))) == sync_message_json(*general));
    }
    auto message = unpack_sync_message({data, size});
    if (!message) {
        NT_FUZZ_CHECK(!fmt_codec_error(message.error()).empty());
        return;
    }
    auto packed = pack_sync_message(*message);
    NT_FUZZ_CHECK(packed.has_value());
    auto again = unpack_sync_message(*packed);
    NT_FUZZ_CHECK(again.has_value());
    // Values read back the same; a double's text may differ in layout, so compare the texts
    // the two messages write.
    NT_FUZZ_CHECK(sync_message_json(*again) == sync_message_json(*message));
}
