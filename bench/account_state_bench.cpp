// One saved change of the account state (update_account_state: the hop to the blocking
// pool, the account lock, the copy and change, the tokens sealed when a keyring holds the
// key, account.json written through its json.tmp, flushed and renamed, the folder flushed)
// against its two peers on the same bytes in the same folder: a bare write, fsync and
// rename, and those steps with the folder's flush added, which every state file does so
// that a power cut cannot bring back a session whose refresh token was already rotated.
// Also the state-file writer alone. The four run interleaved, their order turning each
// round so that none always follows the others' flushes; medians, with the 10th and 90th
// percentiles as the spread.
//
// update_account_state is timed twice: as a coroutine on the runtime sees it (its callers
// are coroutines), and from this thread through spawn_future, which adds the hops onto the
// runtime and back.
//
// In a folder on tmpfs the flushes cost next to nothing and the figures show the part of
// the change that is not I/O.
//
//     account_state_bench [folder] [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
        if (dir < 0 || ::fsync(dir) != 0)
            bench::die("folder fsync");
        ::close(dir);
    }
}

std::string read_whole(const fs::path& path) {
    auto text = read_text_if_present(path);
    if (!text || !*text)
        bench::die("cannot read " + path.string());
    return std::move(**text);
}

double percentile(std::vector<double> t, double p) {
    std::sort(t.begin(), t.end());
    return t[static_cast<std::size_t>(p * static_cast<double>(t.size() - 1))];
}

// One change timed where its caller awaits it: on the runtime.
boost::asio::awaitable<double> timed_change(shell::AppHandle app,
                                            const account::AccountRecord& record) {
    std::function<void(account::AccountRecord&)> change = [&record](account::AccountRecord& r) {
        r = record;
    };
    const auto start = bench::Clock::now();
    auto done = co_await account::update_account_state(app, std::move(change));
    const double ms = bench::ms_since(start);
    if (!done)
        bench::die("update_account_state failed: " + done.error().message);
    co_return ms;
}

struct Series {
    const char* name;
    std::vector<double> ms;
};

void print(const Series& s, double ours) {
    const double m = bench::median(s.ms);
    std::printf("%-34s median %8.3f ms  p10 %8.3f  p90 %8.3f", s.name, m, percentile(s.ms, 0.1),
                percentile(s.ms, 0.9));
    if (ours > 0)
        std::printf("  (ours %.2fx)", ours / m);
    std::printf("\n");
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

    auto change_once = [&] {
        auto ms = spawn_future(core.runtime(), timed_change(core.handle(), record)).get();
        if (!ms)
            bench::die("the timed change did not run");
        return *ms;
    };
    // The first change fetches or makes the sealing key; the bare steps write what the
    // change writes, sealed tokens and all.
    change_once();
    const std::string bytes = read_whole(state->path());
    const bool sealed = bytes.find("ntsealed1:") != std::string::npos;

    Series awaited{"update_account_state (awaited)", {}};
    Series outside{"update_account_state (from outside)", {}};
    Series bare{"bare write+fsync+rename", {}};
    Series bare_folder{"bare + folder fsync", {}};
    Series writer{"the state-file writer alone", {}};
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 4; ++k) {
            const auto start = bench::Clock::now();
            switch ((i + k) % 4) {
                case 0:
                    awaited.ms.push_back(change_once());
                    outside.ms.push_back(bench::ms_since(start));
                    break;
                case 1:
                    bare_write(root, bytes, false);
                    bare.ms.push_back(bench::ms_since(start));
                    break;
                case 2:
                    bare_write(root, bytes, true);
                    bare_folder.ms.push_back(bench::ms_since(start));
                    break;
                default:
                    if (!write_json_file(root / "writer.json", bytes, WriteMode::durable,
                                         FileAccess::secret))
                        bench::die("write_json_file failed");
                    writer.ms.push_back(bench::ms_since(start));
                    break;
            }
        }
    }
    if (read_whole(state->path()).size() != bytes.size())
        bench::die("account.json changed size between rounds");

    const double ours = bench::median(awaited.ms);
    std::printf("account.json: %zu bytes, %d rounds, tokens sealed: %s, folder %s\n", bytes.size(),
                rounds, sealed ? "yes" : "no", root.c_str());
    print(awaited, 0);
    print(outside, 0);
    print(bare, ours);
    print(bare_folder, ours);
    print(writer, ours);
    std::printf("the folder fsync alone: bare + folder fsync is %.2fx of the bare steps\n",
                bench::median(bare_folder.ms) / bench::median(bare.ms));
    fs::remove_all(root);
    return 0;
}
