#pragma once

// The nine column captions of a CSV export, sent by the front end in the person's language.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace nt::records {

// In the order of the file's first row.
struct CsvColumns {
    std::string title;
    std::string url;
    std::string domain;
    std::string collection;
    std::string tags;
    std::string notes;
    std::string favorite;
    std::string inbox;
    std::string saved;
    friend bool operator==(const CsvColumns&, const CsvColumns&) = default;
};

// Object by key or array of nine texts; every caption is required.
const json::RecordReader<CsvColumns>& csv_columns_reader();
// The optional `columns` argument of export_library: a missing key or null gives none (the
// export then refuses the CSV format itself). The error is the whole invalid-args text.
TextResult<std::optional<CsvColumns>> deserialize_CsvColumns_command_arg(
    const json::CommandArgs& args);

}  // namespace nt::records
