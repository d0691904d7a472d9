#pragma once

// The session's per-peer and device state that its steps filter, and the three list
// builders that snapshot the ids passing each filter, in ascending id order.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sync/key_schedule.hpp"
#include "sync/protocol.hpp"
#include "sync/store.hpp"

namespace nt::sync {

inline constexpr std::uint8_t k_send_slot_empty = 2;
inline constexpr std::uint8_t k_no_hold = 0xFF;
inline constexpr std::uint8_t k_hold_update_needed = 1;
inline constexpr std::uint8_t k_hold_clock_skew = 2;
// How long a peer that answered "clock_skew" is left alone.
inline constexpr std::uint64_t k_clock_skew_hold_ms = 60'000;

// The hold of a peer this device must update to talk to; the other holds are the peer's own
// error answers.
inline constexpr std::uint8_t k_hold_incompatible = 0;

// One packed `changes` message waiting to go, with the groups it carries.
struct QueuedChanges {
    std::vector<std::uint8_t> body;
    std::uint64_t groups = 0;
};

// What this device still sends one peer in the current round.
struct OutgoingExchange {
    VersionVector peer_vector;
    std::optional<DeltaResume> resume;
    std::optional<VersionVector> covers;
    std::deque<QueuedChanges> queue;
    std::uint64_t delivered = 0;
    std::uint64_t remaining = 0;
    bool end_reached = false;
    // Set when the peer reads numbered `changes` messages: this exchange's number and the
    // place the next packed message takes.
    std::optional<std::uint64_t> id;
    std::uint64_t next_frame = 0;
};

// Groups received from a peer under one of its stream ids and not yet applied.
struct IncomingBatch {
    StreamId stream{};
    std::vector<Group> groups;
    std::uint64_t buffered_text_bytes = 0;  // inflated message text behind `groups`
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    std::uint64_t held = 0;
    // A frame of the batch was lost or refused, so `covers` would claim groups that never
    // came: the batch must not raise the vector.
    bool failed = false;
    // The sender's exchange the numbered messages belong to, and the place the next one must
    // have; a message out of place means one went missing or came twice.
    std::optional<std::uint64_t> exchange;
    std::uint64_t next_frame = 0;
};

// One peer's record. The filters read the send slot, the hold and the hold time.
struct PeerSession {
    std::uint8_t send_slot_tag = k_send_slot_empty;  // 0 and 1: a transfer in progress
    std::uint8_t hold = k_no_hold;
    std::uint64_t hold_time = 0;  // milliseconds since 1970 of the peer's latest error answer

    VersionVector announced;
    // The protocol version of the peer's latest hello (0 before one came).
    std::uint32_t proto = 0;
    std::optional<StreamId> stream;
    bool hello_sent = false;
    bool hello_received = false;
    std::uint32_t pull_retries = 0;
    bool recently_active = false;
    std::uint64_t last_activity = 0;
    bool changes_waiting = false;
    std::optional<OutgoingExchange> exchange;  // kept in step with send_slot_tag
    std::optional<IncomingBatch> incoming;

    void set_exchange(OutgoingExchange value) {
        exchange = std::move(value);
        send_slot_tag = 0;
    }
    std::optional<OutgoingExchange> take_exchange() {
        auto out = std::move(exchange);
        exchange.reset();
        send_slot_tag = k_send_slot_empty;
        return out;
    }
    bool idle() const { return !exchange.has_value(); }
};

// Ordered by id (bytes compared unsigned, first most significant), as std::array compares.
using PeerMap = std::map<DeviceId, PeerSession>;

struct SessionDeviceState {
    DeviceId own{};
    std::set<DeviceId> online;
    std::map<DeviceId, DeviceInfo> devices;
    std::optional<DeviceId> hub;
};

// What needs_peer_session reads: the device state and the peer map.
struct SessionState {
    SessionDeviceState device;
    PeerMap peers;
};

// Peers with an outgoing transfer in progress.
std::vector<DeviceId> collect_peer_ids_not_settled(const PeerMap& peers);
// Peers held after "clock_skew" whose latest error answer is at least 60 s old, or whose
// hold time lies ahead of now (the clock was set back: waiting for that time could take
// arbitrarily long).
std::vector<DeviceId> collect_idle_peer_ids(const PeerMap& peers, std::uint64_t now);
// Another online, active device without a held record.
bool needs_peer_session(const SessionState& session, const DeviceId& id);
std::vector<DeviceId> collect_devices_needing_peer_session(const SessionState& session);

}  // namespace nt::sync
