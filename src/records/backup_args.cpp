#include "records/backup_args.hpp"
#include "core/result.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 2> k_source_names = {"listed", "picked"};
constexpr std::string_view k_listed_expectation =
    "struct variant BackupSource::listed with 1 element";

const json::RecordReader<BackupSource::Listed>& listed_reader() {
    static const json::RecordReader<BackupSource::Listed> reader{
        "BackupSource::listed", {json::field("file_name", &BackupSource::Listed::file_name)}};
    return reader;
}

const json::ChoiceReader<Place>& place_reader() {
    static const json::ChoiceReader<Place> reader{"Place",
                                                  {
                                                      {"data", Place::data},
                                                      {"backups", Place::backups},
                                                      {"backup", Place::backup},
                                                  }};
    return reader;
}

json::ReadResult<BackupSource> source_of(std::size_t index, const Json* listed_object) {
    if (index == 1)
        return BackupSource{BackupSource::Picked{}};
    auto listed = NT_TRY(listed_reader()(*listed_object));
    return BackupSource{std::move(listed)};
}

json::ReadResult<BackupSource> read_source_array(const Json& value) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    if (elements.empty())
        return std::unexpected(json::invalid_length(0, "internally tagged enum BackupSource"));
    if (!elements[0].is_string())
        return std::unexpected(json::invalid_type(elements[0], "variant identifier"));
    const auto& name = elements[0].get_ref<const std::string&>();
    const std::size_t rest = elements.size() - 1;
    if (name == "picked") {
        if (rest > 0)
            return std::unexpected(json::invalid_length(rest, "fewer elements in array"));
        return BackupSource{BackupSource::Picked{}};
    }
    if (name != "listed")
        return std::unexpected(json::unknown_variant(name, k_source_names));
    if (rest == 0)
        return std::unexpected(json::invalid_length(0, k_listed_expectation));
    if (rest > 1)
        return std::unexpected(json::invalid_length(rest, "fewer elements in array"));
    auto file_name = NT_TRY(json::read_string(elements[1]));
    return BackupSource{BackupSource::Listed{std::move(file_name)}};
}

}  // namespace

json::ReadResult<BackupSource> read_BackupSource(const Json& value) {
    if (value.is_array())
        return read_source_array(value);
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "internally tagged enum BackupSource"));
    const auto& object = value.get_ref<const Json::object_t&>();
    const auto tag = object.find("from");
    if (tag == object.end())
        return std::unexpected(json::missing_field("from"));
    auto index =
        NT_TRY(json::detail::read_choice_index(tag->second, "BackupSource", k_source_names));
    // The listed record skips the "from" key like any other key it does not know.
    return source_of(index, &value);
}

TextResult<BackupSource> deserialize_restore_backup_source_arg(const json::CommandArgs& args) {
    return json::command_arg("restore_backup", args, "source", &read_BackupSource);
}

std::string_view place_name(Place place) {
    return place_reader().name_of(place);
}

json::ReadResult<Place> read_Place(const Json& value) {
    return place_reader()(value);
}

TextResult<Place> deserialize_reveal_library_place_arg(const json::CommandArgs& args) {
    return json::command_arg("reveal_library_place", args, "place", &read_Place);
}

}  // namespace nt::records
