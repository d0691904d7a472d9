#pragma once

// What the feed tests share: a temporary folder, whole files, programs run for their output,
// and the reviewed tables of where another reader's reading differs from ours.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace nt::feeds::testing_support {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "nt-feeds-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exit status and standard output (with standard error) of a shell command.
inline std::pair<int, std::string> run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return {::pclose(pipe), out};
}

// (path, field) -> reason, from a table of lines "path<TAB>field<TAB>reason" ("#" comments).
using ReviewedDifferences = std::map<std::pair<std::string, std::string>, std::string>;
inline ReviewedDifferences read_reviewed_differences(const fs::path& table_file) {
    ReviewedDifferences table;
    std::ifstream in(table_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto a = line.find('\t');
        const auto b = line.find('\t', a + 1);
        table[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = line.substr(b + 1);
    }
    return table;
}

}  // namespace nt::feeds::testing_support
