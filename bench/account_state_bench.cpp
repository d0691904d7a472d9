// One saved change of the account state (update_account_state: the hop to the blocking
// pool, the account lock, the copy and change, account.json written through its json.tmp,
// flushed and renamed, the folder flushed) against a bare write, fsync and rename of the
// same bytes in the same folder, and against the bare steps with the folder's flush added.
// Also the state-file writer alone, which flushes the folder after the rename as every
// state file does. Runs interleaved; medians.
//
//     account_state_bench [folder] [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/session.hpp"
#include "bench_support.hpp"
#include "core/runtime_asio.hpp"
#include "core/state_file.hpp"
#include "shell/app_core.hpp"

namespace fs = std::filesystem;
using namespace nt;

namespace {

void bare_write(const fs::path& folder, const std::string& bytes, bool flush_folder) {
    const fs::path tmp = folder / "bare.json.tmp";
    const fs::path target = folder / "bare.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        bench::die("open");
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        bench::die("write");
    if (::fsync(fd) != 0)
        bench::die("fsync");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        bench::die("rename");
    if (flush_folder) {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}

bool bench_sealed(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    return text.find("ntsealed1:") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nt-account-bench";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    fs::remove_all(root);
    fs::create_directories(root);

    shell::AppCore core({2, 2});
    account::AccountService service;
    service.app_version = "bench";
    const auto state = account::load_account_at_start(core.states(), root / "noraltac.db", service,
                                                      account::make_secret_store_sealer(root));
    account::AccountRecord record;
    record.session = account::Session{std::string(900, 'a'), std::string(12, 'r'), 1'900'000'000,
                                      "ann@example.com"};
    const std::string bytes = account::serialize_account_file(record);

    std::vector<double> ours, bare, bare_folder, writer;
    for (int i = 0; i < rounds; ++i) {
        auto start = bench::Clock::now();
        std::function<void(account::AccountRecord&)> change = [&record](account::AccountRecord& r) {
            r = record;
        };
        auto done = spawn_future(core.runtime(), account::update_account_state(core.handle(), std::move(change))).get();
        if (!done || !*done)
            bench::die("update_account_state failed");
        ours.push_back(bench::ms_since(start));

        start = bench::Clock::now();
        bare_write(root, bytes, false);
        bare.push_back(bench::ms_since(start));

        start = bench::Clock::now();
        bare_write(root, bytes, true);
        bare_folder.push_back(bench::ms_since(start));

        start = bench::Clock::now();
        if (!write_json_file(root / "writer.json", bytes, WriteMode::durable, FileAccess::secret))
            bench::die("write_json_file failed");
        writer.push_back(bench::ms_since(start));
    }
    const double m_ours = bench::median(ours), m_bare = bench::median(bare),
                 m_folder = bench::median(bare_folder);
    std::printf("account.json: %zu bytes, %d rounds (sealed: %s)\n", bytes.size(), rounds,
                bench_sealed(state->path()) ? "yes" : "no");
    std::printf("update_account_state          median %.3f ms\n", m_ours);
    std::printf("bare write+fsync+rename       median %.3f ms  (ours %.2fx)\n", m_bare, m_ours / m_bare);
    std::printf("bare + folder fsync           median %.3f ms  (ours %.2fx)\n", m_folder, m_ours / m_folder);
    std::printf("the state-file writer alone    median %.3f ms  (ours %.2fx)\n", bench::median(writer),
                m_ours / bench::median(writer));
    fs::remove_all(root);
    return 0;
}
