/*
 * Runs library sync between devices over a relay: it picks peers, packs and seals messages into
 * relay frames, and takes incoming frames apart again. An incoming frame enters at
 * handle_relay_binary, which checks envelope, key, counter and roster before on_sync_message hands
 * it to a handler. Two peers swap hellos, each pulls with its own version vector, and the
 * answering change messages are buffered, applied and acknowledged. SyncSession holds the shared
 * state: sending key and counter, roster, and per-peer records with the announced vector and the
 * open batch. A lost or refused message marks that batch failed, so its covers vector is not
 * merged and the gap is pulled again.
 */
#include <algorithm>
#include <cstring>

#include "sync/session_internal.hpp"

namespace nt::sync {

// ---- Targets and sending ----------------------------------------------------------------------

std::vector<DeviceId> choose_sync_targets(SyncSession& s) {
    const bool trusted = relay_hub_trusted(s);
    if (trusted && *s.hub() != s.own() && is_online(s, *s.hub()) && listed_active(s, *s.hub())) {
        const auto* peer = find_peer(s, *s.hub());
        if (!peer || peer->hold == k_no_hold)
            return {*s.hub()};
    }
    auto targets = collect_devices_needing_peer_session(s.state);
    // Only the members the held roster lists, and never a hub the relay names on its own.
    std::erase_if(targets, [&](const DeviceId& id) {
        // With no roster held, the first test removes nobody. An untrusted hub is taken out even
        // if the roster lists it.
        return (s.mirror.roster && !roster_holds(s, id)) || (!trusted && s.hub() && id == *s.hub());
    });
    return targets;
}

void start_exchanges(SyncSession& s, LibraryEnvironment& env) {
    if (!may_exchange(s))
        return;
    for (const auto& id : choose_sync_targets(s)) {
        const auto* peer = find_peer(s, id);
        // A peer whose hello is already out is skipped, so this can be called repeatedly without
        // sending a second one. The flag is cleared again when the peer shows up with a new
        // stream.
        if (peer && peer->hello_sent)
            continue;
        start_peer_session(s, env, id);
    }
}

void start_peer_session(SyncSession& s, LibraryEnvironment& env, const DeviceId& device) {
    auto vector = env.load_vector();
    if (!vector) {
        emit_library_failed(s, vector.error().message());
        return;
    }
    session::Hello hello;
    hello.proto = k_session_protocol;
    hello.schema = s.config.schema_version;
    hello.vector = std::move(*vector);
    hello.hub = s.is_hub();
    hello.platform = s.config.platform;
    hello.app = clean_short_text(s.config.app_version);
    // hello_sent is set only once the frame is queued. After a failed send the flag stays as it
    // was, and the next start_exchanges tries this peer again.
    if (send_sync_message(s, device, hello))
        peer_of(s, device).hello_sent = true;
}

namespace {

void emit_binary(SyncSession& s, const DeviceId& destination, std::span<const std::uint8_t> frame) {
    output::RelayBinary out;
    // 17 is one leading byte of value 1 plus the 16 bytes of the destination id. Incoming
    // envelopes are longer: they also carry an 8-byte time after the id.
    out.bytes.reserve(17 + frame.size());
    out.bytes.push_back(1);
    out.bytes.insert(out.bytes.end(), destination.begin(), destination.end());
    out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
    emit(s, std::move(out));
}

}  // namespace

// Returns true when the frame was queued for the relay, which says nothing about delivery. Without
// a sending key nothing is sealed and no counter is used.
bool seal_and_queue_frame(SyncSession& s, const DeviceId& destination,
                          std::span<const std::uint8_t> body) {
    if (!s.sending.present)
        return false;
    FrameHeader header{s.sending.stream, s.sending.counter, s.sending.epoch, FrameKind::Sealed};
    const auto addressee = destination == k_all_devices ? FrameAddressee::all_devices()
                                                        : FrameAddressee::one_device(destination);
    auto frame = seal_sync_frame(s.sending.frame_key, header, s.own(), addressee, body);
    // The counter moves on before the size check, so a frame thrown away for its size still uses
    // up its number and no two seals share one. Receivers accept gaps, since they ask only that a
    // counter be higher than the last.
    ++s.sending.counter;
    if (frame.size() > k_max_relay_frame_bytes)
        return false;
    emit_binary(s, destination, frame);
    return true;
}

// False can mean two things: the message could not be encoded, which is reported here as a library
// failure, or the frame was not queued, which is silent.
bool send_sync_message(SyncSession& s, const DeviceId& destination, const SyncMessage& message) {
    auto packed = pack_sync_message(message);
    if (!packed) {
        emit_library_failed(s, "encoding a message: " + fmt_codec_error(packed.error()));
        return false;
    }
    return seal_and_queue_frame(s, destination, *packed);
}

// Pairing frames draw on the same counter as sealed ones and carry epoch 0 while no sending key is
// present. An encoding failure here ends the process, so pair messages must stay small enough to
// pack.
void queue_pair_message(SyncSession& s, const DeviceId& device, const PairMessage& message) {
    auto packed = pack_pair_message(message);
    if (!packed) {
        std::fputs("pairing messages are small\n", stderr);
        std::abort();
    }
    FrameHeader header{s.sending.stream, s.sending.counter,
                       s.sending.present ? s.sending.epoch : 0u, FrameKind::Pairing};
    ++s.sending.counter;
    auto frame = write_pairing_frame(header, *packed);
    if (frame.size() > k_max_relay_frame_bytes)
        return;
    emit_binary(s, device, frame);
}

namespace {

// A peer that announced protocol 2 refuses the signature's members; it is sent the roster
// without them (a member of this build takes no unsigned roster).
void send_roster_to(SyncSession& s, const DeviceId& device, const Roster& roster) {
    const auto* peer = find_peer(s, device);
    // A proto of 0, like a missing peer record, gets the signed roster; just the announced values
    // 1 and 2 get the plain copy.
    if (peer && peer->proto != 0 && peer->proto < 3) {
        Roster plain = roster;
        plain.version = 0;
        plain.epoch = 0;
        plain.by.reset();
        plain.sig.reset();
        send_sync_message(s, device, plain);
        return;
    }
    send_sync_message(s, device, roster);
}

}  // namespace

void send_roster(SyncSession& s, const DeviceId& destination) {
    if (!s.mirror.roster)
        return;
    const Roster roster = *s.mirror.roster;
    if (destination != k_all_devices) {
        send_roster_to(s, destination, roster);
        return;
    }
    // A roster for all devices goes out as separate frames rather than one broadcast, because
    // send_roster_to may choose a different form for each receiver. Offline, inactive and own
    // entries are skipped.
    for (const auto& [id, info] : s.state.device.devices)
        if (id != s.own() && info.status == DeviceStatus::active && is_online(s, id))
            send_roster_to(s, id, roster);
}

// Packs the groups into one message and, if that is too large, halves the list and tries each
// half. With 5 groups it tries 5, then 2 and 3, and may split further, keeping the order. All
// pieces carry the same covers, which is harmless because the receiver merges covers only at the
// message marked last. A single group that does not fit returns the error, since it cannot be
// halved.
CodecResult<std::vector<QueuedChanges>> split_changes_into_frames(std::span<const Group> groups,
                                                                  const VersionVector& covers,
                                                                  bool last,
                                                                  OutgoingExchange* numbering) {
    session::Changes changes;
    changes.groups.assign(groups.begin(), groups.end());
    changes.covers = covers;
    changes.last = last;
    if (numbering && numbering->id) {
        changes.exchange = numbering->id;
        changes.frame = numbering->next_frame;
    }
    auto packed = pack_sync_message(changes);
    if (packed) {
        // The number advances only after a successful pack, so an attempt that was too large
        // leaves no hole. If 4 groups split into 2 and 2 at next_frame 0, the halves become frames
        // 0 and 1 and next_frame ends at 2. The test asks whether a number is present, so frame 0
        // counts.
        if (changes.frame)
            ++numbering->next_frame;
        std::vector<QueuedChanges> out;
        out.push_back(QueuedChanges{std::move(*packed), groups.size()});
        return out;
    }
    if (packed.error().kind != CodecErrorKind::TooLarge || groups.size() <= 1)
        return std::unexpected(packed.error());
    const std::size_t half = groups.size() / 2;
    // The first half is never last, whatever the caller passed. It must also be packed before the
    // second, because both draw on the same numbering and the receiver checks the order.
    auto first = NT_TRY(split_changes_into_frames(groups.first(half), covers, false, numbering));
    auto second = NT_TRY(split_changes_into_frames(groups.subspan(half), covers, last, numbering));
    for (auto& f : second)
        first.push_back(std::move(f));
    return first;
}

// Collects the next batches from the store and appends their frames to the exchange's queue. The
// resume point moves forward with each batch that was split, so a later call continues from there.
// Returns the error text on failure and nothing on success.
std::optional<std::string> fill_outgoing_batches(SyncSession& s, OutgoingExchange& ex,
                                                 LibraryEnvironment& env) {
    auto result = env.collect_changes(ex.peer_vector, ex.resume, s.config.batch_byte_budget,
                                      k_batch_limit);
    if (!result)
        return result.error().message();
    ex.remaining = result->remaining;
    if (result->batches.empty())
        ex.end_reached = true;
    for (auto& batch : result->batches) {
        // Every batch's vector is merged, not only the first one's: the store's batches
        // before the last reach no further than the peer's vector, and only the last one
        // reaches the extraction's snapshot. Keeping the first batch's would leave a peer
        // that received several batches with a vector that never rises.
        VersionVector covers = ex.covers.value_or(ex.peer_vector);
        merge_version_vector_max(covers, batch.covers);
        ex.covers = covers;
        auto frames = split_changes_into_frames(batch.groups, *ex.covers, batch.last, &ex);
        if (!frames)
            return "a record too large to send: " + fmt_codec_error(frames.error());
        for (auto& f : *frames)
            ex.queue.push_back(std::move(f));
        ex.resume = batch.resume;
        if (batch.last)
            ex.end_reached = true;
    }
    return std::nullopt;
}

// Builds the exchange in a local and installs it on the peer at the end, so a failed fill leaves
// the peer's current exchange untouched. With only_if_something set, a finished exchange without
// any group is dropped; an empty queue counts as that too.
void begin_outgoing_exchange(SyncSession& s, LibraryEnvironment& env, const DeviceId& device,
                             const VersionVector& vector, bool only_if_something) {
    OutgoingExchange ex;
    ex.peer_vector = vector;
    // Exchange ids and frame numbers are used only for peers that announced protocol 3 or later.
    // That is why on_hello has to store proto before the peer's pull is answered.
    if (const auto* peer = find_peer(s, device); peer && peer->proto >= 3)
        ex.id = s.next_exchange_id++;
    if (auto err = fill_outgoing_batches(s, ex, env)) {
        emit_library_failed(s, std::move(*err));
        return;
    }
    if (only_if_something && ex.end_reached &&
        std::all_of(ex.queue.begin(), ex.queue.end(), [](const auto& q) { return q.groups == 0; }))
        return;
    auto& peer = peer_of(s, device);
    peer.changes_waiting = false;
    peer.set_exchange(std::move(ex));
}

void send_pull(SyncSession& s, LibraryEnvironment& env, const DeviceId& device) {
    auto mine = env.load_vector();
    if (!mine) {
        emit_library_failed(s, mine.error().message());
        return;
    }
    auto& peer = peer_of(s, device);
    std::uint64_t count = 0;
    for (const auto& [origin, counter] : peer.announced) {
        // The difference is added only when the peer is ahead, which also keeps the unsigned
        // subtraction from wrapping. With own counters A=5, B=2 and announced A=9, B=1, A adds 4
        // and B adds nothing.
        const std::uint64_t have = vector_counter_of(*mine, origin);
        if (counter > have)
            count += counter - have;
    }
    const StreamId stream = peer.stream.value_or(StreamId{});
    // A batch already open on the same stream is kept with its buffered groups, and its expected
    // count can only grow. A batch from another stream is replaced, which drops its buffer and its
    // failed mark.
    if (peer.incoming && peer.incoming->stream == stream) {
        peer.incoming->expected = std::max(peer.incoming->expected, count);
    } else {
        IncomingBatch batch;
        batch.stream = stream;
        batch.expected = count;
        peer.incoming = std::move(batch);
    }
    send_sync_message(s, device, session::Pull{std::move(*mine)});
}

void offer_changes_to_peers(SyncSession& s, LibraryEnvironment& env) {
    if (!may_exchange(s))
        return;
    for (const auto& id : choose_sync_targets(s)) {
        auto* peer = find_peer(s, id);
        if (!peer || !peer->hello_received)
            continue;
        // A busy or recently active peer is only marked here. on_ack looks at the mark and runs
        // the offer again once the peer has acknowledged.
        if (!peer->idle() || peer->recently_active) {
            peer->changes_waiting = true;
            continue;
        }
        const VersionVector announced = peer->announced;
        begin_outgoing_exchange(s, env, id, announced, true);
    }
}

// ---- Receiving --------------------------------------------------------------------------------

namespace {

// Reads n bytes, highest first: 01 02 gives 1 * 256 + 2 = 258. n must not exceed 8, or the leading
// bytes are shifted out.
std::uint64_t read_be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A sealed frame of the peer was lost: the groups it carried would hide under `covers`.
void fail_open_batch(SyncSession& s, const DeviceId& sender) {
    if (auto* peer = find_peer(s, sender); peer && peer->incoming)
        peer->incoming->failed = true;
}

// Separates damaged messages from those this build cannot understand. Kinds listed here get the
// frame dropped; with any other kind the callers mark the peer incompatible.
bool is_malformed_kind(CodecErrorKind k) {
    return k == CodecErrorKind::Truncated || k == CodecErrorKind::FrameType ||
           k == CodecErrorKind::TooLarge || k == CodecErrorKind::Inflate ||
           k == CodecErrorKind::Malformed || k == CodecErrorKind::Outdated;
}

void on_hello(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
              const session::Hello& m) {
    emit(s, output::PeerHello{sender, m.platform, m.app});
    if (s.clock_skewed) {
        send_sync_message(s, sender, session::Error{PeerErrorCode::ClockSkew});
        return;
    }
    if (m.schema > s.config.schema_version) {
        mark_peer_incompatible(s, sender, false);
        return;
    }
    if (!may_exchange(s))
        return;
    auto& peer = peer_of(s, sender);
    // Announced vectors are merged by maximum, so an older hello or pull arriving late cannot
    // lower what the peer is known to have.
    merge_version_vector_max(peer.announced, m.vector);
    peer.proto = m.proto;
    peer.hello_received = true;
    peer.hold = k_no_hold;
    peer.pull_retries = 0;
    // The hello is answered once per stream. Without this test two peers would go on answering
    // each other's hellos forever.
    if (!peer.hello_sent)
        start_peer_session(s, env, sender);
    send_pull(s, env, sender);
    if (s.is_hub())
        send_roster(s, sender);
}

void on_pull(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
             const session::Pull& m) {
    if (s.clock_skewed) {
        send_sync_message(s, sender, session::Error{PeerErrorCode::ClockSkew});
        return;
    }
    if (!may_exchange(s))
        return;
    auto& peer = peer_of(s, sender);
    merge_version_vector_max(peer.announced, m.vector);
    peer.hello_received = true;
    peer.hold = k_no_hold;
    peer.recently_active = false;
    // The exchange is built from the vector in this pull, not from the merged announced one, so
    // the peer gets what it says it lacks now.
    begin_outgoing_exchange(s, env, sender, m.vector, false);
}

// A numbered message takes its place in the sender's exchange. The first message of a new
// exchange starts the batch's count again: the sender answers each pull with everything the
// pulling vector lacks, so an exchange it gave up for a newer one leaves nothing behind that
// the newer one does not carry. A place skipped, repeated or taken out of turn means a message
// is missing; an unnumbered message after numbered ones the same.
void check_frame_place(IncomingBatch& batch, const session::Changes& m) {
    if (!m.exchange || !m.frame) {
        if (batch.exchange || m.exchange || m.frame)
            batch.failed = true;
        return;
    }
    if (batch.exchange != m.exchange) {
        // Buffered groups of the abandoned exchange stay and are still applied; only the failed
        // mark, the held count and the place start over. Frames 0, 1, 3 fail the batch, because 2
        // was expected at the third. A new exchange whose first message is not frame 0 fails at
        // once.
        batch.exchange = m.exchange;
        batch.failed = *m.frame != 0;
        batch.held = 0;
    } else if (*m.frame != batch.next_frame) {
        batch.failed = true;
    }
    batch.next_frame = *m.frame + 1;
}

// Buffers groups until the last message or until a limit is reached, then applies them. The covers
// vector is merged only at the last message, and only if nothing failed and no group was held
// back. If frame 1 of 0, 1, 2 is lost, the groups of 0 and 2 are still applied, but the
// acknowledged vector does not rise to covers and the sender is asked again.
void on_changes(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                session::Changes m, std::size_t text_bytes) {
    if (s.clock_skewed || !may_exchange(s)) {
        fail_open_batch(s, sender);
        emit_dropped(s, sender, s.clock_skewed ? FrameDropReason::ClockSkew : FrameDropReason::Unexpected);
        return;
    }
    auto& peer = peer_of(s, sender);
    if (!peer.incoming) {
        IncomingBatch batch;
        batch.stream = peer.stream.value_or(StreamId{});
        peer.incoming = std::move(batch);
    }
    auto& batch = *peer.incoming;
    check_frame_place(batch, m);
    batch.received += m.groups.size();
    batch.buffered_text_bytes += text_bytes;
    for (auto& g : m.groups)
        batch.groups.push_back(std::move(g));
    // Reaching the group or text limit applies what is buffered so far and leaves the batch open,
    // which bounds memory in a long exchange.
    if (!m.last && batch.groups.size() < s.config.buffered_group_limit &&
        batch.buffered_text_bytes < k_buffered_text_limit)
        return;
    bool applied = false;
    std::vector<Group> groups = std::move(batch.groups);
    batch.groups.clear();
    batch.buffered_text_bytes = 0;
    // Must be read before the move below. A last message with nothing buffered still goes through
    // apply_changes, but does not count as applied.
    const bool had_groups = !groups.empty();
    auto answer = env.apply_changes(std::move(groups));
    // The environment may have run anything; the reference stays valid (no map change).
    auto& open = *peer_of(s, sender).incoming;
    if (answer) {
        open.held += answer->held;
        applied = had_groups;
        const auto& c = answer->changes;
        // A batch that touched only feeds still needs the feeds reconciled and announced.
        if (!c.bookmark_ids.empty() || c.whole_library || c.feeds || !c.feed_uids.empty())
            emit(s, output::ChangesApplied{std::move(answer->changes)});
    } else {
        open.failed = true;
        emit_library_failed(s, answer.error().message());
    }
    if (!m.last) {
        if (applied)
            offer_changes_to_peers(s, env);
        return;
    }
    // The batch is closed before send_pull runs further down. Otherwise send_pull would find it on
    // the same stream and reuse it, failed mark included.
    IncomingBatch ended = std::move(open);
    peer_of(s, sender).incoming.reset();
    bool raised = false;
    if (!ended.failed && ended.held == 0) {
        // Merging covers declares everything below it as received. Done after a loss, it would
        // hide the missing groups, since later pulls would no longer ask for them.
        if (auto r = env.merge_vector(m.covers); r)
            raised = true;
        else
            emit_library_failed(s, r.error().message());
    }
    auto mine = env.load_vector();
    if (mine) {
        send_sync_message(s, sender, session::Ack{*mine});
    } else {
        emit_library_failed(s, mine.error().message());
    }
    if (!ended.failed)
        emit(s, output::PeerSynced{sender});
    auto& p = peer_of(s, sender);
    bool behind = !mine;
    if (mine)
        for (const auto& [origin, counter] : p.announced)
            if (counter > vector_counter_of(*mine, origin))
                behind = true;
    // Done means that the vector was merged and nothing the peer announced is still missing.
    // Anything else pulls again, at most three times in a row, so a group that keeps failing
    // cannot loop forever. A new hello or a complete batch resets the count.
    if (raised && !behind) {
        p.pull_retries = 0;
    } else if (p.pull_retries < 3) {
        ++p.pull_retries;
        send_pull(s, env, sender);
    }
    if (applied || raised)
        offer_changes_to_peers(s, env);
}

void on_ack(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender, const session::Ack& m) {
    auto& peer = peer_of(s, sender);
    merge_version_vector_max(peer.announced, m.vector);
    peer.recently_active = false;
    emit(s, output::PeerSynced{sender});
    if (peer.changes_waiting)
        offer_changes_to_peers(s, env);
}

void on_roster(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender, const Roster& m) {
    // Who delivered it does not matter (the relay names the sender); who signed it does.
    const auto& held = s.mirror.roster;
    // The same list again (a hub sends its roster at every hello) changes nothing, whoever
    // signed it.
    if (held && held->hub == m.hub && held->devices == m.devices && m.version <= held->version)
        return;
    // A new roster is judged against the one already held, so a device holding none takes none by
    // this path.
    if (!held || !roster_signed_for(s, *held, m)) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    take_signed_roster(s, env, m);
}

void on_hub_request(SyncSession& s, const DeviceId& sender) {
    if (!listed_active(s, sender) || !s.is_hub() || s.membership != Membership::Active) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    // One request is open at a time. The same device asking again renews its entry and time, while
    // a second device is told Busy.
    if (s.incoming_hub_request && s.incoming_hub_request->device != sender) {
        send_sync_message(s, sender, session::Error{PeerErrorCode::Busy});
        return;
    }
    s.incoming_hub_request = HubRequest{sender, s.now};
    emit(s, HubChangeEvent{HubChangeEvent::Kind::AskedBy, sender, directory_name(s, sender),
                           HubChangeFailure::Unavailable});
}

void on_hub_answer(SyncSession& s, const DeviceId& sender, bool allow) {
    const bool asked = s.own_hub_request && s.own_hub_request->device == sender;
    if (allow) {
        // An allow from the device noted in became_hub is used up here without any event.
        if (s.became_hub == sender) {
            s.became_hub.reset();
            return;
        }
        if (asked) {
            // An allow that arrives before this device is the hub settles nothing yet; the request
            // stays open. A denial ends it at once.
            if (s.is_hub()) {
                s.own_hub_request.reset();
                emit_hub_settled(s, sender);
            }
            return;
        }
    } else if (asked) {
        s.own_hub_request.reset();
        emit_hub_failed(s, sender, HubChangeFailure::Denied);
        return;
    }
    emit_dropped(s, sender, FrameDropReason::Unexpected);
}

void on_peer_error(SyncSession& s, const DeviceId& sender, PeerErrorCode code) {
    // Busy from the device we asked to hand over the hub role ends that request and puts no hold
    // on the peer.
    if (code == PeerErrorCode::Busy && s.own_hub_request && s.own_hub_request->device == sender) {
        s.own_hub_request.reset();
        emit_hub_failed(s, sender, HubChangeFailure::Busy);
        return;
    }
    auto& peer = peer_of(s, sender);
    peer.hold_time = s.now;
    if (code == PeerErrorCode::UpdateNeeded || code == PeerErrorCode::ClockSkew) {
        peer.hold = code == PeerErrorCode::UpdateNeeded ? k_hold_update_needed : k_hold_clock_skew;
        // The outgoing exchange is taken off the peer and discarded. With hello_received cleared,
        // offer_changes_to_peers passes over this peer until it sends a hello or a pull again.
        peer.take_exchange();
        peer.recently_active = false;
        peer.hello_received = false;
    }
    emit(s, output::Error{SessionErrorKind::PeerError, {}, sender, code});
}

void on_sync_message(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                     SyncMessage message, std::size_t text_bytes) {
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, session::Hello>)
                on_hello(s, env, sender, m);
            else if constexpr (std::is_same_v<T, session::Pull>)
                on_pull(s, env, sender, m);
            else if constexpr (std::is_same_v<T, session::Changes>)
                on_changes(s, env, sender, std::move(m), text_bytes);
            else if constexpr (std::is_same_v<T, session::Ack>)
                on_ack(s, env, sender, m);
            else if constexpr (std::is_same_v<T, Roster>)
                on_roster(s, env, sender, m);
            else if constexpr (std::is_same_v<T, session::HubRequest>)
                on_hub_request(s, sender);
            else if constexpr (std::is_same_v<T, session::HubAnswer>)
                on_hub_answer(s, sender, m.allow);
            else if constexpr (std::is_same_v<T, session::Error>)
                on_peer_error(s, sender, m.code);
        },
        message);
}

}  // namespace

void handle_relay_binary(SyncSession& s, LibraryEnvironment& env,
                         std::span<const std::uint8_t> bytes) {
    if (s.phase != SessionPhase::Ready)
        return;
    // The leading byte must be 1 and the length must cover the fixed envelope, since the reads
    // below use fixed offsets: the id at 1 to 16 and the time at 17 to 24.
    if (bytes.empty() || bytes[0] != 1 || bytes.size() < k_relay_envelope_bytes ||
        bytes.size() > k_relay_envelope_bytes + k_max_relay_frame_bytes) {
        emit_dropped(s, k_no_device, FrameDropReason::Malformed);
        return;
    }
    DeviceId sender{};
    std::memcpy(sender.data(), bytes.data() + 1, 16);
    // Has to run before dispatch, because the hello, pull and changes handlers decide by
    // s.clock_skewed.
    check_clock_skew(s, env, read_be(bytes.data() + 17, 8));
    if (sender == s.own()) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    const auto frame = bytes.subspan(k_relay_envelope_bytes);
    if (frame.empty()) {
        emit_dropped(s, sender, FrameDropReason::Malformed);
        return;
    }
    if (frame[0] != k_frame_version) {
        mark_peer_incompatible(s, sender, true);
        return;
    }
    if (frame.size() < k_frame_header_bytes) {
        // The header is cut short, but the second byte still tells the kind. A value of 1 is a
        // sealed frame, whose loss has to fail the open batch.
        if (frame.size() >= 2 && frame[1] == 1)
            fail_open_batch(s, sender);
        emit_dropped(s, sender, FrameDropReason::Malformed);
        return;
    }
    if (frame[1] != 1 && frame[1] != 2) {
        mark_peer_incompatible(s, sender, true);
        return;
    }
    const auto header = read_frame_header(frame);
    if (!header) {  // cannot happen after the checks above
        emit_dropped(s, sender, FrameDropReason::Malformed);
        return;
    }
    if (header->kind == FrameKind::Pairing) {
        auto message = unpack_pair_message(frame.subspan(k_frame_header_bytes));
        if (!message) {
            const auto kind = message.error().kind;
            if (is_malformed_kind(kind)) {
                emit_dropped(s, sender, FrameDropReason::Malformed);
                if (kind == CodecErrorKind::Outdated)
                    queue_pair_message(s, sender, pairing::Error{PeerErrorCode::Outdated});
            } else {
                mark_peer_incompatible(s, sender, true);
            }
            return;
        }
        handle_pair_message(s, env, sender, *header, *message);
        return;
    }
    const auto* entry = library_key_for_epoch(s.key_ring, header->epoch);
    // A retiring key stops counting at the moment retire_at is reached, and the frame is then
    // treated like one of an unknown epoch.
    if (!entry || (entry->retiring && entry->retire_at <= s.now)) {
        fail_open_batch(s, sender);
        emit_dropped(s, sender, FrameDropReason::UnknownEpoch);
        const std::uint32_t high = highest_ring_epoch(s).value_or(0);
        // Only an epoch above everything in the ring asks for new keys. With a highest epoch of 4,
        // a frame of epoch 5 sends the offer, while one of a missing epoch 2 is just dropped.
        if (high < header->epoch)
            send_rekey_offer(s);
        return;
    }
    auto opened = open_sync_frame(entry->key, sender, s.own(), frame);
    if (!opened) {
        fail_open_batch(s, sender);
        emit_dropped(s, sender, opened.error() == FrameOpenError::BadFrame ? FrameDropReason::Malformed
                                                                            : FrameDropReason::Unauthentic);
        return;
    }
    const auto last_counter = s.seen.last_counter(FrameKind::Sealed, sender, header->stream_id);
    // This comes after the frame has been opened, so one that fails to open cannot raise the mark
    // and shut out later good frames. With 7 as the last counter, 8 is taken, 7 is dropped without
    // harm, and 5 is dropped and fails the batch.
    if (!s.seen.raise_if_newer(FrameKind::Sealed, sender, header->stream_id, header->counter)) {
        // The very frame taken last, once more, changes nothing. An older one came out of
        // turn: it is refused, so what it carried is lost to the open batch.
        if (last_counter && header->counter < *last_counter)
            fail_open_batch(s, sender);
        emit_dropped(s, sender, FrameDropReason::Replayed);
        return;
    }
    // A device the held roster does not list (a removed one, still holding an older key)
    // is not heard.
    if (s.mirror.roster && !roster_holds(s, sender)) {
        emit_dropped(s, sender, FrameDropReason::Unexpected);
        return;
    }
    s.approved_unheard.erase(sender);
    std::size_t text_bytes = 0;
    auto message = unpack_sync_message(opened->body, &text_bytes);
    if (!message) {
        if (is_malformed_kind(message.error().kind)) {
            fail_open_batch(s, sender);
            emit_dropped(s, sender, FrameDropReason::Malformed);
        } else {
            mark_peer_incompatible(s, sender, true);
        }
        return;
    }
    auto& peer = peer_of(s, sender);
    // A new stream id means the peer began sending afresh. Clearing hello_sent lets on_hello
    // answer it again, and the open batch fails because the rest of it belonged to the old stream.
    if (peer.stream && *peer.stream != header->stream_id) {
        peer.hello_sent = false;
        if (peer.incoming)
            peer.incoming->failed = true;
    }
    peer.stream = header->stream_id;
    if (peer.hold == k_hold_incompatible)
        return;
    on_sync_message(s, env, sender, std::move(*message), text_bytes);
}

}  // namespace nt::sync
