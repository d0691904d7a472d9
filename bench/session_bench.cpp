// The sync session's figures, each beside its bare peer:
//  - a `changes` step of 2,000 groups (the last of its round) against bare
//    apply_sync_batch_to_library of the same groups on a fresh library;
//  - the fill a peer's `pull` starts (4 batches of 2 MiB from 100,000 bookmarks) against bare
//    collect_changes_since_vector plus packing each batch;
//  - steps without library work on a hub with 50 devices online (ticks and a pending device
//    coming and going).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bookmark_rows.hpp"
#include "core/sqlite.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "store/sync_batch.hpp"
#include "sync/baseline.hpp"
#include "sync/frames.hpp"
#include "sync/session_internal.hpp"
#include "sync/store.hpp"

namespace nt::bench {
namespace {

namespace fs = std::filesystem;
using namespace nt::sync;

// Ends the benchmark when the library cannot be opened, so callers receive an open connection and
// have nothing to check.
db::Connection open_at(const fs::path& folder) {
    auto opened = store::open_library({folder / "noraltac.db", folder / "backups"},
                                      store::library_migrations(), 15, store::library_sql_hooks());
    if (!opened)
        die("open failed: " + opened.error().detail);
    return std::move(opened->connection);
}

// Device ids that differ only in their first byte, so sorting them follows n. The benchmarks use 1
// for the session under test, 2 for its peer or hub, and 10 upwards for the other devices.
DeviceId dev(std::uint8_t n) {
    DeviceId id{};
    id[0] = n;
    id[15] = 0x5A;
    return id;
}

// The replica is installed before the rows go in: the changes benchmark collects these rows as
// sync changes without running a baseline first. With `bookmarks` at 0 the library stays empty,
// ready to receive a batch.
db::Connection make_library(const fs::path& folder, std::uint8_t replica, int bookmarks) {
    fs::create_directories(folder);
    auto c = open_at(folder);
    if (!install_sync_replica(c, dev(replica)))
        die("install");
    if (bookmarks > 0)
        insert_plain_bookmarks(c, bookmarks);
    return c;
}

// Gives a session its library through a borrowed connection, which must outlive this object. With
// a null connection the vector reads as empty and merging does nothing, while collecting and
// applying fail; that is enough for the hub benchmark, which has no library.
struct Env : LibraryEnvironment {
    db::Connection* c = nullptr;
    static std::unexpected<SyncStoreError> fail() { return std::unexpected(SyncStoreError::damaged("none")); }
    SyncResult<VersionVector> load_vector() override {
        if (!c)
            return VersionVector{};
        return load_sync_vector(*c);
    }
    SyncResult<DeltaResult> collect_changes(const VersionVector& peer, const std::optional<DeltaResume>& resume,
                                            std::uint64_t budget, std::uint64_t limit) override {
        if (!c)
            return fail();
        return collect_changes_since_vector(*c, peer, resume, budget, limit);
    }
    // Goes through the same store call that the bare side times, so the difference between the two
    // figures is the session's own work.
    SyncResult<ApplyAnswer> apply_changes(std::vector<Group> groups) override {
        if (!c)
            return fail();
        auto o = NT_TRY(store::apply_sync_batch_to_library(*c, groups));
        ApplyAnswer a;
        a.changes.bookmark_ids = std::move(o.bookmark_ids);
        a.held = o.unresolved;
        return a;
    }
    SyncResult<void> merge_vector(const VersionVector& v) override {
        if (!c)
            return {};
        return merge_into_sync_vector(*c, v);
    }
    SyncResult<LibrarySyncState> load_state() override { return state; }
    SyncResult<void> save_state(const LibrarySyncState& s) override {
        state = s;
        return {};
    }
    // Kept in memory, so loading and saving the sync state adds no disk time to a step.
    LibrarySyncState state;
};

// State of a linear congruential generator. It starts from a constant, so a session draws the same
// sequence of bytes in every run of the benchmark.
std::uint64_t g_random = 1;
bool bench_random(void* buffer, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) {
        g_random = g_random * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. The multiplication wraps modulo 2^64, which unsigned arithmetic defines.
        out[i] = static_cast<std::uint8_t>(g_random >> 56);
    }
    return true;
}

struct Identity {
    DeviceId id;
    std::shared_ptr<const IdentityKeyPair> keys;
};
// The id depends on n alone but the key pair is new at each call, so two calls with the same n
// give one id with different keys.
Identity identity(std::uint8_t n) {
    auto doc = generate_ed25519_pkcs8();
    auto pair = ed25519_keypair_from_pkcs8(std::span<const std::uint8_t>(doc->data(), doc->size()));
    return {dev(n), std::make_shared<const IdentityKeyPair>(std::move(*pair))};
}

// Used on both sides: `ready_session` stores it as the library key and `sealed_from` seals with
// it, which lets the session open the frames made here.
const Bytes32 k_key = [] {
    Bytes32 k{};
    k.fill(0x11);
    return k;
}();

// An active member (is_hub false) with its hub #02 online, or the hub with `online` devices.
std::unique_ptr<SyncSession> ready_session(Env& env, std::uint8_t n, bool hub, int online) {
    auto who = identity(n);
    auto s = new_sync_session(new_sync_session_config(who.id, who.keys, "acct", "bench", "1.0"), &bench_random);
    const DeviceId hub_id = hub ? who.id : dev(2);
    env.state.library_key = LibraryKey(0, k_key);
    env.state.hub = hub_id;
    env.state.roster = Roster{hub_id, {}};
    upsert_roster_entry(env.state.roster->devices, who.id, who.keys->public_key());
    const std::uint64_t now = 1'700'000'000'000;
    // The session is brought up by the same inputs a live one gets, first the connection and then
    // the relay's welcome as text. Whatever it answers to them is dropped.
    handle_session_input(*s, env, now, input::Connected{});
    control::Welcome w;
    w.status = DeviceStatus::active;
    w.hub = hub_id;
    w.time = now;
    w.devices.push_back(DeviceInfo{who.id, "me", who.keys->public_key(), DeviceStatus::active, 0});
    w.online.push_back(who.id);
    for (int i = 0; i < online; ++i) {
        // The number must fit in a byte: 50 devices take 10 to 59, and more than 246 would wrap
        // round to 0 and then run into the ids used for the session and its hub.
        const auto id = dev(static_cast<std::uint8_t>(10 + i));
        // Pending: the hub greets nobody, so the steps do no library work.
        w.devices.push_back(DeviceInfo{id, "d", {}, hub ? DeviceStatus::pending : DeviceStatus::active, 0});
        w.online.push_back(id);
    }
    // A hub is already listed above under its own id, so only a member has to add it.
    if (!hub) {
        w.devices.push_back(DeviceInfo{hub_id, "hub", {}, DeviceStatus::active, 0});
        w.online.push_back(hub_id);
    }
    // The own id went in first and the hub last, so a member with devices online would have 1, 10,
    // 11, 2; sorting makes it 1, 2, 10, 11.
    std::sort(w.online.begin(), w.online.end());
    const std::string text = serialize_control_message(w);
    handle_session_input(*s, env, now, input::RelayText{text});
    return s;
}

// Builds a binary message as the session receives it from the relay: a byte 1, the sender's id, an
// eight-byte time, then the sealed frame. The stream id is the same in every call, so a caller
// sending several frames to one session must raise `counter` itself, as the changes step does with
// 0 and then 1.
std::vector<std::uint8_t> sealed_from(const DeviceId& from, const DeviceId& to, std::uint64_t counter,
                                      const SyncMessage& m) {
    StreamId stream{};
    stream.fill(0x44);
    FrameHeader h{stream, counter, 0, FrameKind::Sealed};
    auto body = pack_sync_message(m);
    if (!body)
        die("pack");
    auto frame = seal_sync_frame(k_key, h, from, FrameAddressee::one_device(to), *body);
    std::vector<std::uint8_t> out{1};
    out.insert(out.end(), from.begin(), from.end());
    // Writes the time with its highest byte first, shifting by 56 down to 0. It is the same moment
    // the callers pass as `now`, so the message is neither late nor early.
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(1'700'000'000'000ull >> (8 * i)));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void bench_changes_step(const fs::path& root) {
    auto source = make_library(root / "source", 2, 2'000);
    // An empty vector asks for everything, and the wide budget of 64 MiB lets the groups fit in
    // the one batch used below.
    auto batches = collect_changes_since_vector(source, {}, std::nullopt, 64ull << 20, 1);
    if (!batches || batches->batches.empty())
        die("extract");
    const auto& groups = batches->batches[0].groups;
    session::Changes changes{groups, batches->batches[0].covers, true};
    std::vector<double> session_ms, bare_ms;
    for (int run = 0; run < 5; ++run) {
        // Both sides get a new library in each run, made before the clock starts. Applying the
        // same groups to a library that already holds them would not be the same work.
        auto bare_lib = make_library(root / ("bare" + std::to_string(run)), 3, 0);
        auto start = Clock::now();
        if (!store::apply_sync_batch_to_library(bare_lib, groups))
            die("bare apply");
        bare_ms.push_back(ms_since(start));

        auto lib = make_library(root / ("step" + std::to_string(run)), 1, 0);
        Env env;
        env.c = &lib;
        auto s = ready_session(env, 1, false, 0);
        const std::uint64_t now = 1'700'000'000'000;
        // The peer's greeting takes counter 0 and is handled outside the timing, so only the
        // changes frame is measured.
        auto hello = sealed_from(dev(2), dev(1), 0, session::Hello{2, 15, batches->batches[0].covers, true, "linux", "1"});
        handle_session_input(*s, env, now, input::RelayBinary{hello});
        auto frame = sealed_from(dev(2), dev(1), 1, changes);
        start = Clock::now();
        // The outputs are kept in a variable so that freeing them falls after the clock has been
        // read.
        auto outs = handle_session_input(*s, env, now, input::RelayBinary{frame});
        session_ms.push_back(ms_since(start));
        // A frame that was refused would look like a very fast step; a vector that is no longer
        // empty shows that the groups were applied.
        if (env.load_vector()->empty())
            die("the step did not raise the vector");
    }
    // What the step adds besides the apply: taking the message apart.
    auto body = pack_sync_message(changes);
    std::vector<double> unpack_ms;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        if (!unpack_sync_message(*body))
            die("unpack");
        unpack_ms.push_back(ms_since(start));
    }
    std::printf("  of which unpacking the message: %.2f ms\n", median(unpack_ms));
    const double a = median(session_ms), b = median(bare_ms);
    std::printf("changes step of %zu groups: %.2f ms; bare apply_sync_batch_to_library: %.2f ms; %.2fx\n",
                groups.size(), a, b, a / b);
}

void bench_fill(const fs::path& root) {
    auto lib = make_library(root / "fill", 1, 100'000);
    // Run once before the loop, so neither side pays for it. Collecting only reads, which is why
    // one library can serve all five runs here.
    if (!run_sync_baseline(lib))
        die("baseline");
    std::vector<double> session_ms, bare_ms;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        auto r = collect_changes_since_vector(lib, {}, std::nullopt, k_batch_byte_budget, k_batch_limit);
        if (!r)
            die("bare collect");
        for (const auto& b : r->batches)
            if (!pack_sync_message(session::Changes{b.groups, b.covers, b.last}))
                die("bare pack");
        bare_ms.push_back(ms_since(start));

        // A new session each time, because the last one still holds the queue its pull filled. It
        // also lets the pull use counter 0 again.
        Env env;
        env.c = &lib;
        auto s = ready_session(env, 1, false, 0);
        // The pull carries an empty vector, so it asks for the same full set as the bare collect
        // above.
        auto pull = sealed_from(dev(2), dev(1), 0, session::Pull{{}});
        start = Clock::now();
        handle_session_input(*s, env, 1'700'000'000'000, input::RelayBinary{pull});
        session_ms.push_back(ms_since(start));
        // Without a queue of batches the pull was not acted on, and its time would say nothing
        // about a fill.
        const auto& peer = s->state.peers.at(dev(2));
        if (!peer.exchange || peer.exchange->queue.empty())
            die("no fill");
    }
    const double a = median(session_ms), b = median(bare_ms);
    std::printf("pull fill (4 x 2 MiB of 100,000 bookmarks): %.1f ms; bare collect + pack: %.1f ms; %.2fx\n", a, b,
                a / b);
}

void bench_plain_steps() {
    Env env;
    auto s = ready_session(env, 1, true, 50);
    std::vector<double> tick_us, presence_us;
    std::uint64_t now = 1'700'000'000'000;
    const auto pending = dev(10);
    for (int i = 0; i < 2000; ++i) {
        auto start = Clock::now();
        // Time moves on by one at each input, 4,000 in all over the 2,000 rounds, so it never
        // stands still or runs back.
        handle_session_input(*s, env, ++now, input::Tick{});
        tick_us.push_back(ms_since(start) * 1000);
        // The device starts online, goes off at i = 0 and returns at i = 1, so each message is a
        // real change and not a repeat. The text is made before the clock starts.
        const std::string text = serialize_control_message(control::Presence{pending, i % 2 == 1});
        start = Clock::now();
        handle_session_input(*s, env, ++now, input::RelayText{text});
        presence_us.push_back(ms_since(start) * 1000);
    }
    std::printf("hub with 50 devices: tick %.1f us, presence (with the directory) %.1f us (limit 100 us)\n",
                median(tick_us), median(presence_us));
}

}  // namespace
}  // namespace nt::bench

// `session_bench changes` runs the changes step alone (for a profiler).
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool changes_only = argc > 1 && std::string_view(argv[1]) == "changes";
    // `mkdtemp` writes the chosen name over the six X's, so it needs the string's own writable
    // buffer, and `p` then holds the real path.
    std::string p = (fs::temp_directory_path() / "nt-session-bench-XXXXXX").string();
    if (!mkdtemp(p.data()))
        nt::bench::die("mkdtemp");
    if (!changes_only)
        nt::bench::bench_plain_steps();
    nt::bench::bench_changes_step(p);
    if (!changes_only)
        nt::bench::bench_fill(p);
    fs::remove_all(p);
}
