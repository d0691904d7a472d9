#include "records/csv_columns.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

const json::RecordReader<CsvColumns>& csv_columns_reader() {
    static const json::RecordReader<CsvColumns> reader{
        "CsvColumns",
        {
            json::field("title", &CsvColumns::title),
            json::field("url", &CsvColumns::url),
            json::field("domain", &CsvColumns::domain),
            json::field("collection", &CsvColumns::collection),
            json::field("tags", &CsvColumns::tags),
            json::field("notes", &CsvColumns::notes),
            json::field("favorite", &CsvColumns::favorite),
            json::field("inbox", &CsvColumns::inbox),
            json::field("saved", &CsvColumns::saved),
        }};
    return reader;
}

TextResult<std::optional<CsvColumns>> deserialize_CsvColumns_command_arg(
    const json::CommandArgs& args) {
    return json::optional_command_arg("export_library", args, "columns", csv_columns_reader());
}

}  // namespace nt::records
