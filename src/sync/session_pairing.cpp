/*
 * Carries out both sides of the pairing handshake, which brings a library key from the hub to a
 * joining device, and of the shorter rekey handshake, which fetches the current key for a device
 * already on the roster. Pairing runs PairOffer, PairAccept, PairReveal, a code shown on both
 * devices, then PairKey; rekeying runs RekeyOffer, then RekeyAccept and RekeyKey together.
 * handle_pair_message picks the handler by message type, and progress between messages is kept in
 * the session: pending_offer for the joiner, incoming_pairing for the hub, rekey for the asker.
 * Where a message carries a signature, commitment or sealed key, that is checked before the replay
 * counter is raised, so a forged frame can't use up the counter of a real one.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sync/session_internal.hpp"

namespace nt::sync {

namespace {

// Ends the process when no randomness can be had, so callers use the result without a check and no
// handshake goes on with a weak key.
EphemeralKeyPair draw_ephemeral(SyncSession& s) {
    auto pair = generate_x25519_ephemeral_key(s.random);
    if (!pair) {
        std::fputs("the system random source failed\n", stderr);
        std::abort();
    }
    return std::move(*pair);
}

// The view doesn't own its bytes. Passing a temporary transcript is fine within one call
// expression, as in hub_on_rekey_offer, but the span must not be stored beyond it.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return v; }

// This device's own attempts are the ones without a peer. Erases at most one entry, and none when
// pruning has already taken it.
void remove_own_attempt(SyncSession& s, std::uint64_t time) {
    auto it = std::find_if(s.recent_attempts.begin(), s.recent_attempts.end(),
                           [&](const PairingAttempt& a) { return !a.peer && a.time == time; });
    if (it != s.recent_attempts.end())
        s.recent_attempts.erase(it);
}

// Stays true from the offer until the PairKey is accepted or the offer is dropped. Callers that
// need a certain stage also look at eph_unused() or pairing_key.
bool offer_to(const SyncSession& s, const DeviceId& device) {
    return s.pending_offer && s.pending_offer->hub == device;
}

void send_pair_error(SyncSession& s, const DeviceId& to, PeerErrorCode code) {
    queue_pair_message(s, to, pairing::Error{code});
}

// Not a plain query: it records the counter, so call it once per frame and after the frame's proof
// has been checked. It reports the drop itself, so a caller just returns on false.
bool replay_ok(SyncSession& s, const DeviceId& sender, const FrameHeader& header) {
    if (s.seen.raise_if_newer(FrameKind::Pairing, sender, header.stream_id, header.counter))
        return true;
    emit_dropped(s, sender, FrameDropReason::Replayed);
    return false;
}

}  // namespace

// Own offers and offers received from any peer share one limit of three. With attempts at minutes
// 0, 1 and 2, a fourth at minute 4 is refused, while one at minute 6 passes because the first has
// been pruned. A refusal isn't recorded, so asking again doesn't lengthen the wait.
bool admit_pairing_attempt(SyncSession& s, const std::optional<DeviceId>& peer) {
    prune_entries_older_than_5min(s.recent_attempts, s.now);
    if (s.recent_attempts.size() >= 3)
        return false;
    s.recent_attempts.push_back(PairingAttempt{s.now, peer});
    return true;
}

void drop_pending_offer(SyncSession& s) {
    if (!s.pending_offer)
        return;
    // Must come before the reset, which discards attempt_time. Once a PairAccept has used up the
    // private key, the attempt goes on counting towards the limit.
    if (s.pending_offer->eph_unused())
        remove_own_attempt(s, s.pending_offer->attempt_time);
    s.pending_offer.reset();
}

bool pairs_as_pending(const SyncSession& s) {
    return s.membership == Membership::Pending ||
           (s.membership == Membership::Active && s.key_ring.empty() && !s.mirror.roster);
}

// May be called repeatedly: while an offer to the hub is held, it only repeats the waiting event.
// It returns without an event when no hub is known, the hub has no directory entry, or the wait
// after a Busy answer is still running.
void send_pair_offer(SyncSession& s) {
    if (s.phase != SessionPhase::Ready || !pairs_as_pending(s)) {
        emit_not_allowed(s, "only a pending device pairs");
        return;
    }
    if (s.started_over_elsewhere) {
        emit_not_allowed(s, "the account was started over: join again first");
        return;
    }
    if (!s.hub())
        return;
    const DeviceId hub = *s.hub();
    const auto* info = directory_entry(s, hub);
    if (!info)
        return;
    if (offer_to(s, hub)) {
        PairingEvent e;
        e.kind = PairingEvent::Kind::WaitingForHub;
        e.device = hub;
        e.name = info->name;
        emit(s, std::move(e));
        return;
    }
    if (s.retry_timer && s.now < *s.retry_timer)
        return;
    if (!is_online(s, hub)) {
        emit_pairing_ended(s, hub, PairingEndReason::Unavailable);
        return;
    }
    s.retry_timer.reset();
    // first_offer_time carries the start of the window across retries, so a retry doesn't extend
    // it. With a start of T, an offer at exactly T + k_pairing_window_ms ends in Timeout, and the
    // start is cleared so that the next call opens a new window.
    const std::uint64_t window = s.first_offer_time.value_or(s.now);
    if (s.now >= window + k_pairing_window_ms) {
        s.first_offer_time.reset();
        emit_pairing_ended(s, hub, PairingEndReason::Timeout);
        return;
    }
    // Comes after the other checks because admitting records an attempt; a call that stops earlier
    // uses none up.
    if (!admit_pairing_attempt(s, std::nullopt)) {
        emit_pairing_ended(s, hub, PairingEndReason::TooManyAttempts);
        return;
    }
    PendingOffer offer;
    offer.hub = hub;
    offer.hub_name = info->name;
    offer.hub_key = info->key;
    offer.eph.emplace(draw_ephemeral(s));
    offer.eph_public = offer.eph->public_key();
    // The hub gets only this hash for now. The ephemeral public key itself follows in PairReveal,
    // once the hub has committed to its own, so neither side can pick its key to suit the other's
    // and steer the code.
    offer.commit = pair_commit_hash(ExchangeParty{s.public_key, offer.eph_public, s.own()}, hub);
    const auto transcript = pair_offer_transcript(s.own(), hub, offer.commit, s.public_key);
    const Bytes64 sig = ed25519_sign(*s.config.signing, bytes_of(transcript));
    queue_pair_message(s, hub, pairing::PairOffer{s.own(), offer.commit, s.public_key, sig});
    // Two different times: first_attempt is the start of the whole window, while attempt_time must
    // equal the time admit_pairing_attempt just recorded, or remove_own_attempt won't find the
    // entry.
    offer.first_attempt = window;
    offer.attempt_time = s.now;
    s.first_offer_time = window;
    s.pending_offer = std::move(offer);
    PairingEvent e;
    e.kind = PairingEvent::Kind::WaitingForHub;
    e.device = hub;
    e.name = info->name;
    emit(s, std::move(e));
}

void retry_pair_offer(SyncSession& s, std::uint64_t first_attempt) {
    if (s.now < first_attempt + k_pairing_window_ms) {
        // Set before the call, since send_pair_offer reads it as the start of the window;
        // otherwise each retry could begin a fresh one.
        s.first_offer_time = first_attempt;
        send_pair_offer(s);
        // The call may have stopped without making an offer, for instance when the hub is offline
        // or the limit is reached.
        if (s.pending_offer)
            s.pending_offer->first_attempt = first_attempt;
    } else if (s.hub()) {
        emit_pairing_ended(s, *s.hub(), PairingEndReason::Timeout);
    }
}

// The online set is updated first, because the later steps ask is_online whether an offer, a key
// request or a peer session makes sense. The steps after it cover this device as hub, as joiner
// and as ordinary member.
void apply_presence(SyncSession& s, LibraryEnvironment& env, const DeviceId& d, bool online) {
    if (d == s.own())
        return;
    if (!online) {
        uuid_set_remove(s.state.device.online, d);
        remove_peer_session(s.state.peers, d);
    } else {
        s.state.device.online.insert(d);
    }
    output_directory(s);
    if (!online && s.incoming_pairing && s.incoming_pairing->device == d) {
        // Read before the reset destroys it. A pairing that never got as far as a code ends
        // without an event.
        const bool shown = s.incoming_pairing->code_shown;
        s.incoming_pairing.reset();
        if (shown)
            emit_pairing_ended(s, d, PairingEndReason::Unavailable);
    }
    // Forgets the wait after Busy and the old window, so when the hub returns an offer can go out
    // at once with a full window.
    if (!online && s.hub() == d) {
        s.retry_timer.reset();
        s.first_offer_time.reset();
    }
    // The hub came online while the offer was still unanswered, so a new offer replaces it.
    // Dropping the old one gives its attempt back, so this doesn't cost a second of the three, and
    // the original window start is kept.
    if (online && offer_to(s, d) && s.pending_offer->eph_unused()) {
        const std::uint64_t first = s.pending_offer->first_attempt;
        drop_pending_offer(s);
        retry_pair_offer(s, first);
    }
    if (!online && offer_to(s, d)) {
        // A plain reset rather than drop_pending_offer, so the attempt stays counted even if the
        // hub never answered.
        s.pending_offer.reset();
        emit_pairing_ended(s, d, PairingEndReason::Unavailable);
    }
    if (!online) {
        if (s.own_hub_request && s.own_hub_request->device == d) {
            s.own_hub_request.reset();
            emit_hub_failed(s, d, HubChangeFailure::Unavailable);
        }
        if (s.incoming_hub_request && s.incoming_hub_request->device == d) {
            s.incoming_hub_request.reset();
            emit_hub_settled(s, d);
        }
    }
    // The hub opens a session with a member that appears. A member whose hub appears asks for a
    // key instead, which send_rekey_offer skips when the ring already reaches the current epoch.
    if (s.is_hub() && online && d != *s.hub()) {
        if (is_online(s, d) && listed_active(s, d) && s.phase == SessionPhase::Ready &&
            s.membership == Membership::Active && s.sending.present && !s.clock_skewed &&
            !s.stop_cause)
            start_peer_session(s, env, d);
    } else if (s.hub() == d && !s.is_hub()) {
        if (!online)
            start_exchanges(s, env);
        else
            send_rekey_offer(s);
    }
}

void mark_peer_incompatible(SyncSession& s, const DeviceId& d, bool tell) {
    auto& peer = peer_of(s, d);
    peer.hold = k_hold_incompatible;
    peer.incoming.reset();
    peer.take_exchange();
    // A session message needs a shared library key, so it is used only for an active peer while
    // this device can send. Otherwise, as during a first pairing, the error goes as a pairing
    // message.
    if (tell) {
        if (listed_active(s, d) && s.membership == Membership::Active && s.sending.present)
            send_sync_message(s, d, session::Error{PeerErrorCode::UpdateNeeded});
        else
            send_pair_error(s, d, PeerErrorCode::UpdateNeeded);
    }
    if (offer_to(s, d)) {
        drop_pending_offer(s);
        emit_pairing_ended(s, d, PairingEndReason::UpdateNeeded, false);
    }
}

// ---- Pairing messages -------------------------------------------------------------------------

namespace {

void hub_on_pair_offer(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                       const pairing::PairOffer& m) {
    const auto* info = directory_entry(s, sender);
    // An active sender pairs only when this hub approved it and never heard from it under the
    // key: its pair_key was lost. The person approves it again by the code.
    const bool may_pair = info && (info->status == DeviceStatus::pending ||
                                   (info->status == DeviceStatus::active && s.approved_unheard.contains(sender)));
    // The key in the message must be the one the directory lists for the sender; a valid signature
    // under some other key proves nothing about this device.
    bool ok = may_pair && m.device == sender && m.key == info->key;
    if (ok) {
        // The transcript includes this device's id, so an offer signed for another hub fails here.
        const auto transcript = pair_offer_transcript(m.device, s.own(), m.commit, m.key);
        ok = ed25519_verify(m.key, bytes_of(transcript), m.sig).has_value();
    }
    if (!ok) {
        emit_dropped(s, sender, FrameDropReason::BadSignature);
        send_pair_error(s, sender, PeerErrorCode::BadSignature);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    // A running pairing of the same sender never blocks its new offer. One of another device gives
    // way only when no code is shown and at least k_pairing_stale_ms have passed since its start;
    // once a code is on screen, another device can't push it out.
    auto& running = s.incoming_pairing;
    bool free = s.is_hub() && s.sending.present;
    if (running && running->device != sender)
        free = free && !running->code_shown && s.now >= running->start + k_pairing_stale_ms;
    if (!free) {
        send_pair_error(s, sender, PeerErrorCode::Busy);
        return;
    }
    // Comes after the Busy check, so offers turned away there don't count. Over the limit, each
    // sender is answered Busy, but the event is emitted at most once per k_pairing_window_ms, so
    // repeated offers don't flood the person with notices.
    if (!admit_pairing_attempt(s, sender)) {
        if (s.now >= s.next_busy_notice) {
            s.next_busy_notice = s.now + k_pairing_window_ms;
            emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        }
        send_pair_error(s, sender, PeerErrorCode::Busy);
        return;
    }
    if (running) {
        // Here the sender must be the device whose code is shown, since any other was answered
        // Busy above.
        if (running->code_shown) {
            PairingEvent e;
            e.kind = PairingEvent::Kind::AskedAgain;
            e.device = sender;
            emit(s, std::move(e));
        } else if (running->device == sender) {
            emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        } else {
            // Copied because the reset destroys the state it lives in. Expired makes the displaced
            // joiner offer again within its window, while a joiner whose reveal was rejected gets
            // BadSignature, which ends its pairing.
            const DeviceId other = running->device;
            const auto code = running->stage == IncomingPairing::Stage::Offered
                                  ? PeerErrorCode::Expired
                                  : PeerErrorCode::BadSignature;
            running.reset();
            send_pair_error(s, other, code);
        }
    }
    IncomingPairing p;
    p.device = sender;
    p.offer_key = m.key;
    p.commit = m.commit;
    p.eph.emplace(draw_ephemeral(s));
    p.eph_public = p.eph->public_key();
    p.start = s.now;
    const auto transcript =
        pair_accept_transcript(m.device, m.key, m.commit, ExchangeParty{s.public_key, p.eph_public, s.own()});
    const Bytes64 sig = ed25519_sign(*s.config.signing, bytes_of(transcript));
    queue_pair_message(s, sender, pairing::PairAccept{p.eph_public, sig});
    // The new state starts from the offer again: a code shown earlier and the pairing key derived
    // with it go away with the old state.
    running = std::move(p);
}

void joiner_on_pair_accept(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                           const pairing::PairAccept& m) {
    // The private key is moved out on the first good accept, so a second accept for the same offer
    // is unexpected.
    if (!offer_to(s, sender) || !s.pending_offer->eph_unused()) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    auto& offer = *s.pending_offer;
    // Rebuilt from this device's own commit and the hub key noted when the offer was made, so an
    // accept signed for another offer or by another key doesn't verify.
    const auto transcript = pair_accept_transcript(s.own(), s.public_key, offer.commit,
                                                   ExchangeParty{offer.hub_key, m.eph, sender});
    if (!ed25519_verify(offer.hub_key, bytes_of(transcript), m.sig)) {
        s.pending_offer.reset();
        emit_dropped(s, sender, FrameDropReason::BadSignature);
        send_pair_error(s, sender, PeerErrorCode::BadSignature);
        emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    s.first_offer_time.reset();
    // Sent only after the hub's signed ephemeral key has been verified. Revealing earlier would
    // let the other side choose its key after seeing this one and undo the purpose of the commit.
    queue_pair_message(s, sender, pairing::PairReveal{offer.eph_public});
    // The asking device goes first and the hub second, on both sides. hub_on_pair_reveal must
    // build the same order, or the two devices would derive different codes and keys.
    const Bytes32 hash = pairing_transcript_hash(ExchangeKind::Pairing,
                                                 ExchangeParty{s.public_key, offer.eph_public, s.own()},
                                                 ExchangeParty{offer.hub_key, m.eph, sender});
    EphemeralKeyPair eph = std::move(*offer.eph);
    offer.eph.reset();
    auto secret = x25519_shared_secret(std::move(eph), m.eph);
    if (!secret) {
        s.pending_offer.reset();
        emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        return;
    }
    const SecretKey key = derive_pairing_key(ExchangeKind::Pairing, secret->bytes(), hash);
    // Kept to open the PairKey that follows; its presence is also what joiner_on_pair_key takes as
    // proof that this stage was reached. The code comes from the same secret and hash, so matching
    // codes show that both devices hold the same key.
    offer.pairing_key = key.bytes();
    PairingEvent e;
    e.kind = PairingEvent::Kind::CodeShown;
    e.device = sender;
    e.name = offer.hub_name;
    e.code = pair_code_text(derive_pair_code(secret->bytes(), hash));
    e.role = PairingRole::Asking;
    emit(s, std::move(e));
}

void hub_on_pair_reveal(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                        const pairing::PairReveal& m) {
    auto& p = s.incoming_pairing;
    // Once a reveal has been used, the ephemeral key is gone and a further one is dropped.
    if (!p || p->device != sender || !p->eph) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    // Recomputes the hash from the revealed key and compares it with the one from the offer, so
    // the joiner can't swap its key after seeing the hub's.
    const Bytes32 commit = pair_commit_hash(ExchangeParty{p->offer_key, m.eph, sender}, s.own());
    if (commit != p->commit) {
        emit_dropped(s, sender, FrameDropReason::BadSignature);
        // The pairing and its ephemeral key are kept, so a matching reveal can still follow. The
        // stage change keeps further bad reveals from repeating the event and selects the error
        // sent if another device takes over.
        const bool was_offered = p->stage == IncomingPairing::Stage::Offered;
        p->stage = IncomingPairing::Stage::RevealRejected;
        if (was_offered)
            emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    const Bytes32 hash = pairing_transcript_hash(ExchangeKind::Pairing,
                                                 ExchangeParty{p->offer_key, m.eph, sender},
                                                 ExchangeParty{s.public_key, p->eph_public, s.own()});
    EphemeralKeyPair eph = std::move(*p->eph);
    p->eph.reset();
    auto secret = x25519_shared_secret(std::move(eph), m.eph);
    if (!secret) {
        p.reset();
        send_pair_error(s, sender, PeerErrorCode::BadSignature);
        emit_pairing_ended(s, sender, PairingEndReason::BadSignature);
        return;
    }
    const SecretKey key = derive_pairing_key(ExchangeKind::Pairing, secret->bytes(), hash);
    p->pairing_key = key.bytes();
    // From here on hub_on_pair_offer won't let another device displace this pairing.
    p->code_shown = true;
    PairingEvent e;
    e.kind = PairingEvent::Kind::CodeShown;
    e.device = sender;
    e.name = directory_name(s, sender);
    e.code = pair_code_text(derive_pair_code(secret->bytes(), hash));
    e.role = PairingRole::Hub;
    emit(s, std::move(e));
}

void joiner_on_pair_key(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                        const FrameHeader& header, const pairing::PairKey& m) {
    if (!offer_to(s, sender) || !s.pending_offer->pairing_key) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    SecretKey wrapping(*s.pending_offer->pairing_key);
    auto opened = open_library_key(std::move(wrapping), m.epoch, s.own(), m.sealed);
    // The offer is kept, so a frame that doesn't open can't end the pairing, and the real PairKey
    // may still arrive.
    if (!opened) {
        emit_dropped(s, sender, FrameDropReason::Unauthentic);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    const Bytes32 library_key = opened->bytes();
    const PendingOffer offer = std::move(*s.pending_offer);
    s.pending_offer.reset();
    // The first roster is built from the handshake itself: the hub under the key its accept was
    // verified with, and this device.
    Roster roster;
    roster.hub = sender;
    upsert_roster_entry(roster.devices, sender, offer.hub_key);
    upsert_roster_entry(roster.devices, s.own(), s.public_key);
    s.mirror.roster = std::move(roster);
    s.mirror.hub = sender;
    // Cleared before the install, so that the ring starts from the received key and nothing from
    // earlier membership remains.
    s.key_ring.clear();
    install_library_key(s, env, m.epoch, library_key);
    // A completed pairing gives back the full allowance of three attempts.
    s.recent_attempts.clear();
    PairingEvent e;
    e.kind = PairingEvent::Kind::Paired;
    e.device = sender;
    emit(s, std::move(e));
    start_exchanges(s, env);
}

void hub_on_rekey_offer(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                        const pairing::RekeyOffer& m) {
    // The signature is checked against the key in the held roster, not the one in the relay's
    // directory, so the directory alone can't get a device the library key.
    const auto* entry = roster_entry(s, sender);
    bool ok = listed_active(s, sender) && entry && m.device == sender && s.is_hub();
    if (ok) {
        const auto transcript = rekey_offer_transcript(sender, s.own(), m.eph, entry->key);
        ok = ed25519_verify(entry->key, bytes_of(transcript), m.sig).has_value();
    }
    if (!ok) {
        emit_dropped(s, sender, FrameDropReason::BadSignature);
        send_pair_error(s, sender, PeerErrorCode::BadSignature);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    if (s.key_ring.empty())
        return;
    // The ring is ordered by epoch, so its last entry is the newest: with epochs 3, 4 and 7 only
    // the key of 7 is sent.
    const std::uint32_t newest = s.key_ring.rbegin()->first;
    EphemeralKeyPair eph = draw_ephemeral(s);
    const Bytes32 eph_public = eph.public_key();
    const Bytes32 hash = pairing_transcript_hash(ExchangeKind::Rekey,
                                                 ExchangeParty{entry->key, m.eph, sender},
                                                 ExchangeParty{s.public_key, eph_public, s.own()});
    // The hash covers both ephemeral keys, which ties this signature to the one offer it answers.
    const Bytes64 sig = ed25519_sign(*s.config.signing, bytes_of(rekey_accept_transcript(hash)));
    auto secret = x25519_shared_secret(std::move(eph), m.eph);
    // Checked before anything is queued, so the asker never gets an accept without the key that
    // belongs to it.
    if (!secret) {
        send_pair_error(s, sender, PeerErrorCode::BadSignature);
        return;
    }
    SecretKey key = derive_pairing_key(ExchangeKind::Rekey, secret->bytes(), hash);
    const Bytes48 sealed = seal_library_key(std::move(key), newest, sender, s.key_ring.at(newest).key);
    // The accept has to go first: the asker drops a RekeyKey that comes before its stage is
    // Accepted. The hub keeps no state for a rekey.
    queue_pair_message(s, sender, pairing::RekeyAccept{eph_public, sig});
    queue_pair_message(s, sender, pairing::RekeyKey{newest, sealed});
}

void asker_on_rekey_accept(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                           const pairing::RekeyAccept& m) {
    if (!s.rekey || s.rekey->hub != sender || !s.rekey->eph) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    auto& r = *s.rekey;
    const Bytes32 hash = pairing_transcript_hash(ExchangeKind::Rekey,
                                                 ExchangeParty{s.public_key, r.eph_public, s.own()},
                                                 ExchangeParty{r.hub_key, m.eph, sender});
    // The roster is looked at again because it may have changed since the offer; a hub it no
    // longer names is refused even with a good signature.
    const bool ok = s.mirror.roster && s.mirror.roster->hub == sender &&
                    ed25519_verify(r.hub_key, bytes_of(rekey_accept_transcript(hash)), m.sig).has_value();
    if (!ok) {
        // Clearing the state allows another try, as send_rekey_offer does nothing while one is
        // held.
        s.rekey.reset();
        emit_dropped(s, sender, FrameDropReason::BadSignature);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    EphemeralKeyPair eph = std::move(*r.eph);
    r.eph.reset();
    auto secret = x25519_shared_secret(std::move(eph), m.eph);
    if (!secret) {
        s.rekey.reset();
        return;
    }
    const SecretKey key = derive_pairing_key(ExchangeKind::Rekey, secret->bytes(), hash);
    r.rekey_key = key.bytes();
    // Set only once rekey_key holds a value, which is why asker_on_rekey_key reads that key
    // without testing for it.
    r.stage = RekeyState::Stage::Accepted;
}

void asker_on_rekey_key(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                        const FrameHeader& header, const pairing::RekeyKey& m) {
    if (!s.rekey || s.rekey->stage != RekeyState::Stage::Accepted || s.rekey->hub != sender) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    SecretKey wrapping(*s.rekey->rekey_key);
    auto opened = open_library_key(std::move(wrapping), m.epoch, s.own(), m.sealed);
    if (!opened) {
        // Unlike in pairing, a key that doesn't open ends the attempt, and a new offer is needed.
        s.rekey.reset();
        emit_dropped(s, sender, FrameDropReason::Unauthentic);
        return;
    }
    if (!replay_ok(s, sender, header))
        return;
    const Bytes32 library_key = opened->bytes();
    s.rekey.reset();
    install_library_key(s, env, m.epoch, library_key);
    // Must come before start_exchanges, or it would wipe the exchanges just started under the new
    // key.
    for (auto& [id, peer] : s.state.peers)
        reset_peer_to_idle(peer);
    start_exchanges(s, env);
}

// Both version errors give the same reason, and update_hub tells them apart. Busy and Expired
// don't get this far, since on_pair_error deals with them first.
PairingEndReason end_reason_of(PeerErrorCode code, bool& update_hub) {
    update_hub = false;
    switch (code) {
        case PeerErrorCode::Outdated: return PairingEndReason::UpdateNeeded;
        case PeerErrorCode::UpdateNeeded: update_hub = true; return PairingEndReason::UpdateNeeded;
        case PeerErrorCode::BadSignature: return PairingEndReason::BadSignature;
        default: return PairingEndReason::Rejected;
    }
}

// An error carries no signature of its own, so the replay check comes first here.
void on_pair_error(SyncSession& s, const DeviceId& sender, const FrameHeader& header,
                   PeerErrorCode code) {
    if (!replay_ok(s, sender, header))
        return;
    const bool offered = offer_to(s, sender);
    if (code == PeerErrorCode::Outdated && offered) {
        auto& peer = peer_of(s, sender);
        peer.hold = k_hold_incompatible;
        peer.hold_time = s.now;
    }
    if (code == PeerErrorCode::UpdateNeeded) {
        if (auto* peer = find_peer(s, sender))
            peer->hold = k_hold_update_needed;
    }
    if (offered) {
        // Read before the offer goes. Busy gives an unused attempt back and waits k_busy_retry_ms;
        // Expired keeps it counted and offers again at once; both stay in the first window. Other
        // codes end the pairing and forget the window.
        const std::uint64_t first = s.pending_offer->first_attempt;
        if (code == PeerErrorCode::Busy) {
            drop_pending_offer(s);
            s.retry_timer = s.now + k_busy_retry_ms;
            s.first_offer_time = first;
            emit_pairing_ended(s, sender, PairingEndReason::Busy);
        } else if (code == PeerErrorCode::Expired) {
            s.pending_offer.reset();
            retry_pair_offer(s, first);
        } else {
            s.pending_offer.reset();
            s.first_offer_time.reset();
            bool update_hub = false;
            const auto reason = end_reason_of(code, update_hub);
            emit_pairing_ended(s, sender, reason, update_hub);
        }
        return;
    }
    // These codes answer a pairing offer, and none to this sender is held. Other codes fall
    // through, end a rekey with the sender and are reported as a peer error.
    if (code == PeerErrorCode::Expired || code == PeerErrorCode::Busy || code == PeerErrorCode::Outdated) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    if (s.rekey && s.rekey->hub == sender)
        s.rekey.reset();
    emit(s, output::Error{SessionErrorKind::PeerError, {}, sender, code});
}

}  // namespace

void handle_pair_message(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                         const FrameHeader& header, const PairMessage& message) {
    // A type added to PairMessage needs its own branch, as one without a branch still compiles and
    // is ignored.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, pairing::PairOffer>)
                hub_on_pair_offer(s, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::PairAccept>)
                joiner_on_pair_accept(s, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::PairReveal>)
                hub_on_pair_reveal(s, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::PairKey>)
                joiner_on_pair_key(s, env, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::RekeyOffer>)
                hub_on_rekey_offer(s, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::RekeyAccept>)
                asker_on_rekey_accept(s, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::RekeyKey>)
                asker_on_rekey_key(s, env, sender, header, m);
            else if constexpr (std::is_same_v<T, pairing::Error>)
                on_pair_error(s, sender, header, m.code);
        },
        message);
}

// ---- Asking for the key ---------------------------------------------------------------------------

void send_rekey_offer(SyncSession& s) {
    if (s.rekey || !s.hub() || *s.hub() == s.own() || s.membership != Membership::Active ||
        s.phase != SessionPhase::Ready || s.clock_skewed)
        return;
    // With a current epoch of 5, a ring that ends at 4 or is empty asks for the key, and one that
    // holds 5 doesn't.
    const auto high = highest_ring_epoch(s);
    if (high && *high >= s.current_epoch)
        return;
    // Only the hub the held roster names is asked: the relay's word that another device is
    // the hub, even one the roster lists, hands it no key. While the relay names another
    // (a relay that keeps a removed device names it hub), the roster's hub, which signed
    // the roster and holds the new epoch's key, is asked in its place.
    DeviceId hub = *s.hub();
    if (s.mirror.roster && s.mirror.roster->hub != hub && s.mirror.roster->hub != s.own() &&
        is_online(s, s.mirror.roster->hub))
        hub = s.mirror.roster->hub;
    if (!is_online(s, hub))
        return;
    const auto* entry = s.mirror.roster && s.mirror.roster->hub == hub ? roster_entry(s, hub) : nullptr;
    if (!entry) {
        // Approved, but the pair_key was lost: only pairing again brings the key and the roster.
        if (pairs_as_pending(s) && !s.pending_offer) {
            send_pair_offer(s);
            return;
        }
        emit(s, output::Error{SessionErrorKind::UntrustedHub, {}, hub, PeerErrorCode::Unknown});
        return;
    }
    RekeyState r;
    r.start = s.now;
    r.hub = hub;
    // Noted now so that the accept is checked against the key the roster gave at the time of the
    // offer.
    r.hub_key = entry->key;
    r.eph.emplace(draw_ephemeral(s));
    r.eph_public = r.eph->public_key();
    const auto transcript = rekey_offer_transcript(s.own(), hub, r.eph_public, s.public_key);
    const Bytes64 sig = ed25519_sign(*s.config.signing, bytes_of(transcript));
    queue_pair_message(s, hub, pairing::RekeyOffer{s.own(), r.eph_public, sig});
    s.rekey = std::move(r);
}

}  // namespace nt::sync
