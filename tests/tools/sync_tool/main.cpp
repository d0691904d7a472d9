// Drives the sync engine on a library file for scripted checks:
//   nt-sync-tool install DB REPLICA           installation and baseline in one transaction
//   nt-sync-tool exec DB SQLFILE              runs the statements with capture as the app has it
//   nt-sync-tool extract DB VECTOR BUDGET LIMIT [SQLFILE]
//       an extraction resumed to its end; prints one JSON line per call. SQLFILE, when
//       given, runs after the first call.
//       With NT_SYNC_TOOL_ORDERED_LISTING=1 the keys are always listed in key order.
//   nt-sync-tool save-roster DB HUB ID=KEYHEX...  saves the library sync state with that roster
//   nt-sync-tool x25519 PRIVATE_HEX PEER_HEX  prints our public key and the shared value (hex)
//   nt-sync-tool batch                        reads commands from stdin, one a line as a JSON
//       object {"args": [COMMAND, ARG...], "ordered": BOOL}, and answers each with the lines
//       the command alone prints and a line "." (a process of the instrumented build costs
//       a second or more to start on a busy machine; a test makes hundreds of calls).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "sync/baseline.hpp"
#include "sync/crypto.hpp"
#include "sync/library.hpp"
#include "sync/protocol.hpp"
#include "sync/store.hpp"

namespace {

using namespace nt;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "nt-sync-tool: " << text << "\n";
    std::exit(1);
}

db::Connection open(const std::string& path) {
    const std::filesystem::path p(path);
    auto opened = store::open_library({p, p.parent_path() / "backups"}, store::library_migrations(),
                                      15, store::library_sql_hooks());
    if (!opened)
        fail("open: " + opened.error().detail);
    return std::move(opened->connection);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

sync::VersionVector read_vector(const std::string& text) {
    auto v = json::parse_json(text);
    if (!v || !v->is_object())
        fail("vector: not a JSON object");
    sync::VersionVector out;
    for (const auto& [key, value] : v->items()) {
        auto id = sync::parse_replica_id(key);
        if (!id)
            fail("vector key: " + id.error());
        out[*id] = value.get<std::uint64_t>();
    }
    return out;
}

}  // namespace

std::string hex(const std::array<std::uint8_t, 32>& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto x : b) {
        out.push_back(d[x >> 4]);
        out.push_back(d[x & 15]);
    }
    return out;
}

sync::Bytes32 unhex(const std::string& text) {
    if (text.size() != 64)
        fail("a key is 64 hexadecimal digits");
    sync::Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return out;
}

namespace {

// One command; `argv[0]` is the command's name. Prints its answer on `out`.
void run(const std::vector<std::string>& argv, bool ordered, std::ostream& out) {
    const int argc = static_cast<int>(argv.size()) + 1;
    if (argc < 3)
        fail("usage: install|exec|extract DB ...");
    const std::string& command = argv[0];
    if (command == "x25519" && argc == 4) {
        auto pair = sync::ephemeral_key_from_private_for_test(unhex(argv[1]));
        const std::string pub = hex(pair.public_key());
        auto shared = sync::x25519_shared_secret(std::move(pair), unhex(argv[2]));
        out << pub << " " << (shared ? hex(shared->bytes()) : "refused") << "\n";
        return;
    }
    auto c = open(argv[1]);
    if (command == "install" && argc == 4) {
        auto id = sync::parse_replica_id(argv[2]);
        if (!id)
            fail(id.error());
        if (!c.exec_batch("BEGIN IMMEDIATE"))
            fail("begin");
        if (auto r = sync::install_sync_replica(c, *id); !r)
            fail(r.error().message());
        if (auto r = sync::run_sync_baseline(c); !r)
            fail(r.error().message());
        if (!c.exec_batch("COMMIT"))
            fail("commit");
        return;
    }
    if (command == "save-roster" && argc >= 4) {
        sync::LibrarySyncState state;
        auto hub = sync::parse_replica_id(argv[2]);
        if (!hub)
            fail(hub.error());
        state.hub = *hub;
        state.roster = sync::Roster{*hub, {}};
        for (int i = 4; i < argc; ++i) {
            const std::string entry = argv[static_cast<std::size_t>(i - 1)];
            const auto eq = entry.find('=');
            auto id = sync::parse_replica_id(entry.substr(0, eq));
            if (!id || eq == std::string::npos)
                fail("entry: ID=KEYHEX");
            sync::upsert_roster_entry(state.roster->devices, *id, unhex(entry.substr(eq + 1)));
        }
        if (auto r = sync::save_library_sync_state(c, state); !r)
            fail(r.error().message());
        return;
    }
    if (command == "exec" && argc == 4) {
        if (auto r = c.exec_batch(read_file(argv[2])); !r)
            fail(r.error().message);
        return;
    }
    // Unordered is the listing's own choice below its threshold, which these libraries stay under.
    sync::set_ordered_key_listing_above_for_test(ordered ? 0 : std::numeric_limits<std::uint64_t>::max());
    if (command == "extract" && (argc == 6 || argc == 7)) {
        const auto peer = read_vector(argv[2]);
        const auto budget = std::strtoull(argv[3].c_str(), nullptr, 10);
        const auto limit = std::strtoull(argv[4].c_str(), nullptr, 10);
        std::optional<sync::DeltaResume> resume;
        for (int call = 0;; ++call) {
            if (call == 1 && argc == 7) {
                if (auto r = c.exec_batch(read_file(argv[5])); !r)
                    fail(r.error().message);
            }
            auto result = sync::collect_changes_since_vector(c, peer, resume, budget, limit);
            if (!result)
                fail(result.error().message());
            std::string line = "{\"remaining\":" + std::to_string(result->remaining) + ",\"batches\":[";
            bool over = false;
            for (std::size_t i = 0; i < result->batches.size(); ++i) {
                const auto& b = result->batches[i];
                if (i)
                    line += ",";
                line += "{\"groups\":[";
                for (std::size_t g = 0; g < b.groups.size(); ++g) {
                    if (g)
                        line += ",";
                    sync::serialize_sync_group(b.groups[g], line);
                }
                line += "],\"covers\":";
                sync::serialize_version_vector(b.covers, line);
                line += std::string(",\"last\":") + (b.last ? "true" : "false") + "}";
                resume = b.resume;
                over = over || b.last;
            }
            line += "]}";
            out << line << "\n";
            if (over)
                return;
            if (result->batches.empty())
                fail("a call gave no batch");
        }
    }
    fail("usage: install|exec|extract DB ...");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "batch") {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto request = nlohmann::json::parse(line, nullptr, false);
            if (!request.is_object() || !request.contains("args") || !request["args"].is_array())
                fail("batch: a line is {\"args\": [...], \"ordered\": BOOL}");
            std::vector<std::string> args;
            for (const auto& a : request["args"])
                args.push_back(a.get<std::string>());
            run(args, request.value("ordered", false), std::cout);
            std::cout << ".\n" << std::flush;
        }
        return 0;
    }
    const char* ordered = std::getenv("NT_SYNC_TOOL_ORDERED_LISTING");
    run(std::vector<std::string>(argv + 1, argv + argc), ordered && *ordered == '1', std::cout);
    return 0;
}
