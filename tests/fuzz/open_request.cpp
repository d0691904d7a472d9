// Command-line words that ask to open something: deep links and list-file paths or file:
// URLs, taken against a working folder that holds a few list files. A link is always a
// normalised https address; a file is an absolute path of an existing list file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>

#include "core/url/url.hpp"
#include "shell/open_requests.hpp"
#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of list files for the whole run, removed at exit.
class Folder : public nt::fuzz::TempFolder {
  public:
    Folder() : TempFolder("nt-fuzz-open") {
        const fs::path& root = path();
        fs::create_directory(root / "sub");
        fs::create_directory(root / "folder.ntac");
        for (const char* name : {"list.ntac", "sub/inner.ntac", "UPPER.NTAC", "with space.ntac",
                                 "other.txt"})
            std::ofstream(root / name) << "{}";
        fs::create_symlink(root / "list.ntac", root / "alias.ntac");
        fs::create_symlink(root / "other.txt", root / "disguised.ntac");
    }
};

bool ends_with_list_suffix(std::string_view path) {
    if (path.size() < 5)
        return false;
    std::string tail(path.substr(path.size() - 5));
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".ntac";
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const auto argument = nt::fuzz::as_text(data, size);
    const auto request = nt::shell::parse_open_request(argument, folder.path());
    if (!request)
        return;
    if (const auto* link = std::get_if<nt::shell::LinkRequest>(&*request)) {
        NT_FUZZ_CHECK(link->url.starts_with("https://"));
        const auto parsed = nt::url::parse_url(link->url);
        NT_FUZZ_CHECK(parsed && parsed->href() == link->url);
        NT_FUZZ_CHECK(parsed->username().empty() && parsed->password().empty());
    } else {
        const auto& file = std::get<nt::shell::ListFileRequest>(*request);
        NT_FUZZ_CHECK(fs::path(file.path).is_absolute());
        NT_FUZZ_CHECK(ends_with_list_suffix(file.path));
        NT_FUZZ_CHECK(fs::is_regular_file(file.path));
    }
    static_cast<void>(nt::shell::open_request_to_json(*request));
}
