#pragma once

// The routines the session's steps share across its files. Every one works on the session of
// the running step and appends to its output list.

#include <optional>
#include <string>
#include <vector>

#include "sync/pairing_messages.hpp"
#include "sync/session_types.hpp"

namespace nt::sync {

inline constexpr DeviceId k_all_devices = [] {
    DeviceId id{};
    id.fill(0xff);
    return id;
}();
inline constexpr DeviceId k_no_device{};

template <typename T>
void emit(SyncSession& s, T value) {
    s.outputs.emplace_back(std::move(value));
}
void emit_not_allowed(SyncSession& s, std::string text);
void emit_library_failed(SyncSession& s, std::string text);
void emit_pairing_ended(SyncSession& s, const DeviceId& device, PairingEndReason reason,
                        bool update_hub = false);
void emit_hub_failed(SyncSession& s, const DeviceId& device, HubChangeFailure failure);
void emit_hub_settled(SyncSession& s, const DeviceId& device);
void emit_dropped(SyncSession& s, const DeviceId& device, FrameDropReason reason);

// Phase Ready, membership active, a sending key, no skew, no stop cause.
bool may_exchange(const SyncSession& s);
const DeviceInfo* directory_entry(const SyncSession& s, const DeviceId& id);
bool listed_active(const SyncSession& s, const DeviceId& id);
bool is_online(const SyncSession& s, const DeviceId& id);
std::string directory_name(const SyncSession& s, const DeviceId& id);
PeerSession& peer_of(SyncSession& s, const DeviceId& id);
PeerSession* find_peer(SyncSession& s, const DeviceId& id);
// Idle, nothing buffered, not recently active, to be greeted again.
void reset_peer_to_idle(PeerSession& peer);
std::optional<std::uint32_t> highest_ring_epoch(const SyncSession& s);
bool roster_holds(const SyncSession& s, const DeviceId& id);
const RosterEntry* roster_entry(const SyncSession& s, const DeviceId& id);

// Status facts.
void update_status_facts(SyncSession& s);
PhaseSummary compute_phase_summary(const SyncSession& s);
void output_directory(SyncSession& s);

// Rosters and the hub they name. Only this device or the hub of the held roster is taken as
// the hub (any hub while no roster is held, before the first pairing).
bool relay_hub_trusted(const SyncSession& s);
// Whether `m` is newer than `held` and signed by the hub `held` names, or by the hub that
// signed `held` (a hand-over the relay never carried out may be taken back).
bool roster_signed_for(const SyncSession& s, const Roster& held, const Roster& m);
void take_signed_roster(SyncSession& s, LibraryEnvironment& env, const Roster& m);
// The hub's next roster: one version above the held one, for `epoch`, signed by this device,
// kept and saved.
void sign_and_keep_roster(SyncSession& s, LibraryEnvironment& env, Roster roster, std::uint32_t epoch);

// Hub, epoch and keys.
void save_library_state(SyncSession& s, LibraryEnvironment& env);
void choose_sending_key(SyncSession& s);
void forget_keys_on_revoke(SyncSession& s, LibraryEnvironment& env);
void apply_hub_and_epoch(SyncSession& s, LibraryEnvironment& env, const DeviceId& hub,
                         std::uint32_t epoch, bool from_welcome);
void apply_started_over(SyncSession& s, LibraryEnvironment& env, const StartedOver& record,
                        DeviceStatus status, const DeviceId& hub, std::uint32_t epoch);
void check_clock_skew(SyncSession& s, LibraryEnvironment& env, std::uint64_t relay_time);
void install_library_key(SyncSession& s, LibraryEnvironment& env, std::uint32_t epoch,
                         const Bytes32& key);
Bytes32 draw_library_key(SyncSession& s);

// Pair offer, presence, incompatible peers.
void send_pair_offer(SyncSession& s);
// Pending, or approved on the relay while the key never arrived (the connection went between
// the hub's approval and its pair_key): without a key and a roster such a device can neither
// sync nor ask for the key, so it pairs again as a pending device does.
bool pairs_as_pending(const SyncSession& s);
void retry_pair_offer(SyncSession& s, std::uint64_t first_attempt);
bool admit_pairing_attempt(SyncSession& s, const std::optional<DeviceId>& peer);
// Drops the pending offer, and its attempt while its private key is unused.
void drop_pending_offer(SyncSession& s);
void apply_presence(SyncSession& s, LibraryEnvironment& env, const DeviceId& device, bool online);
void mark_peer_incompatible(SyncSession& s, const DeviceId& device, bool tell);

// Sending.
std::vector<DeviceId> choose_sync_targets(SyncSession& s);
void start_exchanges(SyncSession& s, LibraryEnvironment& env);
void start_peer_session(SyncSession& s, LibraryEnvironment& env, const DeviceId& device);
bool seal_and_queue_frame(SyncSession& s, const DeviceId& destination,
                          std::span<const std::uint8_t> body);
bool send_sync_message(SyncSession& s, const DeviceId& destination, const SyncMessage& message);
void send_roster(SyncSession& s, const DeviceId& destination);
void begin_outgoing_exchange(SyncSession& s, LibraryEnvironment& env, const DeviceId& device,
                             const VersionVector& vector, bool only_if_something);
// The error text when the fill failed.
std::optional<std::string> fill_outgoing_batches(SyncSession& s, OutgoingExchange& exchange,
                                                 LibraryEnvironment& env);
// With an exchange that numbers its messages, each packed message takes the next place.
CodecResult<std::vector<QueuedChanges>> split_changes_into_frames(std::span<const Group> groups,
                                                                  const VersionVector& covers,
                                                                  bool last,
                                                                  OutgoingExchange* numbering = nullptr);
void send_pull(SyncSession& s, LibraryEnvironment& env, const DeviceId& device);
void offer_changes_to_peers(SyncSession& s, LibraryEnvironment& env);
void queue_pair_message(SyncSession& s, const DeviceId& device, const PairMessage& message);

// Receiving.
void handle_relay_binary(SyncSession& s, LibraryEnvironment& env,
                         std::span<const std::uint8_t> bytes);
void handle_pair_message(SyncSession& s, LibraryEnvironment& env, const DeviceId& sender,
                         const FrameHeader& header, const PairMessage& message);

// Rekey.
void send_rekey_offer(SyncSession& s);

}  // namespace nt::sync
