#include "records/sync_notice.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

using DeviceAdded = SyncNotice::DeviceAdded;
using StartedOver = SyncNotice::StartedOver;

template <typename Kind>
json::TaggedChoice<SyncNotice> kind(std::string_view name, json::RecordReader<Kind> members) {
    return {
        name,
        [members = std::move(members)](const nlohmann::json& v) -> json::ReadResult<SyncNotice> {
            auto notice = NT_TRY(members(v));
            return SyncNotice{std::move(notice)};
        }};
}

const json::InternallyTaggedReader<SyncNotice>& sync_notice_reader() {
    // by_name is optional, not defaulted: the array form holds every member.
    static const json::InternallyTaggedReader<SyncNotice> reader{
        "SyncNotice",
        "kind",
        {
            kind<DeviceAdded>("device_added",
                              {"variant SyncNotice::DeviceAdded",
                               {
                                   json::field("id", &DeviceAdded::id),
                                   json::field("device", &DeviceAdded::device),
                                   json::field("name", &DeviceAdded::name),
                                   json::optional_field("by_name", &DeviceAdded::by_name),
                                   json::field("at", &DeviceAdded::at, &json::read_datetime_utc),
                               }}),
            kind<StartedOver>("started_over",
                              {"variant SyncNotice::StartedOver",
                               {
                                   json::field("id", &StartedOver::id),
                                   json::field("by", &StartedOver::by),
                                   json::optional_field("by_name", &StartedOver::by_name),
                                   json::field("at", &StartedOver::at, &json::read_datetime_utc),
                               }}),
        }};
    return reader;
}

}  // namespace

json::ReadResult<SyncNotice> deserialize_SyncNotice_from_value(const nlohmann::json& value) {
    return sync_notice_reader()(value);
}

}  // namespace nt::records
