/*
 * Drives one SyncSession by steps: an input or a user action goes in, the session changes in
 * place, and a list of outputs for the caller comes back. The helpers here send nothing directly;
 * they emit outputs, and the step functions near the end set the time, dispatch on the variant,
 * refresh the status facts and hand the list over. A connection goes from connected through
 * challenge and hello to welcome, which alone sets the phase to Ready. The key ring, the saved
 * mirror and the sending key are shared by nearly all steps and have to change in that order: ring
 * first, then save, then choose the sending key.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sync/session_internal.hpp"

namespace nt::sync {

// ---- Configuration, randomness, helpers ------------------------------------------------------

SessionConfig new_sync_session_config(const DeviceId& device_id,
                                      std::shared_ptr<const IdentityKeyPair> signing,
                                      std::string account, std::string device_name,
                                      std::string app_version) {
    SessionConfig c;
    c.account = std::move(account);
    c.device_name = std::move(device_name);
    c.app_version = std::move(app_version);
    c.platform = std::string(platform_name());
    c.device_id = device_id;
    c.signing = std::move(signing);
    return c;
}

namespace {

// The next code point of a UTF-8 text and its length in bytes; a byte that starts no valid
// sequence counts as one character of its own.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
    // The caller must pass `at` below text.size(), since the first byte is read without a check.
    const auto b0 = static_cast<unsigned char>(text[at]);
    // The bounds check comes first, so a sequence cut off by the end of the text fails here and
    // its lead byte falls through to the last return.
    auto cont = [&](std::size_t i) {
        return at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    };
    // Masking before the cast keeps the value within 0 to 63 even where char is signed. It has no
    // bounds check and may only be called for an index that `cont` accepted.
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(text[at + i] & 0x3F); };
    if (b0 < 0x80)
        return {b0, 1};
    // The bound 0xC2 keeps out 0xC0 and 0xC1, which could only encode ASCII in two bytes. For C3
    // A9 this gives (0x03 << 6) | 0x29 = 0xE9 and a length of 2.
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1))
        return {((b0 & 0x1Fu) << 6) | byte(1), 2};
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2))
        return {((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2), 3};
    if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3))
        return {((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3), 4};
    // The length is 1 and not 0, so a loop that adds it to its position moves on over broken input
    // too.
    return {0xFFFD, 1};
}

// Covers the control range below the space, DEL, and the range 0x80 to 0x9F, which in UTF-8 takes
// two bytes and so can only be tested on a decoded code point.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string without_control_chars(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, n] = next_code_point(text, at);
        // The original bytes are copied, not the decoded value, so a broken byte, decoded as
        // 0xFFFD, stays in the text as it was.
        if (!is_control_char(c))
            out.append(text.substr(at, n));
        at += n;
    }
    return out;
}

}  // namespace

// Cuts the name to at most 128 UTF-16 code units, never inside a code point. A code point from
// 0x10000 up counts as two, so 127 letters followed by an emoji would make 129: the emoji is
// dropped whole and 127 letters remain.
std::string clip_device_name(std::string_view name) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < name.size()) {
        const auto [c, n] = next_code_point(name, at);
        const std::size_t u = c >= 0x10000 ? 2 : 1;
        if (units + u > 128)
            break;
        units += u;
        at += n;
    }
    return std::string(name.substr(0, at));
}

std::uint64_t now_unix_millis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives 0; the plain cast would turn the negative count into a
    // huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Fills the buffer or ends the process. Library keys and stream ids are drawn here, and going on
// with unfilled bytes would mean a predictable key.
void fill_session_random(RandomSource random, void* buffer, std::size_t size) {
    if (!random(buffer, size)) {
        std::fputs("the system random source failed\n", stderr);
        std::abort();
    }
}

void emit_not_allowed(SyncSession& s, std::string text) {
    emit(s, output::Error{SessionErrorKind::NotAllowed, std::move(text), {}, PeerErrorCode::Unknown});
}
void emit_library_failed(SyncSession& s, std::string text) {
    emit(s, output::Error{SessionErrorKind::LibraryFailed, std::move(text), {}, PeerErrorCode::Unknown});
}
void emit_pairing_ended(SyncSession& s, const DeviceId& device, PairingEndReason reason,
                        bool update_hub) {
    PairingEvent e;
    e.kind = PairingEvent::Kind::Ended;
    e.device = device;
    e.reason = reason;
    e.update_hub = update_hub;
    emit(s, std::move(e));
}
void emit_hub_failed(SyncSession& s, const DeviceId& device, HubChangeFailure failure) {
    emit(s, HubChangeEvent{HubChangeEvent::Kind::Failed, device, {}, failure});
}
// Reports that a hub request is over with no failure to show: it was answered, the hub moved, or a
// request from another device ran out. The failure value only fills the field.
void emit_hub_settled(SyncSession& s, const DeviceId& device) {
    emit(s, HubChangeEvent{HubChangeEvent::Kind::Settled, device, {}, HubChangeFailure::Unavailable});
}
void emit_dropped(SyncSession& s, const DeviceId& device, FrameDropReason reason) {
    emit(s, output::FrameDropped{device, reason});
}

// The one gate for exchanging changes: signed in, an active member, a key to seal with, clocks
// close enough and no cause to stop. The conditions change independently, so it is asked anew each
// time.
bool may_exchange(const SyncSession& s) {
    return s.phase == SessionPhase::Ready && s.membership == Membership::Active &&
           s.sending.present && !s.clock_skewed && !s.stop_cause;
}

const DeviceInfo* directory_entry(const SyncSession& s, const DeviceId& id) {
    return find_device_info(s.state.device.devices, id);
}
// A device missing from the directory counts as not active.
bool listed_active(const SyncSession& s, const DeviceId& id) {
    const auto* d = directory_entry(s, id);
    return d && d->status == DeviceStatus::active;
}
bool is_online(const SyncSession& s, const DeviceId& id) {
    return uuid_set_contains(s.state.device.online, id);
}
std::string directory_name(const SyncSession& s, const DeviceId& id) {
    const auto* d = directory_entry(s, id);
    return d ? d->name : std::string();
}
// Creates the peer when there is none; use find_peer, which gives null instead, where an unknown
// device must not gain an entry.
PeerSession& peer_of(SyncSession& s, const DeviceId& id) { return s.state.peers[id]; }
PeerSession* find_peer(SyncSession& s, const DeviceId& id) {
    return find_peer_session(s.state.peers, id);
}

// Drops what is being sent to the peer but keeps its entry. With hello_sent cleared and no
// exchange, a failed batch left here counts as stale in compute_phase_summary and no longer shows
// as progress.
void reset_peer_to_idle(PeerSession& peer) {
    peer.take_exchange();
    // An open batch loses its groups but stays, marked failed: the rest of its round may still
    // come, and its `covers` would claim the dropped groups.
    if (peer.incoming) {
        peer.incoming->groups.clear();
        peer.incoming->buffered_text_bytes = 0;
        peer.incoming->failed = true;
    }
    peer.recently_active = false;
    peer.hello_sent = false;
}

// The ring is ordered by epoch, so the last entry is the highest. An empty ring gives no value,
// which callers must keep apart from epoch 0, a real epoch.
std::optional<std::uint32_t> highest_ring_epoch(const SyncSession& s) {
    if (s.key_ring.empty())
        return std::nullopt;
    return s.key_ring.rbegin()->first;
}

// The pointer leads into the roster held in the mirror and dangles once that roster is replaced,
// for instance by sign_and_keep_roster.
const RosterEntry* roster_entry(const SyncSession& s, const DeviceId& id) {
    if (!s.mirror.roster)
        return nullptr;
    for (const auto& e : s.mirror.roster->devices)
        if (e.id == id)
            return &e;
    return nullptr;
}
bool roster_holds(const SyncSession& s, const DeviceId& id) { return roster_entry(s, id) != nullptr; }

// Checks the hub the relay named against the roster held here. This device itself passes, and so
// does another hub while no roster is held; otherwise the roster must name the same hub and list
// it.
bool relay_hub_trusted(const SyncSession& s) {
    if (!s.hub())
        return false;
    return *s.hub() == s.own() || !s.mirror.roster ||
           (s.mirror.roster->hub == *s.hub() && roster_holds(s, *s.hub()));
}

// Decides whether roster `m` may follow the one held. It must have a higher version, so with
// version 4 held another 4 is refused, and it must be signed by the held roster's hub or by the
// device that signed the held roster.
bool roster_signed_for(const SyncSession&, const Roster& held, const Roster& m) {
    if (!m.sig || !m.by || m.version <= held.version)
        return false;
    if (*m.by != held.hub && (!held.by || *m.by != *held.by))
        return false;
    // The key comes from the held roster, not from `m`: a new roster can't vouch for its own
    // signer. A signer the held roster doesn't list is refused.
    for (const auto& e : held.devices)
        if (e.id == *m.by)
            return ed25519_verify(e.key, roster_transcript(m), *m.sig).has_value();
    return false;
}

// Stores a roster without checking it; the signature has to be verified before the call.
void take_signed_roster(SyncSession& s, LibraryEnvironment& env, const Roster& m) {
    // Must be worked out before the next lines overwrite the roster it compares with.
    const bool hub_moved = !s.mirror.roster || s.mirror.roster->hub != m.hub;
    s.mirror.roster = m;
    s.mirror.hub = m.hub;
    save_library_state(s, env);
    // The relay may have named the new hub before its roster came: it is the hub now.
    if (hub_moved && s.hub() && *s.hub() == m.hub && !s.is_hub()) {
        // A request still open with the former hub would hold back the one to the new hub.
        if (s.rekey && s.rekey->hub != m.hub)
            s.rekey.reset();
        send_rekey_offer(s);
        start_exchanges(s, env);
    }
}

// Makes the given roster this device's own next version: 1 when none is held, 5 after version 4.
// The epoch is passed in because act_remove signs for an epoch whose key isn't in the ring yet.
// The roster is only kept and saved here; sending it is up to the caller.
void sign_and_keep_roster(SyncSession& s, LibraryEnvironment& env, Roster roster, std::uint32_t epoch) {
    roster.version = (s.mirror.roster ? s.mirror.roster->version : 0) + 1;
    roster.epoch = epoch;
    roster.by = s.own();
    // Clears the signature that came with a copied roster, so a session without a signing key
    // keeps an unsigned roster and not one with a signature over older contents.
    roster.sig.reset();
    if (s.config.signing)
        roster.sig = ed25519_sign(*s.config.signing, roster_transcript(roster));
    s.mirror.roster = std::move(roster);
    save_library_state(s, env);
}

Bytes32 draw_library_key(SyncSession& s) {
    Bytes32 key{};
    fill_session_random(s.random, key.data(), key.size());
    return key;
}

// The sending stream gets a random id at once, but there is no key behind it until
// choose_sending_key finds one in the ring.
SyncSession::SyncSession(SessionConfig cfg, RandomSource source)
    : config(std::move(cfg)), random(source) {
    if (config.signing)
        public_key = config.signing->public_key();
    state.device.own = config.device_id;
    sending.device = config.device_id;
    fill_session_random(random, sending.stream.data(), sending.stream.size());
}

std::unique_ptr<SyncSession> new_sync_session(SessionConfig config, RandomSource random) {
    return std::make_unique<SyncSession>(std::move(config), random);
}

// Tells the caller whether exchanges are still open, so that it knows to pump again. Outside Ready
// the answer is false, since on_pump would do nothing.
bool session_peers_busy(const SyncSession& s) {
    if (s.phase != SessionPhase::Ready)
        return false;
    return std::any_of(s.state.peers.begin(), s.state.peers.end(),
                       [](const auto& p) { return !p.second.idle(); });
}

// Starts at 1 for this device and skips its own id in the online set, so it counts once whether or
// not the relay lists it: {own, A, B} gives 3 and an empty set gives 1.
std::uint64_t count_sync_devices(const SyncSession& s) {
    std::uint64_t n = 1;
    for (const auto& id : s.state.device.online)
        if (id != s.own())
            ++n;
    return n;
}

// ---- Status facts ---------------------------------------------------------------------------

PhaseSummary compute_phase_summary(const SyncSession& s) {
    auto paused = [](PauseReason r) { return PhaseSummary{PhaseSummary::Kind::Paused, 0, 0, r}; };
    // The reason here only fills the field, as the summary is not a paused one.
    auto plain = [](PhaseSummary::Kind k) { return PhaseSummary{k, 0, 0, PauseReason::Offline}; };
    if (s.stop_cause) {
        switch (*s.stop_cause) {
            case StopCause::UpdateNeeded: return paused(PauseReason::UpdateNeeded);
            case StopCause::Revoked: return paused(PauseReason::Revoked);
            case StopCause::DeviceLimit: return paused(PauseReason::DeviceLimit);
        }
    }
    if (s.started_over_elsewhere)
        return paused(PauseReason::StartedOver);
    if (s.phase == SessionPhase::Connecting || s.phase == SessionPhase::Authenticating)
        return plain(PhaseSummary::Kind::Connecting);
    if (s.phase == SessionPhase::Offline)
        return paused(PauseReason::Offline);
    const bool incompatible =
        std::any_of(s.state.peers.begin(), s.state.peers.end(),
                    [](const auto& p) { return p.second.hold == k_hold_incompatible; });
    // For a member whose clock is off, the clock is named first, even with an incompatible peer. A
    // pending device with such a peer is told to update, whatever its clock says.
    if (incompatible)
        return paused(s.membership != Membership::Pending && s.clock_skewed
                          ? PauseReason::ClockSkew
                          : PauseReason::UpdateNeeded);
    if (s.membership == Membership::Pending)
        return plain(PhaseSummary::Kind::Pending);
    if (s.clock_skewed)
        return paused(PauseReason::ClockSkew);
    std::uint64_t done = 0, total = 0;
    bool any = false;
    for (const auto& [id, peer] : s.state.peers) {
        // A failed batch stays only to keep the rest of its round from raising the vector. Once
        // this device no longer exchanges with its sender (no hello out, nothing to send: the
        // sender went back to the hub alone), the rest may never come, and it is no progress.
        const bool stale = peer.incoming && peer.incoming->failed && !peer.hello_sent && peer.idle();
        if (peer.incoming && !stale) {
            any = true;
            done += peer.incoming->received;
            // More groups may have come than were announced. With 12 received and 10 expected, 12
            // goes into both sums, so done never passes total.
            total += std::max(peer.incoming->received, peer.incoming->expected);
        }
        if (peer.exchange) {
            any = true;
            const auto& ex = *peer.exchange;
            std::uint64_t queued = 0;
            for (const auto& q : ex.queue)
                queued += q.groups;
            done += ex.delivered;
            // The total is what was delivered, what is queued and what is still to be read. With
            // 30 delivered, 20 queued and 50 remaining, this adds 30 to done and 100 to total.
            total += ex.delivered + ex.remaining + queued;
        }
    }
    if (any)
        return PhaseSummary{PhaseSummary::Kind::Syncing, done, total, PauseReason::Offline};
    return plain(PhaseSummary::Kind::Online);
}

// Compares three facts with what was last reported and emits those that changed. It runs once at
// the end of a step, so a state passed through in the middle of the step is not reported.
void update_status_facts(SyncSession& s) {
    output::KeyEpoch key{!s.key_ring.empty(), s.key_ring.empty() ? 0u : s.key_ring.rbegin()->first};
    // The first call reports even when there is no key. Without a key the epoch is a filler and is
    // left out of the comparison.
    const bool report_key = !s.last_key_epoch || s.last_key_epoch->has_key != key.has_key ||
                            (key.has_key && s.last_key_epoch->epoch != key.epoch);
    if (report_key) {
        s.last_key_epoch = key;
        emit(s, key);
    }
    std::optional<DeviceId> from;
    // Takes the first incompatible peer in the order of the peers, so the answer stays the same
    // from step to step. When none is left the empty value is reported too, which takes the notice
    // back.
    for (const auto& [id, peer] : s.state.peers)
        if (peer.hold == k_hold_incompatible) {
            from = id;
            break;
        }
    if (from != s.last_update_from) {
        s.last_update_from = from;
        emit(s, output::UpdateFrom{from});
    }
    const auto summary = compute_phase_summary(s);
    if (!s.last_phase || *s.last_phase != summary) {
        s.last_phase = summary;
        emit(s, output::PhaseChanged{summary});
    }
}

void output_directory(SyncSession& s) {
    output::Directory d;
    d.hub = s.hub();
    for (const auto& [id, info] : s.state.device.devices)
        d.devices.push_back(info);
    d.online.assign(s.state.device.online.begin(), s.state.device.online.end());
    emit(s, std::move(d));
}

// ---- Hub, epoch and keys --------------------------------------------------------------------

void save_library_state(SyncSession& s, LibraryEnvironment& env) {
    if (s.key_ring.empty())
        s.mirror.library_key.reset();
    else
        s.mirror.library_key = LibraryKey(s.key_ring.rbegin()->first, s.key_ring.rbegin()->second.key);
    if (auto r = env.save_state(s.mirror); !r)
        emit_library_failed(s, r.error().message());
}

// Picks the key that frames are sealed under: the highest epoch in the ring not above
// current_epoch, or the lowest one if all are above. With epochs {3, 5, 8} and current_epoch 6 it
// picks 5; with current_epoch 2 it picks 3. Call it after a change to the ring or to
// current_epoch.
void choose_sending_key(SyncSession& s) {
    auto& k = s.sending;
    if (s.key_ring.empty()) {
        if (k.present) {
            // With no key left the old one is wiped from memory, and the stream is renewed so that
            // a later key starts on an unused one.
            k.frame_key.fill(0);
            fill_session_random(s.random, k.stream.data(), k.stream.size());
            k.epoch = 0;
            k.counter = 0;
            k.present = false;
        }
        return;
    }
    auto it = s.key_ring.upper_bound(s.current_epoch);
    const std::uint32_t e = it == s.key_ring.begin() ? s.key_ring.begin()->first : std::prev(it)->first;
    // With the epoch unchanged, the stream and its counter run on; starting the counter again
    // under the same key and stream would repeat values.
    if (k.present && k.epoch == e)
        return;
    k.frame_key = s.key_ring.at(e).key;
    fill_session_random(s.random, k.stream.data(), k.stream.size());
    k.counter = 0;
    k.epoch = e;
    k.present = true;
    // Only older epochs start to retire, since newer ones are yet to be used. They stay for a
    // while because frames sealed under them may still arrive. An entry already retiring keeps its
    // first deadline, so repeated calls don't prolong it.
    for (auto& [epoch, entry] : s.key_ring) {
        if (epoch < e && !entry.retiring) {
            entry.retiring = true;
            entry.retire_at = s.now + k_key_retire_ms;
        }
    }
    // An epoch that was retiring may be chosen again, and then its deadline no longer counts.
    s.key_ring.at(e).retiring = false;
}

// Adding a key doesn't always switch to it. With epoch 3 in use and current_epoch 3, installing
// epoch 4 leaves 3 as the sending key until the relay names epoch 4.
void install_library_key(SyncSession& s, LibraryEnvironment& env, std::uint32_t epoch,
                         const Bytes32& key) {
    s.key_ring[epoch] = KeyRingEntry{key, false, 0};
    save_library_state(s, env);
    choose_sending_key(s);
}

// Wipes what a removed device may not keep, on disk and in memory. The ring is emptied before the
// save, which drops the stored key, and before choose_sending_key, which then clears the key in
// use.
void forget_keys_on_revoke(SyncSession& s, LibraryEnvironment& env) {
    s.membership = Membership::Revoked;
    s.stop_cause = StopCause::Revoked;
    s.key_ring.clear();
    s.mirror.roster.reset();
    s.mirror.library_key.reset();
    s.mirror.hub.reset();
    save_library_state(s, env);
    choose_sending_key(s);
    s.state.peers.clear();
}

namespace {

// Makes each peer count as not greeted; callers follow it with start_exchanges.
void clear_hellos(SyncSession& s) {
    for (auto& [id, peer] : s.state.peers)
        peer.hello_sent = false;
}

void send_epoch(SyncSession& s, std::uint32_t epoch) {
    emit(s, output::RelayText{serialize_control_message(control::Epoch{epoch})});
}

// Draws and saves the key before the relay hears of its epoch. current_epoch isn't raised here: if
// an older key is in the ring, sending stays on it until the relay names the new epoch.
void add_new_epoch_key(SyncSession& s, LibraryEnvironment& env, std::uint32_t epoch, bool announce) {
    s.key_ring[epoch] = KeyRingEntry{draw_library_key(s), false, 0};
    save_library_state(s, env);
    choose_sending_key(s);
    if (announce)
        send_epoch(s, epoch);
}

}  // namespace

// Takes the hub and epoch the relay names, from a welcome or from a later account message. It
// first settles what hung on the former hub, then saves the hub if the roster allows it, then lets
// the hub itself bring keys and roster up to date, and last restarts exchanges as needed. Devices
// that aren't active leave before the key and roster work.
void apply_hub_and_epoch(SyncSession& s, LibraryEnvironment& env, const DeviceId& hub,
                         std::uint32_t epoch, bool from_welcome) {
    // No epoch follows the last one: a hub told it would wrap to 0 and replace the key of
    // epoch 0. Only a relay that lies names it, so the epoch held stays.
    if (epoch == std::numeric_limits<std::uint32_t>::max())
        epoch = s.current_epoch;
    // Must be taken before s.hub() is overwritten below.
    const bool changed = !s.hub() || *s.hub() != hub;
    // The epoch never goes back within a session: a relay that names an older one would have
    // this device seal under a key a removed device still holds.
    s.current_epoch = std::max(s.current_epoch, epoch);
    s.hub() = hub;
    // An account message that names the same hub can only bring a new epoch, so the hub checks,
    // the directory output and a member's new exchanges are skipped.
    const bool quiet = !changed && !from_welcome;
    if (changed) {
        // The request is over whichever device became the hub. became_hub is set only when this
        // device did, and holds the former hub it had asked.
        if (s.own_hub_request) {
            const DeviceId to = s.own_hub_request->device;
            s.own_hub_request.reset();
            if (hub == s.own())
                s.became_hub = to;
            emit_hub_settled(s, to);
        }
        if (hub != s.own() && s.incoming_hub_request) {
            const DeviceId from = s.incoming_hub_request->device;
            s.incoming_hub_request.reset();
            emit_hub_settled(s, from);
        }
        // These timers were for offers to the former hub.
        s.retry_timer.reset();
        s.first_offer_time.reset();
        if (s.pending_offer && s.pending_offer->hub != hub)
            drop_pending_offer(s);
        // Only a pending device pairs: an active one offering here would only earn a refusal.
        if (pairs_as_pending(s) && hub != s.own()) {
            if (is_online(s, hub))
                send_pair_offer(s);
            else
                emit_pairing_ended(s, hub, PairingEndReason::Unavailable);
        }
    }
    if (!quiet) {
        if (!relay_hub_trusted(s))
            emit(s, output::Error{SessionErrorKind::UntrustedHub, {}, hub, PeerErrorCode::Unknown});
        else if (hub == s.own() || s.mirror.roster) {
            if (s.mirror.hub != hub) {
                s.mirror.hub = hub;
                save_library_state(s, env);
            }
        }
        // on_welcome puts out the directory itself, after this call.
        if (!from_welcome)
            output_directory(s);
    }
    if (s.membership != Membership::Active) {
        choose_sending_key(s);
        return;
    }
    // The hub brings the relay's epoch and its own highest, x, together. With x = 5, a relay at 3
    // is told 5. A relay at 7 leads to a key for epoch 8, so that number 7, already in use, gets
    // no second key.
    if (s.is_hub()) {
        if (!s.key_ring.empty()) {
            const std::uint32_t x = s.key_ring.rbegin()->first;
            if (epoch < x)
                send_epoch(s, x);
            else if (epoch > x)
                add_new_epoch_key(s, env, epoch + 1, true);
        } else if (epoch == 0) {
            // The relay is at epoch 0 already, so there is nothing to announce.
            add_new_epoch_key(s, env, 0, false);
        } else {
            add_new_epoch_key(s, env, epoch + 1, true);
        }
        if (from_welcome || changed) {
            Roster roster = s.mirror.roster.value_or(Roster{});
            roster.hub = s.own();
            upsert_roster_entry(roster.devices, s.own(), s.public_key);
            // A roster that would come out the same isn't signed again, so its version doesn't
            // rise with each sign-in. One without a signature doesn't count as the same.
            const bool same = s.mirror.roster && s.mirror.roster->hub == s.own() &&
                              s.mirror.roster->devices == roster.devices && s.mirror.roster->sig;
            if (!same) {
                s.mirror.hub = s.own();
                sign_and_keep_roster(s, env, std::move(roster), highest_ring_epoch(s).value_or(0));
            }
        }
    }
    // Remembers the sending key so that a switch caused by the new current_epoch shows. With
    // epochs {5, 8} in the ring and current_epoch going from 7 to 8, the next choice moves from 5
    // to 8, and the hub then sends out its roster.
    const bool had_key = s.sending.present;
    const std::uint32_t had_epoch = s.sending.epoch;
    choose_sending_key(s);
    if (!s.is_hub() || !s.sending.present) {
        send_rekey_offer(s);
        if (!quiet) {
            if (s.is_hub())
                clear_hellos(s);
            start_exchanges(s, env);
        }
        return;
    }
    const bool moved = (!had_key && s.sending.present) || had_epoch != s.sending.epoch || changed;
    if (moved) {
        if (from_welcome) {
            clear_hellos(s);
            start_exchanges(s, env);
        } else {
            if (s.mirror.roster)
                send_roster(s, k_all_devices);
            if (changed) {
                clear_hellos(s);
                start_exchanges(s, env);
            }
        }
    } else if (from_welcome) {
        clear_hellos(s);
        start_exchanges(s, env);
    }
}

// Handles the relay's note that the library was started over. If this device did it, the old keys
// and roster give way to a first key for the new epoch; if another did, a pending device that
// still holds an older key reports it. The directory must be filled before the call, for the name
// lookup.
void apply_started_over(SyncSession& s, LibraryEnvironment& env, const StartedOver& record,
                        DeviceStatus status, const DeviceId& hub, std::uint32_t epoch) {
    if (record.by == s.own()) {
        const auto high = highest_ring_epoch(s);
        // The relay may repeat the record at later sign-ins. With the old top epoch 4 and a record
        // for 5 the ring is replaced; next time the highest epoch is 5, no longer below the
        // record, and the new key stays.
        if (status == DeviceStatus::active && hub == s.own() && (!high || *high < record.epoch)) {
            s.key_ring.clear();
            s.mirror.roster.reset();
            // Assigned outright and not raised with max, because the keys the old epoch belonged
            // to are gone.
            s.current_epoch = epoch;
            s.key_ring[epoch] = KeyRingEntry{draw_library_key(s), false, 0};
            save_library_state(s, env);
            choose_sending_key(s);
        }
        return;
    }
    // Only a device with a saved key has a library to lose. One that already chose to join again
    // isn't told once more.
    if (s.mirror.library_key && status == DeviceStatus::pending &&
        s.mirror.library_key->epoch < record.epoch && !s.rejoining) {
        s.started_over_elsewhere = true;
        output::StartedOver out{record.epoch, record.by, record.at, std::nullopt};
        if (const auto* d = directory_entry(s, record.by))
            out.by_name = d->name;
        emit(s, std::move(out));
    }
}

void check_clock_skew(SyncSession& s, LibraryEnvironment& env, std::uint64_t relay_time) {
    // Subtracting the smaller from the larger avoids a wrap in unsigned arithmetic. A difference
    // of exactly the limit still passes.
    const std::uint64_t diff = s.now > relay_time ? s.now - relay_time : relay_time - s.now;
    const bool skewed = diff > k_clock_skew_limit_ms;
    // Acts only on a change, so a clock that stays wrong doesn't reset the peers again and one
    // that stays right doesn't restart exchanges.
    if (skewed == s.clock_skewed)
        return;
    s.clock_skewed = skewed;
    if (skewed) {
        for (auto& [id, peer] : s.state.peers)
            reset_peer_to_idle(peer);
    } else if (s.phase == SessionPhase::Ready) {
        start_exchanges(s, env);
    }
}

// ---- Connection state -------------------------------------------------------------------------

void reset_connection_state(SyncSession& s) {
    s.state.peers.clear();
    s.state.device.online.clear();
    s.clock_skewed = false;
    if (s.pending_offer) {
        // The id is copied out first, since the offer that holds it is gone after the next call.
        // The hub requests below follow the same pattern.
        const DeviceId hub = s.pending_offer->hub;
        drop_pending_offer(s);
        emit_pairing_ended(s, hub, PairingEndReason::Disconnected);
    }
    s.retry_timer.reset();
    s.first_offer_time.reset();
    s.incoming_pairing.reset();
    s.rekey.reset();
    s.approved_awaiting_join.reset();
    s.became_hub.reset();
    if (s.own_hub_request) {
        const DeviceId to = s.own_hub_request->device;
        s.own_hub_request.reset();
        emit_hub_failed(s, to, HubChangeFailure::Unavailable);
    }
    if (s.incoming_hub_request) {
        const DeviceId from = s.incoming_hub_request->device;
        s.incoming_hub_request.reset();
        emit_hub_settled(s, from);
    }
}

namespace {

void on_connected(SyncSession& s, LibraryEnvironment& env) {
    reset_connection_state(s);
    s.phase = SessionPhase::Authenticating;
    s.membership = Membership::Unknown;
    s.stop_cause.reset();
    // If loading fails, the mirror already in memory is used and the failure is reported.
    if (auto loaded = env.load_state())
        s.mirror = std::move(*loaded);
    else
        emit_library_failed(s, loaded.error().message());
    // The ring is rebuilt from the one saved key, so retiring keys from the previous connection
    // don't come back.
    s.key_ring.clear();
    if (s.mirror.library_key)
        s.key_ring[s.mirror.library_key->epoch] = KeyRingEntry{s.mirror.library_key->key, false, 0};
    s.hub() = s.mirror.hub;
    s.current_epoch = s.mirror.library_key ? s.mirror.library_key->epoch : 0;
    // Forces choose_sending_key past both of its early returns. With an empty ring, `present`
    // makes it wipe the old key; otherwise the epoch can't match, as apply_hub_and_epoch never
    // accepts this value, so each connection gets a new stream and counter even under the same
    // key.
    s.sending.present = true;
    s.sending.epoch = std::numeric_limits<std::uint32_t>::max();
    choose_sending_key(s);
}

void on_closed(SyncSession& s, LibraryEnvironment& env, const input::Closed& closed) {
    reset_connection_state(s);
    s.phase = SessionPhase::Offline;
    // Without a close code the connection was merely lost: the device is offline with no cause to
    // stop.
    if (!closed.has_code)
        return;
    switch (closed.code) {
        case 4003: forget_keys_on_revoke(s, env); break;
        case 4004: s.stop_cause = StopCause::UpdateNeeded; break;
        // The library was started over. If this device asked for that, the flag is used up and
        // nothing is reported. Otherwise it was another device's doing, which matters only if this
        // one holds a saved key and isn't joining again.
        case 4005: {
            const bool was_sent = s.start_over_sent;
            s.start_over_sent = false;
            if (!was_sent && !s.rejoining && s.mirror.library_key)
                s.started_over_elsewhere = true;
            break;
        }
        case 4008:
            if (closed.reason && *closed.reason == "device_limit")
                s.stop_cause = StopCause::DeviceLimit;
            break;
        default: break;
    }
}

// Gives now minus time as a signed value, so a local clock ahead of the relay is positive: 1000
// against 1500 gives -500. The difference is taken unsigned and capped at the signed limits, since
// an extreme relay time would overflow.
std::int64_t saturated_offset(std::uint64_t now, std::uint64_t time) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (now >= time) {
        const std::uint64_t d = now - time;
        return d > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d);
    }
    const std::uint64_t d = time - now;
    return d > max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d);
}

// Answers the relay's nonce with a signed hello. A wrong clock is noted and reported but doesn't
// stop the sign-in; it only holds back exchanges.
void on_challenge(SyncSession& s, LibraryEnvironment& env, const control::Challenge& m) {
    if (s.phase != SessionPhase::Authenticating)
        return;
    check_clock_skew(s, env, m.time);
    emit(s, output::ClockOffset{saturated_offset(s.now, m.time)});
    const auto* account = reinterpret_cast<const std::uint8_t*>(s.config.account.data());
    control::Hello hello;
    hello.device = s.own();
    hello.key = s.public_key;
    // Control characters go first, so they don't use up part of the 128 units.
    hello.name = clip_device_name(without_control_chars(s.config.device_name));
    hello.app = s.config.app_version;
    hello.sig = sign_relay_challenge(*s.config.signing, {account, s.config.account.size()},
                                     m.nonce, s.own());
    emit(s, output::RelayText{serialize_control_message(hello)});
}

// Completes the sign-in. The order matters: phase and membership come first because the calls
// below test them, then the directory, which they look devices up in.
void on_welcome(SyncSession& s, LibraryEnvironment& env, const control::Welcome& m) {
    if (s.phase != SessionPhase::Authenticating)
        return;
    s.phase = SessionPhase::Ready;
    s.membership = m.status == DeviceStatus::active    ? Membership::Active
                   : m.status == DeviceStatus::pending ? Membership::Pending
                                                       : Membership::Revoked;
    s.state.device.devices.clear();
    for (const auto& d : m.devices)
        s.state.device.devices[d.id] = d;
    // The lists from the welcome replace the old ones whole, so devices the relay no longer names
    // disappear.
    s.state.device.online = std::set<DeviceId>(m.online.begin(), m.online.end());
    s.started_over_elsewhere = false;
    s.start_over_sent = false;
    if (m.status == DeviceStatus::active)
        s.rejoining = false;
    check_clock_skew(s, env, m.time);
    // Has to come before the hub and epoch are applied. With an old top key of 4 and a relay at
    // epoch 5 after a start-over, the hub would otherwise see itself behind and draw a key for
    // epoch 6 on top of the old ring.
    if (m.started_over)
        apply_started_over(s, env, *m.started_over, m.status, m.hub, m.epoch);
    apply_hub_and_epoch(s, env, m.hub, m.epoch, true);
    output_directory(s);
    // A start-over asked for before sign-in was kept until now. The token is taken out before
    // sending, so a later welcome doesn't send it again.
    if (s.pending_start_over_token) {
        std::string token = std::move(*s.pending_start_over_token);
        s.pending_start_over_token.reset();
        s.start_over_sent = true;
        emit(s, output::RelayText{serialize_control_message(control::StartOver{std::move(token)})});
    }
}

void on_device(SyncSession& s, LibraryEnvironment& env, const DeviceInfo& info) {
    // Read before the entry is overwritten, to tell a device that just became active from one that
    // was so already.
    const bool was_active = listed_active(s, info.id);
    s.state.device.devices[info.id] = info;
    output_directory(s);
    if (info.id == s.own()) {
        switch (info.status) {
            case DeviceStatus::pending: s.membership = Membership::Pending; break;
            case DeviceStatus::active:
                if (s.membership != Membership::Active) {
                    s.membership = Membership::Active;
                    s.rejoining = false;
                    // A pending device becomes a member without a new welcome, so the key, the
                    // request to the hub and the exchanges that apply_hub_and_epoch held back are
                    // started here.
                    choose_sending_key(s);
                    send_rekey_offer(s);
                    start_exchanges(s, env);
                }
                break;
            case DeviceStatus::revoked: forget_keys_on_revoke(s, env); break;
        }
        return;
    }
    if (info.status == DeviceStatus::revoked) {
        remove_peer_session(s.state.peers, info.id);
        return;
    }
    if (info.status == DeviceStatus::active && !was_active) {
        // act_approve signed the roster with the new device in it but didn't send it; it goes out
        // now that the relay lists the device as active.
        if (s.is_hub() && s.approved_awaiting_join == info.id) {
            s.approved_awaiting_join.reset();
            if (s.mirror.roster)
                send_roster(s, k_all_devices);
        }
        if (s.is_hub() && is_online(s, info.id) && may_exchange(s))
            start_peer_session(s, env, info.id);
    }
}

// Undoes waits for a device the relay couldn't reach. When no device is named, the offer, the
// retry timers and the hub request are all given up, but no peer is reset and the hub isn't marked
// offline, as it isn't known which one was meant.
void on_undeliverable(SyncSession& s, LibraryEnvironment& env, const DeviceId& raw_to) {
    // The relay writes the all-zero id when it names no device.
    const std::optional<DeviceId> to =
        raw_to == k_no_device ? std::nullopt : std::optional<DeviceId>(raw_to);
    bool to_hub = false;
    if (s.hub() && (!to || *to == *s.hub())) {
        s.retry_timer.reset();
        s.first_offer_time.reset();
        to_hub = to.has_value();
    }
    if (s.pending_offer && (!to || *to == s.pending_offer->hub)) {
        const DeviceId hub = s.pending_offer->hub;
        drop_pending_offer(s);
        emit_pairing_ended(s, hub, PairingEndReason::Unavailable);
    }
    // The relay just failed to reach the hub although it is still listed online, so it is handled
    // as having gone offline without waiting for a presence message.
    if (to_hub && *to != s.own() && is_online(s, *to))
        apply_presence(s, env, *to, false);
    if (to) {
        if (auto* peer = find_peer(s, *to))
            reset_peer_to_idle(*peer);
    }
    if (s.own_hub_request && (!to || *to == s.own_hub_request->device)) {
        const DeviceId d = s.own_hub_request->device;
        s.own_hub_request.reset();
        emit_hub_failed(s, d, HubChangeFailure::Unavailable);
    }
}

void on_relay_text(SyncSession& s, LibraryEnvironment& env, std::string_view text) {
    auto parsed = parse_control_message(text);
    if (!parsed)
        return;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, control::Challenge>) {
                on_challenge(s, env, m);
            } else if constexpr (std::is_same_v<T, control::Welcome>) {
                on_welcome(s, env, m);
            } else if constexpr (std::is_same_v<T, control::Presence>) {
                apply_presence(s, env, m.device, m.online);
            } else if constexpr (std::is_same_v<T, control::Device>) {
                on_device(s, env, m.device);
            } else if constexpr (std::is_same_v<T, control::Account>) {
                apply_hub_and_epoch(s, env, m.hub, m.epoch, false);
            } else if constexpr (std::is_same_v<T, control::Error>) {
                // The start-over was turned down, so a later close with code 4005 must again be
                // read as another device's doing.
                if (m.code == "unavailable" || m.code == "stale_sign_in")
                    s.start_over_sent = false;
                emit(s, output::Error{SessionErrorKind::RelayError, m.code, {}, PeerErrorCode::Unknown});
            } else if constexpr (std::is_same_v<T, control::Undeliverable>) {
                on_undeliverable(s, env, m.to);
            }
            // Messages only devices send are ignored.
        },
        *parsed);
}

// Runs whatever depends on time passing; nothing here expires on its own between ticks. The
// pairing window is tested before the retry timer, so an offer that just timed out isn't sent
// again in the same tick.
void on_tick(SyncSession& s, LibraryEnvironment& env) {
    // Drops retired keys whose time is up, but never the sending key, which act_approve looks up
    // in the ring by its epoch.
    std::erase_if(s.key_ring, [&](const auto& item) {
        const auto& [epoch, entry] = item;
        return entry.retiring && entry.retire_at <= s.now &&
               (!s.sending.present || epoch != s.sending.epoch);
    });
    if (s.pending_offer && s.now >= s.pending_offer->first_attempt + k_pairing_window_ms) {
        const DeviceId hub = s.pending_offer->hub;
        s.pending_offer.reset();
        s.retry_timer.reset();
        s.first_offer_time.reset();
        emit_pairing_ended(s, hub, PairingEndReason::Timeout);
    }
    if (s.retry_timer && s.now >= *s.retry_timer) {
        s.retry_timer.reset();
        if (!s.pending_offer && s.phase == SessionPhase::Ready &&
            s.membership == Membership::Pending && s.hub() && is_online(s, *s.hub()))
            send_pair_offer(s);
        else
            s.first_offer_time.reset();
    }
    if (s.incoming_pairing) {
        auto& p = *s.incoming_pairing;
        // There are two limits. Until the code is shown, a pairing that stalls ends after the
        // stale time and the other device gets an error that depends on the stage. Once the code
        // is shown, the user has the whole window to compare it.
        if (s.now >= p.start + k_pairing_stale_ms && !p.code_shown) {
            const DeviceId d = p.device;
            const auto code = p.stage == IncomingPairing::Stage::Offered ? PeerErrorCode::Expired
                                                                         : PeerErrorCode::BadSignature;
            s.incoming_pairing.reset();
            queue_pair_message(s, d, pairing::Error{code});
        } else if (s.now >= p.start + k_pairing_window_ms) {
            const DeviceId d = p.device;
            s.incoming_pairing.reset();
            emit_pairing_ended(s, d, PairingEndReason::Timeout);
        }
    }
    if (s.own_hub_request && s.now >= s.own_hub_request->time + k_hub_request_ms) {
        const DeviceId d = s.own_hub_request->device;
        s.own_hub_request.reset();
        emit_hub_failed(s, d, HubChangeFailure::Timeout);
    }
    if (s.incoming_hub_request && s.now >= s.incoming_hub_request->time + k_hub_request_ms) {
        const DeviceId d = s.incoming_hub_request->device;
        s.incoming_hub_request.reset();
        emit_hub_settled(s, d);
    }
    // A request for a key that got no answer is cleared before a new one is made, so the old one
    // doesn't stand in its way.
    if (s.rekey && s.now >= s.rekey->start + k_rekey_retry_ms) {
        s.rekey.reset();
        send_rekey_offer(s);
    }
    bool waiting = false;
    for (auto& [id, peer] : s.state.peers) {
        if (peer.recently_active && s.now >= peer.last_activity + k_recently_active_ms) {
            peer.recently_active = false;
            // Changes held back while a peer was recently active are due once its quiet time is
            // over. They are gathered over all peers and offered in one call after the loop.
            waiting = waiting || peer.changes_waiting;
        }
    }
    if (waiting)
        offer_changes_to_peers(s, env);
    // Walks over a list of ids and looks each peer up again, because starting a session may change
    // the set of peers.
    for (const auto& id : collect_idle_peer_ids(s.state.peers, s.now)) {
        auto* peer = find_peer(s, id);
        if (!peer)
            continue;
        // After a long enough silence the hold is lifted and the peer may be greeted again. A new
        // session starts only if it is still among the targets.
        peer->hold = k_no_hold;
        peer->hello_sent = false;
        if (may_exchange(s)) {
            const auto targets = choose_sync_targets(s);
            if (std::find(targets.begin(), targets.end(), id) != targets.end())
                start_peer_session(s, env, id);
        }
    }
}

// Starts the quiet time after an exchange; on_tick ends it and offers changes that came up
// meanwhile.
void end_exchange_sent(SyncSession& s, PeerSession& peer) {
    peer.recently_active = true;
    peer.last_activity = s.now;
}

// Sends at most four frames per call, shared by all peers, so that other steps get their turn
// between pumps. If A has 3 last frames queued and B has 5, this call sends A's 3 and one of B's,
// and the next call B's other 4.
void on_pump(SyncSession& s, LibraryEnvironment& env) {
    if (s.phase != SessionPhase::Ready)
        return;
    int budget = 4;
    for (const auto& id : collect_peer_ids_not_settled(s.state.peers)) {
        while (budget > 0) {
            auto* peer = find_peer(s, id);
            if (!peer || peer->idle())
                break;
            // The exchange is taken out of the peer and goes back only at the end of the loop
            // body. A `break` before that point leaves the peer idle, which is how an exchange
            // ends.
            OutgoingExchange ex = std::move(*peer->take_exchange());
            // Reads more changes only when the queue has run dry, which keeps few of them in
            // memory.
            if (ex.queue.empty() && !ex.end_reached) {
                if (auto err = fill_outgoing_batches(s, ex, env)) {
                    emit_library_failed(s, std::move(*err));
                    break;
                }
            }
            if (ex.queue.empty()) {
                end_exchange_sent(s, *peer);
                break;
            }
            QueuedChanges frame = std::move(ex.queue.front());
            ex.queue.pop_front();
            seal_and_queue_frame(s, id, frame.body);
            ex.delivered += frame.groups;
            --budget;
            // The exchange ends along with its last frame; put back, it would leave the peer busy
            // until another pump found nothing to send.
            if (ex.queue.empty() && ex.end_reached) {
                end_exchange_sent(s, *peer);
                break;
            }
            peer->set_exchange(std::move(ex));
        }
        if (budget == 0)
            break;
    }
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------

std::vector<SessionOutput> handle_session_input(SyncSession& s, LibraryEnvironment& env,
                                                std::uint64_t now, const SessionInput& in) {
    // Set before the dispatch, because deadlines set or tested in this step all use s.now.
    s.now = now;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, input::Connecting>) {
                // A late notice of connecting doesn't set back a session that is already further
                // on.
                if (s.phase == SessionPhase::Offline)
                    s.phase = SessionPhase::Connecting;
            } else if constexpr (std::is_same_v<T, input::Connected>) {
                on_connected(s, env);
            } else if constexpr (std::is_same_v<T, input::RelayText>) {
                on_relay_text(s, env, m.text);
            } else if constexpr (std::is_same_v<T, input::RelayBinary>) {
                handle_relay_binary(s, env, m.bytes);
            } else if constexpr (std::is_same_v<T, input::Closed>) {
                on_closed(s, env, m);
            } else if constexpr (std::is_same_v<T, input::Tick>) {
                on_tick(s, env);
            } else if constexpr (std::is_same_v<T, input::Pump>) {
                on_pump(s, env);
            }
        },
        in);
    update_status_facts(s);
    // Leaves an empty list behind, so an output is handed out once.
    return std::exchange(s.outputs, {});
}

namespace {

void act_approve(SyncSession& s, LibraryEnvironment& env, const DeviceId& device) {
    auto& p = s.incoming_pairing;
    // The device must be the one now pairing, its code must have been shown, and the pairing key
    // must exist, as the library key is sealed under it.
    if (!p || p->device != device || !p->code_shown || !p->pairing_key) {
        emit_not_allowed(s, "no pairing with that device");
        return;
    }
    // Both keys are copied because `p` refers to the pairing itself, which is cleared two lines
    // down.
    const Bytes32 offer_key = p->offer_key;
    const Bytes32 pairing_key = *p->pairing_key;
    p.reset();
    if (!s.sending.present)
        return;
    const std::uint32_t epoch = s.sending.epoch;
    SecretKey wrapping(pairing_key);
    // The ring holds this epoch: choose_sending_key took it from there and on_tick keeps it, so
    // at() finds it. The new device gets the key that frames are being sealed under now.
    const Bytes48 sealed = seal_library_key(std::move(wrapping), epoch, device, s.key_ring.at(epoch).key);
    queue_pair_message(s, device, pairing::PairKey{epoch, sealed});
    emit(s, output::RelayText{serialize_control_message(control::Approve{device})});
    if (s.mirror.roster) {
        Roster roster = *s.mirror.roster;
        // The roster records the key the device offered while pairing, which later signatures by
        // that device are checked against.
        upsert_roster_entry(roster.devices, device, offer_key);
        sign_and_keep_roster(s, env, std::move(roster), highest_ring_epoch(s).value_or(0));
    } else {
        save_library_state(s, env);
    }
    s.approved_awaiting_join = device;
    s.approved_unheard.insert(device);
    remove_queue_entries_for_device(s.recent_attempts, device);
    PairingEvent e;
    e.kind = PairingEvent::Kind::Paired;
    e.device = device;
    emit(s, std::move(e));
}

void act_reject(SyncSession& s, const DeviceId& device) {
    if (!s.incoming_pairing || s.incoming_pairing->device != device)
        return;
    s.incoming_pairing.reset();
    queue_pair_message(s, device, pairing::Error{PeerErrorCode::Rejected});
    emit(s, output::RelayText{serialize_control_message(control::Revoke{device})});
    emit_pairing_ended(s, device, PairingEndReason::Rejected);
}

void act_ask_to_be_hub(SyncSession& s) {
    if (s.membership != Membership::Active || s.phase != SessionPhase::Ready || s.is_hub() ||
        !s.sending.present) {
        emit_not_allowed(s, "only an active device other than the hub asks to be the hub");
        return;
    }
    if (!s.hub())
        return;
    const DeviceId hub = *s.hub();
    std::string name = directory_name(s, hub);
    // Asking twice sends no second request and keeps the first one's time, so the timeout isn't
    // pushed back; the user just sees the same answer again.
    if (s.own_hub_request && s.own_hub_request->device == hub) {
        emit(s, HubChangeEvent{HubChangeEvent::Kind::Asked, hub, std::move(name), HubChangeFailure::Unavailable});
        return;
    }
    if (!is_online(s, hub)) {
        emit_hub_failed(s, hub, HubChangeFailure::Unavailable);
        return;
    }
    // The request is remembered only if it was sent, since otherwise on_tick would report a
    // timeout for something that never left.
    if (send_sync_message(s, hub, session::HubRequest{})) {
        s.own_hub_request = HubRequest{hub, s.now};
        emit(s, HubChangeEvent{HubChangeEvent::Kind::Asked, hub, std::move(name), HubChangeFailure::Unavailable});
    }
}

void act_answer_hub_request(SyncSession& s, LibraryEnvironment& env, bool allow) {
    if (!s.is_hub() || s.phase != SessionPhase::Ready) {
        emit_not_allowed(s, "only the hub hands over");
        return;
    }
    if (!s.incoming_hub_request) {
        emit_not_allowed(s, "no request to answer");
        return;
    }
    const DeviceId from = s.incoming_hub_request->device;
    // Cleared first, so that the change of hub that follows doesn't settle the same request again.
    s.incoming_hub_request.reset();
    if (allow) {
        // The members take the new hub only from a roster this hub signed; it goes out before
        // the relay is asked, under the key they all hold.
        if (s.mirror.roster && roster_holds(s, from)) {
            Roster roster = *s.mirror.roster;
            roster.hub = from;
            // Members accept this roster because it is signed by the hub they know and has a
            // higher version. This device stays the hub until the relay names the new one through
            // apply_hub_and_epoch.
            sign_and_keep_roster(s, env, std::move(roster), highest_ring_epoch(s).value_or(0));
            send_roster(s, k_all_devices);
        }
        emit(s, output::RelayText{serialize_control_message(control::SetHub{from})});
    }
    send_sync_message(s, from, session::HubAnswer{allow});
    emit_hub_settled(s, from);
}

// Before sign-in is complete the token only waits for on_welcome, and a newer one replaces it.
// start_over_sent then lets on_closed tell this device's own start-over from another's.
void act_start_over(SyncSession& s, std::string token) {
    if (s.stop_cause == StopCause::Revoked) {
        emit_not_allowed(s, "a removed device can't start over");
        return;
    }
    s.started_over_elsewhere = false;
    if (s.phase != SessionPhase::Ready) {
        s.pending_start_over_token = std::move(token);
        return;
    }
    s.start_over_sent = true;
    emit(s, output::RelayText{serialize_control_message(control::StartOver{std::move(token)})});
}

void act_remove(SyncSession& s, LibraryEnvironment& env, const DeviceId& device) {
    if (!s.is_hub() || s.phase != SessionPhase::Ready) {
        emit_not_allowed(s, "only the hub removes devices");
        return;
    }
    if (device == s.own()) {
        emit_not_allowed(s, "the hub hands over before it leaves");
        return;
    }
    emit(s, output::RelayText{serialize_control_message(control::Revoke{device})});
    remove_peer_session(s.state.peers, device);
    // The directory is corrected at once, without waiting for the relay to report the device as
    // revoked.
    if (auto it = s.state.device.devices.find(device); it != s.state.device.devices.end())
        it->second.status = DeviceStatus::revoked;
    const auto high = highest_ring_epoch(s);
    // The new epoch lies above both what the relay named and what the ring holds: current_epoch 5
    // with a top key of 7 gives 8, and with an empty ring it gives 6.
    const std::uint32_t epoch = 1 + (high ? std::max(s.current_epoch, *high) : s.current_epoch);
    if (s.mirror.roster) {
        // The removal reaches the members signed and under the key they still hold, before
        // the new epoch: from then on they take nothing from the removed device, whatever
        // the relay says of it.
        Roster roster = *s.mirror.roster;
        remove_roster_entry(roster.devices, device);
        sign_and_keep_roster(s, env, std::move(roster), epoch);
        send_roster(s, k_all_devices);
    }
    s.key_ring[epoch] = KeyRingEntry{draw_library_key(s), false, 0};
    save_library_state(s, env);
    // If an older key is in the ring, current_epoch still points to it, so sending stays there
    // until the relay confirms the new epoch and apply_hub_and_epoch makes the switch.
    choose_sending_key(s);
    emit(s, output::RelayText{serialize_control_message(control::Epoch{epoch})});
}

}  // namespace

std::vector<SessionOutput> handle_session_user_action(SyncSession& s, LibraryEnvironment& env,
                                                      std::uint64_t now,
                                                      const SessionAction& action) {
    s.now = now;
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::PairWithHub>) {
                send_pair_offer(s);
            } else if constexpr (std::is_same_v<T, action::Approve>) {
                act_approve(s, env, a.device);
            } else if constexpr (std::is_same_v<T, action::Reject>) {
                act_reject(s, a.device);
            } else if constexpr (std::is_same_v<T, action::AskToBeHub>) {
                act_ask_to_be_hub(s);
            } else if constexpr (std::is_same_v<T, action::AnswerHubRequest>) {
                act_answer_hub_request(s, env, a.allow);
            } else if constexpr (std::is_same_v<T, action::StartOver>) {
                act_start_over(s, a.token);
            } else if constexpr (std::is_same_v<T, action::JoinAgain>) {
                s.started_over_elsewhere = false;
                // Stays set until this device is active again and keeps the start-over from being
                // reported anew meanwhile.
                s.rejoining = true;
                if (s.phase == SessionPhase::Ready && s.membership == Membership::Pending)
                    send_pair_offer(s);
            } else if constexpr (std::is_same_v<T, action::Remove>) {
                act_remove(s, env, a.device);
            } else if constexpr (std::is_same_v<T, action::Rename>) {
                if (s.membership == Membership::Active && s.phase == SessionPhase::Ready)
                    emit(s, output::RelayText{serialize_control_message(
                                control::Rename{a.device, clip_device_name(a.name)})});
            } else if constexpr (std::is_same_v<T, action::SyncNow>) {
                // Forgets the hellos already sent, so that a sync asked for by the user greets the
                // peers again.
                for (auto& [id, peer] : s.state.peers)
                    peer.hello_sent = false;
                start_exchanges(s, env);
            } else if constexpr (std::is_same_v<T, action::LocalChanges>) {
                offer_changes_to_peers(s, env);
            }
        },
        action);
    update_status_facts(s);
    return std::exchange(s.outputs, {});
}

// Runs one step under the lock. The clock is read inside it, so the times follow the order in
// which steps run, and the busy flag and device count describe the state this very step left
// behind.
SessionStepResult run_session_step(SharedSession& shared,
                                   const std::variant<SessionInput, SessionAction>& step) {
    std::lock_guard lock(shared.mutex);
    const std::uint64_t now = shared.clock();
    SessionStepResult result;
    if (const auto* in = std::get_if<SessionInput>(&step))
        result.outputs = handle_session_input(*shared.session, *shared.env, now, *in);
    else
        result.outputs = handle_session_user_action(*shared.session, *shared.env, now,
                                                    std::get<SessionAction>(step));
    result.peers_busy = session_peers_busy(*shared.session);
    result.device_count = count_sync_devices(*shared.session);
    return result;
}

}  // namespace nt::sync
