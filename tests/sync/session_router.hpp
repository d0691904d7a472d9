#pragma once

// An in-memory relay for N sessions: it answers the challenge, welcomes, keeps the account's
// device list, hub and epoch, carries every control message and frame, closes connections with
// the relay's codes, and routes frames with the envelope time on a seeded schedule in virtual
// time. Frames keep their order per sender; the schedule interleaves senders. A library
// environment over a real library stands beside it.

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "apply_support.hpp"
#include "session_support.hpp"
#include "store/sync_batch.hpp"
#include "sync/library.hpp"
#include "sync/values.hpp"

namespace nt::sync::testing {

// The six operations over a real library file, the library key kept in sync_meta.
struct LibraryDevice : LibraryEnvironment {
    Replica replica;
    explicit LibraryDevice(int last) : replica(last, Replica::FromCopy{}) {}

    SyncResult<VersionVector> load_vector() override { return load_sync_vector(replica.c); }
    SyncResult<DeltaResult> collect_changes(const VersionVector& peer, const std::optional<DeltaResume>& resume,
                                            std::uint64_t budget, std::uint64_t limit) override {
        return collect_changes_since_vector(replica.c, peer, resume, budget, limit);
    }
    SyncResult<ApplyAnswer> apply_changes(std::vector<Group> groups) override {
        auto outcome = NT_TRY(store::apply_sync_batch_to_library(replica.c, groups));
        ApplyAnswer a;
        a.changes.bookmark_ids = outcome.bookmark_ids;
        a.changes.feed_uids = outcome.removed_feed_uids;
        a.changes.whole_library = outcome.structure_changed;
        a.changes.feeds = outcome.feeds_changed;
        a.held = outcome.unresolved;
        return a;
    }
    SyncResult<void> merge_vector(const VersionVector& entries) override {
        return merge_into_sync_vector(replica.c, entries);
    }
    SyncResult<LibrarySyncState> load_state() override { return load_library_sync_state(replica.c); }
    SyncResult<void> save_state(const LibrarySyncState& state) override {
        NT_TRY(save_library_sync_state(replica.c, state));
        if (state.library_key) {
            NT_TRY(write_sync_meta_value(replica.c, "library_key", encode_fixed_bytes(state.library_key->key)));
            NT_TRY(write_sync_meta_value(replica.c, "key_epoch", std::to_string(state.library_key->epoch)));
        }
        return {};
    }
};

struct RoutedDevice {
    Identity who;
    std::unique_ptr<SyncSession> s;
    std::unique_ptr<LibraryEnvironment> env;
    LibraryDevice* lib = nullptr;
    bool connected = false;
    std::int64_t skew = 0;  // added to the relay time of what this device receives
    std::vector<std::string> log;
    std::vector<SessionOutput> events;  // every output but relay texts and frames
    double step_ms = 0;                 // wall time inside this device's steps
    // The last status facts reported: a fact equal to the last one is never output again.
    std::string last_phase, last_key_epoch, last_update_from;
};

class Router {
  public:
    std::uint64_t now = 1'700'000'000'000;
    std::mt19937_64 rng;
    std::optional<DeviceId> hub;
    std::uint32_t epoch = 0;
    std::map<DeviceId, DeviceInfo> account;
    std::optional<StartedOver> started_over;  // the account's last start-over, told in welcomes
    std::vector<std::unique_ptr<RoutedDevice>> devices;
    std::vector<std::string> violations;
    double duplicate_chance = 0;  // a delivered frame is delivered once more
    double cut_chance = 0;
    int cuts = 0;        // after a frame, the receiver's connection drops (and comes back)
    bool auto_approve = true;     // the person on the hub approves when both codes match
    std::map<DeviceId, std::string> codes_asking;
    // A hostile relay: the key it lists for the hub in this device's welcome.
    std::optional<std::pair<DeviceId, Bytes32>> swap_hub_key_for;
    std::uint64_t steps = 0;
    // Off where only the libraries matter: describing a frame opens and unpacks it again.
    bool describe_outputs = true;
    std::uint64_t frame_bytes = 0;  // every frame the sessions sent, as the relay saw them
    // The keys a removed device held: no sealed frame of `watched_from_epoch` on may open with
    // one of them, neither as meant for that device nor for its addressee.
    std::vector<std::pair<DeviceId, Bytes32>> watched_keys;
    std::uint32_t watched_from_epoch = 0;

    // Called before the hub removes device i: what it holds is watched from the next epoch on.
    void watch_keys_of(std::size_t i) {
        for (const auto& [e, entry] : devices[i]->s->key_ring)
            watched_keys.emplace_back(devices[i]->who.id, entry.key);
        watched_from_epoch = epoch + 1;
    }

    explicit Router(std::uint64_t seed) : rng(seed) { seed_session_random(seed); }

    // A lying relay: asked for every frame it is about to hand device `to` from device `from`;
    // it may pass it, drop it, or hold it back until the next frame of that sender has gone.
    enum class Lie { Pass, Drop, Swap };
    std::function<Lie(std::size_t to, std::size_t from, const std::vector<std::uint8_t>& frame)> lie;
    int lies_told = 0;

    // What a sealed frame from `from` to `to` carries, opened with the sender's key of its
    // epoch; none for a pairing frame or one that does not open.
    std::optional<SyncMessage> peek(std::size_t to, std::size_t from, const std::vector<std::uint8_t>& frame) const {
        const auto h = read_frame_header(frame);
        if (!h || h->kind != FrameKind::Sealed)
            return std::nullopt;
        const auto* entry = library_key_for_epoch(devices[from]->s->key_ring, h->epoch);
        if (!entry)
            return std::nullopt;
        auto opened = open_sync_frame(entry->key, devices[from]->who.id, devices[to]->who.id, frame);
        if (!opened)
            return std::nullopt;
        auto m = unpack_sync_message(opened->body);
        if (!m)
            return std::nullopt;
        return std::move(*m);
    }

    // A lying relay's texts: asked for every control message it is about to send device `to`;
    // it may change it, or drop it (false).
    std::function<bool(std::size_t to, Control& c)> text_lie;
    // A relay that takes the hub's removal of this device and does nothing: the device stays
    // active and connected, and the others keep hearing of it as such.
    std::optional<DeviceId> ignore_revoke_of;

    // A frame the relay makes up, handed to `to` as if `from` had sent it.
    void inject_frame(std::size_t to, std::size_t from, std::vector<std::uint8_t> frame) {
        frames_[{to, devices[from]->who.id}].push_back(std::move(frame));
    }
    // A sealed frame with this message, under `key` of `epoch`, as `from` would seal it for
    // `to` on a stream of its own (a member holding the library key can make one).
    static std::vector<std::uint8_t> forge_frame(const Bytes32& key, std::uint32_t epoch, const DeviceId& from,
                                                 const DeviceId& to, const SyncMessage& m) {
        StreamId stream{};
        stream.fill(0x5a);
        static std::uint64_t counter = 0;
        FrameHeader header{stream, counter++, epoch, FrameKind::Sealed};
        const auto body = pack_sync_message(m);
        return seal_sync_frame(key, header, from, FrameAddressee::one_device(to), *body);
    }

    // The relay's own texts, as a relay that lies would send them.
    void tell(std::size_t i, const Control& c) {
        queue_text(i, c);
        drain_texts();
    }

    // Divides the batch byte budget and the buffered-group limit of devices added after: a
    // first sync past both at a tenth of the size keeps its ratios to them.
    std::uint64_t limits_divisor = 1;

    std::size_t add(std::uint8_t n, bool real_library = true) {
        auto d = std::make_unique<RoutedDevice>();
        d->who = make_identity(n);
        auto config = new_sync_session_config(d->who.id, d->who.keys, "acct", "dev" + std::to_string(n), "1.0");
        config.batch_byte_budget /= limits_divisor;
        config.buffered_group_limit /= limits_divisor;
        d->s = new_sync_session(std::move(config), &seeded_random);
        if (real_library) {
            auto lib = std::make_unique<LibraryDevice>(n);
            d->lib = lib.get();
            d->env = std::move(lib);
        } else {
            d->env = std::make_unique<FakeEnv>();
        }
        devices.push_back(std::move(d));
        return devices.size() - 1;
    }

    std::size_t index_of(const DeviceId& id) const {
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i]->who.id == id)
                return i;
        return devices.size();
    }

    void connect(std::size_t i) {
        auto& d = *devices[i];
        input(i, input::Connecting{});
        input(i, input::Connected{});
        Bytes32 nonce{};
        nonce.fill(static_cast<std::uint8_t>(rng()));
        text_to(i, control::Challenge{nonce, now});
        (void)d;
        drain_texts();
    }

    void disconnect(std::size_t i, std::optional<std::uint16_t> code = std::nullopt,
                    std::optional<std::string> reason = std::nullopt) {
        auto& d = *devices[i];
        if (!d.connected)
            return;
        d.connected = false;
        for (auto it = frames_.begin(); it != frames_.end();)
            it = it->first.first == i ? frames_.erase(it) : std::next(it);
        std::erase_if(texts_, [&](const auto& t) { return t.first == i; });
        input(i, input::Closed{code.has_value(), code.value_or(0), std::move(reason)});
        for (std::size_t j = 0; j < devices.size(); ++j)
            if (j != i && devices[j]->connected)
                queue_text(j, control::Presence{d.who.id, false});
        drain_texts();
    }

    void input(std::size_t i, const SessionInput& in) { run(i, [&](SyncSession& s, LibraryEnvironment& e) {
        return handle_session_input(s, e, now, in);
    }); }
    void act(std::size_t i, const SessionAction& a) { run(i, [&](SyncSession& s, LibraryEnvironment& e) {
        return handle_session_user_action(s, e, now, a);
    }); drain_texts(); }

    // Delivers until nothing moves: relay texts first, then frames from a random sender
    // queue, pumping busy sessions in between; quiet spells advance time with ticks.
    void settle(int max_steps = 200'000) {
        int quiet = 0;
        for (int n = 0; n < max_steps && quiet < 3; ++n) {
            now += rng() % 20;
            if (drain_texts()) {
                quiet = 0;
                continue;
            }
            std::vector<std::pair<std::size_t, DeviceId>> keys;
            for (const auto& [k, q] : frames_)
                if (!q.empty())
                    keys.push_back(k);
            std::vector<std::size_t> busy;
            for (std::size_t i = 0; i < devices.size(); ++i)
                if (devices[i]->connected && session_peers_busy(*devices[i]->s))
                    busy.push_back(i);
            if (keys.empty() && busy.empty()) {
                now += 61'000;
                for (std::size_t i = 0; i < devices.size(); ++i)
                    if (devices[i]->connected)
                        input(i, input::Tick{});
                ++quiet;
                continue;
            }
            quiet = 0;
            if (!busy.empty() && (keys.empty() || rng() % 3 == 0)) {
                input(busy[rng() % busy.size()], input::Pump{});
                continue;
            }
            const auto key = keys[rng() % keys.size()];
            auto frame = std::move(frames_[key].front());
            frames_[key].pop_front();
            if (lie) {
                // A swap needs a frame behind it; without one the frame simply goes.
                auto told = lie(key.first, index_of(key.second), frame);
                if (told == Lie::Swap && frames_[key].empty())
                    told = Lie::Pass;
                if (told != Lie::Pass)
                    ++lies_told;
                if (told == Lie::Drop)
                    continue;
                if (told == Lie::Swap) {
                    auto next = std::move(frames_[key].front());
                    frames_[key].pop_front();
                    deliver(key.first, key.second, next);
                }
            }
            deliver(key.first, key.second, frame);
            if (duplicate_chance > 0 && std::uniform_real_distribution<>(0, 1)(rng) < duplicate_chance)
                deliver(key.first, key.second, frame);
            // A cut between two frames of one sender's sequence (a batch's middle when more
            // follow): what was queued for the receiver is lost with the connection.
            if (cut_chance > 0 && !frames_[key].empty() &&
                std::uniform_real_distribution<>(0, 1)(rng) < cut_chance) {
                ++cuts;
                disconnect(key.first);
                connect(key.first);
            }
        }
    }

    std::size_t pending_frames() const {
        std::size_t n = 0;
        for (const auto& [k, q] : frames_)
            n += q.size();
        return n;
    }

  private:
    std::deque<std::pair<std::size_t, std::string>> texts_;
    std::map<std::pair<std::size_t, DeviceId>, std::deque<std::vector<std::uint8_t>>> frames_;
    std::set<std::tuple<DeviceId, StreamId, std::uint64_t>> sent_;

    void queue_text(std::size_t i, const Control& c) {
        if (text_lie) {
            Control told = c;
            if (!text_lie(i, told))
                return;
            texts_.emplace_back(i, serialize_control_message(told));
            return;
        }
        texts_.emplace_back(i, serialize_control_message(c));
    }
    void text_to(std::size_t i, const Control& c) {
        const std::string t = serialize_control_message(c);
        input(i, input::RelayText{t});
    }

    bool drain_texts() {
        bool any = false;
        while (!texts_.empty()) {
            auto [i, t] = std::move(texts_.front());
            texts_.pop_front();
            if (devices[i]->connected || t.find("\"welcome\"") != std::string::npos)
                input(i, input::RelayText{t});
            any = true;
        }
        return any;
    }

    void deliver(std::size_t to, const DeviceId& from, const std::vector<std::uint8_t>& frame) {
        auto& d = *devices[to];
        if (!d.connected)
            return;
        const auto time = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + d.skew);
        const auto bytes = envelope(from, time, frame);
        input(to, input::RelayBinary{bytes});
    }

    template <typename F>
    void run(std::size_t i, F&& f) {
        auto& d = *devices[i];
        const auto before = d.s->phase;
        const auto start = std::chrono::steady_clock::now();
        auto outs = f(*d.s, *d.env);
        d.step_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++steps;
        check_phase(i, before, d.s->phase);
        for (auto& o : outs) {
            if (describe_outputs)
                d.log.push_back(describe(o, d.s.get()));
            if (auto* t = std::get_if<output::RelayText>(&o)) {
                control_from(i, t->text);
            } else if (auto* b = std::get_if<output::RelayBinary>(&o)) {
                frame_from(i, b->bytes);
            } else {
                if (auto* p = std::get_if<output::PhaseChanged>(&o))
                    if (p->summary.kind == PhaseSummary::Kind::Syncing && p->summary.done > p->summary.total)
                        violations.push_back("done above total on " + short_id(d.who.id));
                check_not_repeated(d, o);
                if (auto* e = std::get_if<PairingEvent>(&o))
                    on_pairing_event(i, *e);
                d.events.push_back(std::move(o));
            }
        }
    }

    void check_not_repeated(RoutedDevice& d, const SessionOutput& o) {
        std::string* last = nullptr;
        if (std::holds_alternative<output::PhaseChanged>(o))
            last = &d.last_phase;
        else if (std::holds_alternative<output::KeyEpoch>(o))
            last = &d.last_key_epoch;
        else if (std::holds_alternative<output::UpdateFrom>(o))
            last = &d.last_update_from;
        if (!last)
            return;
        std::string now_text = describe(o);
        if (now_text == *last)
            violations.push_back("repeated " + now_text + " on " + short_id(d.who.id));
        *last = std::move(now_text);
    }

    void check_phase(std::size_t i, SessionPhase from, SessionPhase to) {
        if (from == to)
            return;
        const bool ok = (from == SessionPhase::Offline && to == SessionPhase::Connecting) ||
                        to == SessionPhase::Authenticating || to == SessionPhase::Offline ||
                        (from == SessionPhase::Authenticating && to == SessionPhase::Ready);
        if (!ok)
            violations.push_back("phase jump on " + short_id(devices[i]->who.id));
    }

    void on_pairing_event(std::size_t i, const PairingEvent& e) {
        if (e.kind != PairingEvent::Kind::CodeShown)
            return;
        if (e.role == PairingRole::Asking) {
            codes_asking[devices[i]->who.id] = e.code;
            return;
        }
        const auto it = codes_asking.find(e.device);
        if (auto_approve && it != codes_asking.end() && it->second == e.code)
            pending_approvals_.emplace_back(i, e.device);
        if (it == codes_asking.end() || it->second != e.code)
            violations.push_back("codes differ for " + short_id(e.device));
        if (!in_approval_) {
            in_approval_ = true;
            while (!pending_approvals_.empty()) {
                auto [hub_i, device] = pending_approvals_.front();
                pending_approvals_.pop_front();
                act(hub_i, action::Approve{device});
            }
            in_approval_ = false;
        }
    }
    std::deque<std::pair<std::size_t, DeviceId>> pending_approvals_;
    bool in_approval_ = false;

    void broadcast(const Control& c) {
        for (std::size_t j = 0; j < devices.size(); ++j)
            if (devices[j]->connected)
                queue_text(j, c);
    }

    std::vector<DeviceInfo> device_list() const {
        std::vector<DeviceInfo> out;
        for (const auto& [id, d] : account)
            out.push_back(d);
        return out;
    }

    void control_from(std::size_t i, std::string_view text) {
        auto parsed = parse_control_message(text);
        if (!parsed) {
            violations.push_back("a text the relay cannot read");
            return;
        }
        auto& d = *devices[i];
        const DeviceId me = d.who.id;
        const bool from_hub = hub && *hub == me;
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, control::Hello>) {
                    const bool first = account.empty();
                    if (!account.contains(me)) {
                        DeviceInfo info{me, m.name, m.key, first ? DeviceStatus::active : DeviceStatus::pending, now};
                        account[me] = info;
                        if (first)
                            hub = me;
                        broadcast(control::Device{info});
                    }
                    d.connected = true;
                    if (account[me].status == DeviceStatus::revoked) {
                        closing_.emplace_back(i, 4003);
                        return;
                    }
                    for (std::size_t j = 0; j < devices.size(); ++j)
                        if (j != i && devices[j]->connected)
                            queue_text(j, control::Presence{me, true});
                    control::Welcome w;
                    w.status = account[me].status;
                    w.hub = hub.value_or(DeviceId{});
                    w.epoch = epoch;
                    w.devices = device_list();
                    if (swap_hub_key_for && swap_hub_key_for->first == me)
                        for (auto& info : w.devices)
                            if (hub && info.id == *hub)
                                info.key = swap_hub_key_for->second;
                    for (std::size_t j = 0; j < devices.size(); ++j)
                        if (devices[j]->connected)
                            w.online.push_back(devices[j]->who.id);
                    std::sort(w.online.begin(), w.online.end());
                    w.time = now;
                    w.started_over = started_over;
                    queue_text(i, w);
                } else if constexpr (std::is_same_v<T, control::Approve>) {
                    if (from_hub && account.contains(m.device)) {
                        account[m.device].status = DeviceStatus::active;
                        broadcast(control::Device{account[m.device]});
                    }
                } else if constexpr (std::is_same_v<T, control::Revoke>) {
                    if (ignore_revoke_of == m.device)
                        return;
                    if (from_hub && account.contains(m.device)) {
                        account[m.device].status = DeviceStatus::revoked;
                        broadcast(control::Device{account[m.device]});
                        const auto j = index_of(m.device);
                        if (j < devices.size())
                            closing_.emplace_back(j, 4003);
                    }
                } else if constexpr (std::is_same_v<T, control::SetHub>) {
                    if (from_hub) {
                        hub = m.device;
                        broadcast(control::Account{*hub, epoch});
                    }
                } else if constexpr (std::is_same_v<T, control::Epoch>) {
                    if (from_hub && m.epoch > epoch) {
                        epoch = m.epoch;
                        broadcast(control::Account{*hub, epoch});
                    }
                } else if constexpr (std::is_same_v<T, control::StartOver>) {
                    // A fresh sign-in's token starts the account over: the sender becomes its
                    // only active device and hub under a new epoch, the others wait to pair
                    // again, and every connection is closed with the start-over code.
                    if (!account.contains(me) || account[me].status == DeviceStatus::revoked || m.token.empty())
                        return;
                    ++epoch;
                    hub = me;
                    started_over = StartedOver{me, now, epoch};
                    for (auto& [id, info] : account)
                        info.status = id == me ? DeviceStatus::active : DeviceStatus::pending;
                    for (std::size_t j = 0; j < devices.size(); ++j)
                        if (devices[j]->connected)
                            closing_.emplace_back(j, 4005);
                } else if constexpr (std::is_same_v<T, control::Rename>) {
                    if (account.contains(m.device)) {
                        account[m.device].name = m.name;
                        broadcast(control::Device{account[m.device]});
                    }
                }
            },
            *parsed);
        if (!closing_.empty() && !closing_now_) {
            closing_now_ = true;
            drain_texts();
            while (!closing_.empty()) {
                const auto [j, code] = closing_.front();
                closing_.pop_front();
                disconnect(j, code);
            }
            closing_now_ = false;
        }
    }
    std::deque<std::pair<std::size_t, std::uint16_t>> closing_;  // device and close code
    bool closing_now_ = false;

    void frame_from(std::size_t i, const std::vector<std::uint8_t>& bytes) {
        auto& d = *devices[i];
        DeviceId to{};
        std::memcpy(to.data(), bytes.data() + 1, 16);
        std::vector<std::uint8_t> frame(bytes.begin() + 17, bytes.end());
        frame_bytes += frame.size();
        if (auto h = read_frame_header(frame)) {
            if (!sent_.emplace(d.who.id, h->stream_id, h->counter).second)
                violations.push_back("nonce reuse by " + short_id(d.who.id));
            if (h->kind == FrameKind::Sealed && h->epoch >= watched_from_epoch)
                for (const auto& [removed, key] : watched_keys)
                    if (open_sync_frame(key, d.who.id, removed, frame) || open_sync_frame(key, d.who.id, to, frame))
                        violations.push_back("a frame of epoch " + std::to_string(h->epoch) +
                                             " opens with a key of removed " + short_id(removed));
        }
        if (!d.connected)
            return;
        DeviceId all{};
        all.fill(0xff);
        if (to == all) {
            for (std::size_t j = 0; j < devices.size(); ++j)
                if (j != i && devices[j]->connected)
                    frames_[{j, d.who.id}].push_back(frame);
            return;
        }
        const auto j = index_of(to);
        if (j < devices.size() && devices[j]->connected)
            frames_[{j, d.who.id}].push_back(std::move(frame));
        else
            queue_text(i, control::Undeliverable{to});
    }
};

}  // namespace nt::sync::testing
