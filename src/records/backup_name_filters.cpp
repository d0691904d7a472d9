#include "records/backup_name_filters.hpp"

#include "core/utf8.hpp"

namespace nt::records {

namespace {

using namespace std::chrono;

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int number(std::string_view digits) {
    int v = 0;
    for (char c : digits)
        v = v * 10 + (c - '0');
    return v;
}

// "YYYYMMDD<separator>HHMMSS" exactly, naming a date and time that exist.
std::optional<local_seconds> parse_compact_time(std::string_view text, char separator) {
    if (text.size() != 15 || text[8] != separator)
        return std::nullopt;
    const auto date_text = text.substr(0, 8);
    const auto time_text = text.substr(9);
    if (!all_digits(date_text) || !all_digits(time_text))
        return std::nullopt;
    const year_month_day date{year{number(date_text.substr(0, 4))},
                              month{static_cast<unsigned>(number(date_text.substr(4, 2)))},
                              day{static_cast<unsigned>(number(date_text.substr(6, 2)))}};
    const int h = number(time_text.substr(0, 2));
    const int m = number(time_text.substr(2, 2));
    const int s = number(time_text.substr(4, 2));
    if (!date.ok() || h > 23 || m > 59 || s > 59)
        return std::nullopt;
    return local_days{date} + hours{h} + minutes{m} + seconds{s};
}

}  // namespace

std::optional<ArchiveName> parse_archive_file_name(std::string_view name) {
    constexpr std::string_view prefix = "noraltac-";
    if (name.size() < 4)
        return std::nullopt;
    const auto extension = name.substr(name.size() - 4);
    bool sealed = false;
    if (extension == ".nta")
        sealed = true;
    else if (extension != ".zip")
        return std::nullopt;
    if (name.size() <= 12 || !name.starts_with(prefix))
        return std::nullopt;
    const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dash = middle.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto time_text = middle.substr(dash + 1);
    if (time_text.size() != 16 || time_text.back() != 'Z')
        return std::nullopt;
    const auto time = parse_compact_time(time_text.substr(0, 15), 'T');
    if (!time)
        return std::nullopt;
    const auto computer = middle.substr(0, dash);
    if (computer.empty())
        return std::nullopt;
    return ArchiveName{std::string(computer), UtcTime{time->time_since_epoch()}, sealed};
}

std::optional<ParsedArchiveKey> parse_bucket_archive_key(std::string_view key) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    const auto computer_id = key.substr(0, slash);
    if (computer_id == "keys")
        return std::nullopt;
    const auto rest = key.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos)
        return std::nullopt;
    auto name = parse_archive_file_name(rest);
    if (!name)
        return std::nullopt;
    return ParsedArchiveKey{std::string(computer_id), std::move(*name)};
}

std::optional<AutomaticCopy> automatic_copy_entry(const std::filesystem::path& entry) {
    constexpr std::string_view prefix = "noraltac.auto-";
    constexpr std::string_view suffix = ".db";
    const std::string name = entry.filename().native();
    if (!utf8::is_valid(name))
        return std::nullopt;
    const std::string_view n = name;
    if (n.size() <= 16 || !n.starts_with(prefix) || !n.ends_with(suffix))
        return std::nullopt;
    const auto time =
        parse_compact_time(n.substr(prefix.size(), n.size() - prefix.size() - suffix.size()), '-');
    if (!time)
        return std::nullopt;
    return AutomaticCopy{entry, *time};
}

std::optional<FolderArchive> folder_archive_entry(const std::filesystem::path& entry,
                                                  std::optional<UtcTime> modified) {
    std::string name = entry.filename().native();
    if (!utf8::is_valid(name))
        return std::nullopt;
    auto parsed = parse_archive_file_name(name);
    if (!parsed)
        return std::nullopt;
    return FolderArchive{std::move(name), std::move(*parsed), entry, modified};
}

std::optional<BucketArchive> bucket_archive_entry(std::string_view key,
                                                  std::string_view computer_id) {
    auto parsed = parse_bucket_archive_key(key);
    if (!parsed || parsed->computer_id != computer_id)
        return std::nullopt;
    return BucketArchive{std::string(key), parsed->name.created_at, parsed->name.sealed};
}

}  // namespace nt::records
