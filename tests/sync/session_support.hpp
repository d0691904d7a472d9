/*
 * Gives session tests a repeatable world: seeded random bytes, a library environment held in
 * memory, remote devices that write real frames, and a harness that drives one session and turns
 * its outputs into short text lines. A test usually builds a Harness, puts a key and roster in the
 * fake environment, welcomes the session, then feeds it control texts or frames from a
 * RemoteDevice. Each step runs the session against the same FakeEnv and the harness's own clock
 * value, keeps the raw outputs and returns them described as strings. The describing code opens
 * sealed frames with the session's key ring, so expectations can name the message inside a frame.
 * The random state is shared by everything on one thread and is reseeded whenever a Harness is
 * built.
 */
#pragma once

// Test support for the sync session: a seeded random source, an in-memory library
// environment, readable one-line forms of outputs, and a remote device that writes frames.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sync/control.hpp"
#include "sync/frames.hpp"
#include "sync/identity.hpp"
#include "sync/pairing_messages.hpp"
#include "sync/session_types.hpp"
#include "sync/sync_messages.hpp"

namespace nt::sync::testing {

// ---- Random ---------------------------------------------------------------------------------

inline std::uint64_t& random_state() {
    // Kept per thread, so seeding or drawing on one thread does not disturb the sequence seen on
    // another.
    static thread_local std::uint64_t state = 0x9E3779B97F4A7C15ull;
    return state;
}
// The added 1 keeps seed 0 from giving a zero state. Equal seeds restart exactly the same
// sequence.
inline void seed_session_random(std::uint64_t seed) { random_state() = seed * 0x9E3779B97F4A7C15ull + 1; }
inline std::uint64_t next_random() {
    // Only the fixed step is stored back. The shifts and multiplications work on the copy in z, so
    // each output depends on nothing but the seed and the number of draws so far.
    std::uint64_t z = (random_state() += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// Has the shape the session wants for its random source and never reports failure. Each draw fills
// up to eight bytes, lowest byte first, and leftover bytes are thrown away: a 12-byte request uses
// two draws, all of the first and the low four bytes of the second. Changing the size or order of
// requests therefore changes every later value.
inline bool seeded_random(void* buffer, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = next_random();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return true;
}

// ---- Ids and identities ------------------------------------------------------------------------

inline DeviceId dev(std::uint8_t n) {
    // The fixed last byte keeps a test id from being all zero or all 0xff for any n, and short_id
    // and frames_for treat all 0xff as the address of everyone.
    DeviceId id{};
    id[0] = n;
    id[15] = 0x5A;
    return id;
}

// Shows only the first byte, so dev(3) prints as "#03" and ids that differ only in later bytes
// look the same. Give the devices of one test different numbers.
inline std::string short_id(const DeviceId& id) {
    DeviceId zero{};
    DeviceId all{};
    all.fill(0xff);
    if (id == zero)
        return "#00";
    if (id == all)
        return "*";
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x", id[0]);
    return buf;
}

struct Identity {
    DeviceId id{};
    std::shared_ptr<const IdentityKeyPair> keys;
    Bytes32 pub{};
};

// Generates a real Ed25519 pair and takes pub from it, so the key listed in rosters and device
// infos matches the one that signs. The id comes from n alone: two calls with the same n give the
// same id. Key generation and parsing must succeed, as both results are dereferenced directly.
inline Identity make_identity(std::uint8_t n) {
    auto doc = generate_ed25519_pkcs8();
    auto pair = ed25519_keypair_from_pkcs8(std::span<const std::uint8_t>(doc->data(), doc->size()));
    Identity out;
    out.id = dev(n);
    out.keys = std::make_shared<const IdentityKeyPair>(std::move(*pair));
    out.pub = out.keys->public_key();
    return out;
}

inline DeviceInfo info(const Identity& who, DeviceStatus status, std::string name = {}) {
    DeviceInfo d;
    d.id = who.id;
    // The default name drops the '#' of the short id, so dev(2) is called "dev02".
    d.name = name.empty() ? "dev" + short_id(who.id).substr(1) : std::move(name);
    d.key = who.pub;
    d.status = status;
    return d;
}

// ---- An in-memory library environment ------------------------------------------------------------

struct FakeEnv : LibraryEnvironment {
    VersionVector vector;
    LibrarySyncState state;
    std::deque<DeltaResult> collect_results;  // handed out in order; then one empty last batch
    // Handed back by every successful apply_changes, not used up as collect_results is, so it
    // stays in force until the test changes it.
    ApplyAnswer next_answer;
    // Each flag makes its call fail for as long as it is set. A failing apply or merge records
    // nothing, while a failing collect is still counted and a failing save is still logged in
    // saves.
    bool fail_vector = false, fail_collect = false, fail_apply = false, fail_merge = false,
         fail_load = false, fail_save = false;
    std::vector<std::vector<Group>> applied;
    std::vector<VersionVector> merges;
    std::vector<LibrarySyncState> saves;
    int collects = 0;

    static std::unexpected<SyncStoreError> failure(const char* what) {
        return std::unexpected(SyncStoreError::damaged(what));
    }
    SyncResult<VersionVector> load_vector() override {
        if (fail_vector)
            return failure("vector");
        return vector;
    }
    SyncResult<DeltaResult> collect_changes(const VersionVector& peer, const std::optional<DeltaResume>&,
                                            std::uint64_t, std::uint64_t) override {
        // The resume point and both limits are ignored; a test shapes batches itself by queuing
        // results. Counting comes before the failure check, so collects holds attempts rather than
        // successes.
        ++collects;
        if (fail_collect)
            return failure("collect");
        if (!collect_results.empty()) {
            auto r = std::move(collect_results.front());
            collect_results.pop_front();
            return r;
        }
        DeltaResult r;
        DeltaBatch b;
        // With nothing queued, the answer is a single last batch without groups that covers the
        // highest counter of either side. For a peer at {A:3} and a local vector {A:1, B:4} it
        // covers {A:3, B:4}.
        b.covers = peer;
        merge_version_vector_max(b.covers, vector);
        b.last = true;
        r.batches.push_back(std::move(b));
        return r;
    }
    SyncResult<ApplyAnswer> apply_changes(std::vector<Group> groups) override {
        if (fail_apply)
            return failure("apply");
        // Applying only records the groups. The local vector stays as it is until merge_vector is
        // called, so a test can tell the two steps apart.
        applied.push_back(std::move(groups));
        return next_answer;
    }
    SyncResult<void> merge_vector(const VersionVector& entries) override {
        if (fail_merge)
            return failure("merge");
        merges.push_back(entries);
        // Takes the higher counter for each device, so merging older entries never lowers the
        // vector.
        merge_version_vector_max(vector, entries);
        return {};
    }
    SyncResult<LibrarySyncState> load_state() override {
        if (fail_load)
            return failure("load");
        return state;
    }
    SyncResult<void> save_state(const LibrarySyncState& s) override {
        // Logged before the failure check, so a test can see what the session tried to store. The
        // state itself changes only on success, and a later load_state after a failed save returns
        // the previous one.
        saves.push_back(s);
        if (fail_save)
            return failure("save");
        state = s;
        return {};
    }
};

// Builds one title change whose text and clock both follow from counter: 5 gives "t5" with clock
// values 1005 and 5. Two groups with the same n share a uid, so they are changes to the same
// bookmark, and the higher counter carries the later clock.
inline Group bookmark_group(std::uint8_t n, const DeviceId& origin, std::uint64_t counter) {
    Group g;
    g.entity = EntityKind::bookmark;
    g.uid = dev(n);
    // Sets the uid apart from the device id that dev(n) gives for the same number.
    g.uid[1] = 0xB0;
    g.fields.push_back(FieldChange{"title", "t" + std::to_string(counter), Clock{1000 + counter, origin, counter}});
    return g;
}

// ---- Frames ---------------------------------------------------------------------------------------

inline std::vector<std::uint8_t> envelope(const DeviceId& sender, std::uint64_t time,
                                          std::span<const std::uint8_t> frame) {
    // The form in which the relay delivers a frame: one byte of value 1, the 16-byte sender id,
    // eight bytes of time, then the frame from offset 25. Frames the session sends have a shorter
    // prefix, with the addressee and no time.
    std::vector<std::uint8_t> out{1};
    out.insert(out.end(), sender.begin(), sender.end());
    // Highest byte first: the shift runs from 56 down to 0.
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// A remote device that seals and writes frames for the session under test.
struct RemoteDevice {
    Identity who;
    StreamId stream{};
    // Number of the next frame, shared by sealed and pairing frames. Each frame built raises it,
    // so no two frames of one RemoteDevice repeat a stream and counter pair; a copy of the object
    // would start repeating them.
    std::uint64_t counter = 0;

    explicit RemoteDevice(std::uint8_t n) : who(make_identity(n)) { stream.fill(n); }

    // Returns the bare frame without the relay envelope. Key, epoch and addressee come from the
    // caller, so a test can seal under a key or for a device the session does not expect. The
    // message must be one that packs, since the result is dereferenced unchecked.
    std::vector<std::uint8_t> sealed_frame(const Bytes32& key, std::uint32_t epoch, const DeviceId& to,
                                           const SyncMessage& m) {
        FrameHeader h{stream, counter++, epoch, FrameKind::Sealed};
        auto body = pack_sync_message(m);
        return seal_sync_frame(key, h, who.id, FrameAddressee::one_device(to), *body);
    }
    // The time goes only into the envelope, outside the sealed frame, and need not match the
    // harness's now, which lets a test deliver a frame with a clock that is off.
    std::vector<std::uint8_t> sealed(const Bytes32& key, std::uint32_t epoch, const DeviceId& to,
                                     const SyncMessage& m, std::uint64_t time) {
        return envelope(who.id, time, sealed_frame(key, epoch, to, m));
    }
    std::vector<std::uint8_t> pairing(const DeviceId& to, const PairMessage& m, std::uint64_t time,
                                      std::uint32_t epoch = 0) {
        (void)to;
        // A pairing frame is written without a key, and the addressee has no influence on its
        // bytes; the parameter only keeps calls in line with sealed.
        FrameHeader h{stream, counter++, epoch, FrameKind::Pairing};
        auto body = pack_pair_message(m);
        return envelope(who.id, time, write_pairing_frame(h, *body));
    }
};

// ---- Readable outputs ---------------------------------------------------------------------------------

inline std::string describe_control(std::string_view text) {
    auto parsed = parse_control_message(text);
    if (!parsed)
        return "text ?";
    // Messages with a field worth checking get their own form, such as "text approve #03"; the
    // rest print their tag alone.
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, control::Hello>)
                return "text hello " + m.name;
            else if constexpr (std::is_same_v<T, control::Approve>)
                return "text approve " + short_id(m.device);
            else if constexpr (std::is_same_v<T, control::Revoke>)
                return "text revoke " + short_id(m.device);
            else if constexpr (std::is_same_v<T, control::SetHub>)
                return "text set_hub " + short_id(m.device);
            else if constexpr (std::is_same_v<T, control::Rename>)
                return "text rename " + short_id(m.device) + " " + m.name;
            else if constexpr (std::is_same_v<T, control::Epoch>)
                return "text epoch " + std::to_string(m.epoch);
            else if constexpr (std::is_same_v<T, control::StartOver>)
                return "text start_over " + m.token;
            else
                return "text " + std::string(control_tag(m));
        },
        *parsed);
}

// Adds detail to the tag only for three kinds of message. A Changes message with two groups that
// ends its round gets " 2 last" after its tag.
inline std::string describe_sync(const SyncMessage& m) {
    std::string out(sync_message_tag(m));
    if (const auto* c = std::get_if<session::Changes>(&m))
        out += " " + std::to_string(c->groups.size()) + (c->last ? " last" : "");
    if (const auto* e = std::get_if<session::Error>(&m))
        out += " " + std::string(peer_error_code_text(e->code));
    if (const auto* a = std::get_if<session::HubAnswer>(&m))
        out += a->allow ? " allow" : " deny";
    return out;
}

// Opens sealed frames with the session's key ring when it still holds the frame's epoch.
inline std::string describe_binary(const std::vector<std::uint8_t>& bytes, const SyncSession* s) {
    // Reads the outgoing form: one byte, the 16-byte addressee, then the frame from offset 17. The
    // buffer must hold at least 17 bytes, because the length of the rest is an unsigned
    // subtraction.
    DeviceId to{};
    std::memcpy(to.data(), bytes.data() + 1, 16);
    std::span<const std::uint8_t> frame(bytes.data() + 17, bytes.size() - 17);
    auto header = read_frame_header(frame);
    if (!header)
        return "binary " + short_id(to) + " ?";
    if (header->kind == FrameKind::Pairing) {
        auto m = unpack_pair_message(frame.subspan(k_frame_header_bytes));
        std::string out = "pair " + short_id(to) + " " + (m ? std::string(pair_message_tag(*m)) : "?");
        if (m)
            if (const auto* e = std::get_if<pairing::Error>(&*m))
                out += " " + std::string(peer_error_code_text(e->code));
        return out;
    }
    std::string out = "sync " + short_id(to);
    // The frame was sealed by the session itself, so it is opened with the session's own id as
    // sender. The lookup sees the key ring as it is after the step: a frame sealed under a key
    // that the same step dropped cannot be opened and falls through to the header form.
    if (s) {
        if (const auto* entry = library_key_for_epoch(s->key_ring, header->epoch)) {
            auto opened = open_sync_frame(entry->key, s->own(), to, frame);
            if (opened) {
                auto m = unpack_sync_message(opened->body);
                if (m)
                    return out + " " + describe_sync(*m);
            }
        }
    }
    // Without a readable body the line shows epoch and counter instead, for example "sync #03 e0
    // c5".
    return out + " e" + std::to_string(header->epoch) + " c" + std::to_string(header->counter);
}

// The table is indexed by the enumerator's numeric value, so its order must follow PauseReason and
// a new reason needs a new entry. The same holds for the tables in end_text, drop_text and the hub
// failures in describe.
inline std::string pause_text(PauseReason r) {
    static const char* names[] = {"ClockSkew", "UpdateNeeded", "Revoked", "DeviceLimit", "Offline", "StartedOver"};
    return names[static_cast<int>(r)];
}
inline std::string end_text(PairingEndReason r, bool hub) {
    static const char* names[] = {"UpdateNeeded", "Rejected", "BadSignature", "Timeout",
                                  "Busy", "TooManyAttempts", "Unavailable", "Disconnected"};
    std::string out = names[static_cast<int>(r)];
    // Only this reason depends on the side: the suffix tells whether the hub or this device is the
    // one to update.
    if (r == PairingEndReason::UpdateNeeded)
        out += hub ? "(hub)" : "(self)";
    return out;
}
inline std::string drop_text(FrameDropReason r) {
    static const char* names[] = {"Malformed", "Unauthentic", "Replayed", "UnknownEpoch",
                                  "ClockSkew", "Unexpected", "BadSignature"};
    return names[static_cast<int>(r)];
}

// Turns one output into the line that tests compare. Without a session, sealed frames print only
// their header values. The chain has no final else, so an output type added to the variant needs
// its own branch here.
inline std::string describe(const SessionOutput& output_value, const SyncSession* s = nullptr) {
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, output::RelayText>) {
                return describe_control(m.text);
            } else if constexpr (std::is_same_v<T, output::RelayBinary>) {
                return describe_binary(m.bytes, s);
            } else if constexpr (std::is_same_v<T, output::PhaseChanged>) {
                switch (m.summary.kind) {
                    case PhaseSummary::Kind::Connecting: return "phase Connecting";
                    case PhaseSummary::Kind::Pending: return "phase Pending";
                    case PhaseSummary::Kind::Online: return "phase Online";
                    case PhaseSummary::Kind::Syncing:
                        return "phase Syncing " + std::to_string(m.summary.done) + "/" +
                               std::to_string(m.summary.total);
                    case PhaseSummary::Kind::Paused: return "phase Paused " + pause_text(m.summary.reason);
                }
                return "phase ?";
            } else if constexpr (std::is_same_v<T, PairingEvent>) {
                switch (m.kind) {
                    case PairingEvent::Kind::WaitingForHub: return "pairing waiting " + short_id(m.device);
                    case PairingEvent::Kind::CodeShown:
                        return "pairing code " + short_id(m.device) +
                               (m.role == PairingRole::Hub ? " hub" : " asking");
                    case PairingEvent::Kind::Paired: return "pairing paired " + short_id(m.device);
                    case PairingEvent::Kind::AskedAgain: return "pairing again " + short_id(m.device);
                    case PairingEvent::Kind::Ended:
                        return "pairing ended " + short_id(m.device) + " " + end_text(m.reason, m.update_hub);
                }
                return "pairing ?";
            } else if constexpr (std::is_same_v<T, HubChangeEvent>) {
                static const char* failures[] = {"Denied", "Timeout", "Unavailable", "Busy"};
                switch (m.kind) {
                    case HubChangeEvent::Kind::Asked: return "hub asked " + short_id(m.device);
                    case HubChangeEvent::Kind::AskedBy: return "hub asked-by " + short_id(m.device);
                    case HubChangeEvent::Kind::Settled: return "hub settled " + short_id(m.device);
                    case HubChangeEvent::Kind::Failed:
                        return "hub failed " + short_id(m.device) + " " + failures[static_cast<int>(m.failure)];
                }
                return "hub ?";
            } else if constexpr (std::is_same_v<T, output::StartedOver>) {
                return "started-over " + std::to_string(m.epoch) + " " + short_id(m.by);
            } else if constexpr (std::is_same_v<T, output::ChangesApplied>) {
                // The parts come in a fixed order: bookmark ids as listed, then feeds, then whole.
                // Ids 4 and 7 with a whole-library change give "applied b4 b7 whole".
                std::string out = "applied";
                for (auto id : m.changes.bookmark_ids)
                    out += " b" + std::to_string(id);
                if (!m.changes.feed_uids.empty() || m.changes.feeds)
                    out += " feeds";
                if (m.changes.whole_library)
                    out += " whole";
                return out;
            } else if constexpr (std::is_same_v<T, output::Directory>) {
                return "directory";
            } else if constexpr (std::is_same_v<T, output::Error>) {
                switch (m.kind) {
                    case SessionErrorKind::RelayError: return "error relay " + m.text;
                    case SessionErrorKind::LibraryFailed: return "error library " + m.text;
                    case SessionErrorKind::PeerError:
                        return "error peer " + short_id(m.device) + " " + std::string(peer_error_code_text(m.code));
                    case SessionErrorKind::UntrustedHub: return "error untrusted " + short_id(m.device);
                    // The one error kind whose line does not start with "error", so a refused
                    // action stands out from a failure.
                    case SessionErrorKind::NotAllowed: return "refused " + m.text;
                }
                return "error ?";
            } else if constexpr (std::is_same_v<T, output::FrameDropped>) {
                return "dropped " + short_id(m.device) + " " + drop_text(m.reason);
            } else if constexpr (std::is_same_v<T, output::PeerHello>) {
                return "peer-hello " + short_id(m.device);
            } else if constexpr (std::is_same_v<T, output::PeerSynced>) {
                return "synced " + short_id(m.device);
            } else if constexpr (std::is_same_v<T, output::ClockOffset>) {
                return "offset " + std::to_string(m.millis);
            } else if constexpr (std::is_same_v<T, output::KeyEpoch>) {
                // Having no key prints differently from holding the key of epoch 0.
                return m.has_key ? "key-epoch " + std::to_string(m.epoch) : "key-epoch none";
            } else if constexpr (std::is_same_v<T, output::UpdateFrom>) {
                return m.device ? "update-from " + short_id(*m.device) : "update-from none";
            }
        },
        output_value);
}

inline std::vector<std::string> describe_all(const std::vector<SessionOutput>& outs,
                                             const SyncSession* s = nullptr) {
    std::vector<std::string> lines;
    for (const auto& o : outs)
        lines.push_back(describe(o, s));
    return lines;
}

// ---- One session under test ------------------------------------------------------------------------

struct Harness {
    Identity me;
    std::unique_ptr<SyncSession> s;
    FakeEnv env;
    // Nothing in the harness moves this clock. A test sets it between steps, and every step passes
    // the current value to the session.
    std::uint64_t now = 1'700'000'000'000;

    explicit Harness(std::uint8_t n = 1) : Harness(make_identity(n)) {}
    explicit Harness(Identity who) : me(std::move(who)) {
        // Must run before the session is created, so that random bytes drawn during creation are
        // repeatable too. Building a second Harness on the same thread restarts the sequence for
        // the first one as well.
        seed_session_random(me.id[0]);
        s = new_sync_session(new_sync_session_config(me.id, me.keys, "acct", "me", "1.0"), &seeded_random);
    }
    std::vector<SessionOutput> raw;  // the last step's outputs
    // Runs one input through the session. The outputs replace those of the previous step and are
    // described after the session has already changed, so the text reflects its key ring at the
    // end of the step.
    std::vector<std::string> in(const SessionInput& input) {
        raw = handle_session_input(*s, env, now, input);
        return describe_all(raw, s.get());
    }
    std::vector<std::string> act(const SessionAction& action) {
        raw = handle_session_user_action(*s, env, now, action);
        return describe_all(raw, s.get());
    }
    // The frames of the last step addressed to `to` (or to all), wrapped as the relay delivers
    // them.
    std::vector<std::vector<std::uint8_t>> frames_for(const DeviceId& to) const {
        std::vector<std::vector<std::uint8_t>> out;
        DeviceId all{};
        all.fill(0xff);
        for (const auto& o : raw) {
            const auto* b = std::get_if<output::RelayBinary>(&o);
            if (!b)
                continue;
            // Turns the outgoing form into the delivered one: the 17-byte prefix with the
            // addressee is cut off and an envelope with this device as sender is put in front. The
            // time is the value of now at the moment of this call, and raw holds just the last
            // step, so collect the frames before the next step or clock change.
            DeviceId dest{};
            std::memcpy(dest.data(), b->bytes.data() + 1, 16);
            if (dest == to || dest == all)
                out.push_back(envelope(me.id, now, std::span(b->bytes).subspan(17)));
        }
        return out;
    }
    std::vector<std::string> text(const Control& c) {
        // The message goes through its text form, so the session has to parse it just as it would
        // one from the relay.
        const std::string t = serialize_control_message(c);
        return in(input::RelayText{t});
    }
    // Expects bytes already in the delivered form, as RemoteDevice::sealed, RemoteDevice::pairing
    // and frames_for produce them.
    std::vector<std::string> binary(const std::vector<std::uint8_t>& bytes) {
        return in(input::RelayBinary{bytes});
    }
    // Connected and welcomed; the outputs are dropped.
    void welcome(DeviceStatus status, const DeviceId& hub, std::uint32_t epoch,
                 std::vector<DeviceInfo> devices, std::vector<DeviceId> online) {
        // The connection has to be reported before the Welcome. Each is a step of its own, so
        // afterwards raw holds only what the Welcome caused, and frames_for can still pick out the
        // frames sent then.
        in(input::Connected{});
        control::Welcome w;
        w.status = status;
        w.hub = hub;
        w.epoch = epoch;
        w.devices = std::move(devices);
        w.online = std::move(online);
        // The relay's time equals the session's own, so the welcome brings in no clock difference.
        w.time = now;
        text(w);
    }
    // A library key for epoch in the stored state, as after pairing.
    void give_key(std::uint32_t epoch, const Bytes32& key, const DeviceId& hub,
                  std::vector<RosterEntry> roster) {
        // Writes straight into the stored state, which the session sees only through load_state,
        // so call this before welcome. The hub is set both in the state and in the roster, and the
        // two should agree. The roster carries no signature; signed_roster makes one that does.
        env.state.library_key = LibraryKey(epoch, key);
        env.state.hub = hub;
        env.state.roster = Roster{hub, std::move(roster)};
    }
};

// A key of 32 equal bytes, and the one both sides of most tables hold for epoch 0.
inline Bytes32 repeated_byte_key(std::uint8_t b) {
    Bytes32 k{};
    k.fill(b);
    return k;
}
inline const Bytes32 k_key0 = repeated_byte_key(0x11);

// The roster as the hub `by` signs it.
inline Roster signed_roster(const Identity& by, Roster roster, std::uint64_t version, std::uint32_t epoch = 0) {
    // Version, epoch and signer are filled in before the transcript is taken, because the
    // signature is made over the roster as it stands at that point. Any later change to a signed
    // field needs a new signature. The roster is passed by value, so one base can be signed
    // several times with different versions.
    roster.version = version;
    roster.epoch = epoch;
    roster.by = by.id;
    roster.sig = ed25519_sign(*by.keys, roster_transcript(roster));
    return roster;
}

// Takes pointers so that identities are not copied into the list; none may be null. Only the id
// and public key of each go into the entries.
inline std::vector<RosterEntry> roster_of(std::initializer_list<const Identity*> who) {
    std::vector<RosterEntry> out;
    for (const auto* w : who)
        upsert_roster_entry(out, w->id, w->pub);
    return out;
}

}  // namespace nt::sync::testing
