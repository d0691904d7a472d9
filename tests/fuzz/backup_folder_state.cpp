// The readers of the backup-folder state document, on outside JSON text. The first byte
// picks the reader. What reads must be written back (when its paths are text) to a value
// that reads as the same record.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "records/backup_folder_state.hpp"
#include "records/bucket_entry.hpp"
#include "fuzz_target.hpp"

namespace {

using namespace nt::records;

template <typename Reader, typename Writer>
void round_trip(std::string_view text, const Reader& reader, const Writer& writer) {
    auto record = nt::json::read_json_text(text, reader);
    if (!record) {
        NT_FUZZ_CHECK(!record.error().message.empty());
        return;
    }
    nlohmann::json value;
    if constexpr (std::is_same_v<decltype(writer(*record)), nlohmann::json>) {
        value = writer(*record);
    } else {
        auto written = writer(*record);
        if (!written)
            return;  // a path that is no text is refused by the writer, by design
        value = std::move(*written);
    }
    auto again = reader(value);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *record);
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    const auto text = nt::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0: round_trip(text, &read_Removed, &Removed_to_value); break;
        case 1: round_trip(text, &read_RemovedBucket, &RemovedBucket_to_value); break;
        case 2: round_trip(text, &read_Single, &Single_to_value); break;
        case 3: round_trip(text, &read_FolderEntry, &FolderEntry_to_value); break;
        case 4: round_trip(text, &read_destination_entry, &Destination_to_value); break;
        default: round_trip(text, &read_BucketEntry, &BucketEntry_to_value); break;
    }
}
