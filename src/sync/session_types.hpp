#pragma once

// The device's sync session: one value per running sync that knows the account's devices,
// the hub, the library keys, the pairing and hub-change negotiations and the exchanges with
// each peer. It owns no socket, timer or database: every step is handed the time, one input
// or action and the library environment, and answers the ordered outputs its caller carries
// out.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/control.hpp"
#include "sync/crypto.hpp"
#include "sync/identity.hpp"
#include "sync/library.hpp"
#include "sync/replay_guard.hpp"
#include "sync/session.hpp"
#include "sync/session_tables.hpp"
#include "sync/store.hpp"
#include "sync/sync_messages.hpp"

namespace nt::sync {

inline constexpr std::uint64_t k_batch_byte_budget = 2'097'152;
inline constexpr std::uint64_t k_batch_limit = 4;
inline constexpr std::uint64_t k_buffered_group_limit = 20'000;
// Groups are applied once their messages' inflated texts add up to this much, so that a
// peer cannot make this device hold 20,000 groups of 16 MiB each.
inline constexpr std::uint64_t k_buffered_text_limit = 16'777'216;
inline constexpr std::uint32_t k_session_schema_version = 15;
// The protocol version this side's hello announces. 3: `changes` messages are numbered within
// their exchange; rosters are signed by the hub.
inline constexpr std::uint32_t k_session_protocol = 3;
inline constexpr std::size_t k_max_relay_frame_bytes = 1'048'576;
inline constexpr std::size_t k_relay_envelope_bytes = 25;
inline constexpr std::uint64_t k_clock_skew_limit_ms = 300'000;
inline constexpr std::uint64_t k_key_retire_ms = 60'000;
inline constexpr std::uint64_t k_pairing_window_ms = 300'000;
inline constexpr std::uint64_t k_pairing_stale_ms = 120'000;
inline constexpr std::uint64_t k_busy_retry_ms = 30'000;
inline constexpr std::uint64_t k_rekey_retry_ms = 30'000;
inline constexpr std::uint64_t k_hub_request_ms = 300'000;
inline constexpr std::uint64_t k_recently_active_ms = 60'000;

struct SessionConfig {
    std::string account;
    std::string device_name;
    std::string app_version;
    std::string platform;
    DeviceId device_id{};
    std::shared_ptr<const IdentityKeyPair> signing;
    std::uint64_t batch_byte_budget = k_batch_byte_budget;
    std::uint64_t buffered_group_limit = k_buffered_group_limit;
    std::uint32_t schema_version = k_session_schema_version;
};

SessionConfig new_sync_session_config(const DeviceId& device_id,
                                      std::shared_ptr<const IdentityKeyPair> signing,
                                      std::string account, std::string device_name,
                                      std::string app_version);

// The longest prefix of whole characters whose UTF-16 length is at most 128 code units.
std::string clip_device_name(std::string_view name);
// Milliseconds since 1970 on the system clock; 0 before that.
std::uint64_t now_unix_millis();

// ---- Inputs and actions ---------------------------------------------------------------------

namespace input {
struct Connecting {};
struct Connected {};
struct RelayText {
    std::string_view text;
};
struct RelayBinary {
    std::span<const std::uint8_t> bytes;
};
struct Closed {
    bool has_code = false;
    std::uint16_t code = 0;
    std::optional<std::string> reason;
};
struct Tick {};
struct Pump {};
}  // namespace input
using SessionInput = std::variant<input::Connecting, input::Connected, input::RelayText,
                                  input::RelayBinary, input::Closed, input::Tick, input::Pump>;

namespace action {
struct PairWithHub {};
struct Approve {
    DeviceId device{};
};
struct Reject {
    DeviceId device{};
};
struct AskToBeHub {};
struct AnswerHubRequest {
    bool allow = false;
};
struct StartOver {
    std::string token;
};
struct JoinAgain {};
struct Remove {
    DeviceId device{};
};
struct Rename {
    std::string name;
    DeviceId device{};
};
struct SyncNow {};
struct LocalChanges {};
}  // namespace action
using SessionAction =
    std::variant<action::PairWithHub, action::Approve, action::Reject, action::AskToBeHub,
                 action::AnswerHubRequest, action::StartOver, action::JoinAgain, action::Remove,
                 action::Rename, action::SyncNow, action::LocalChanges>;

// ---- Outputs --------------------------------------------------------------------------------

enum class PauseReason : std::uint8_t { ClockSkew, UpdateNeeded, Revoked, DeviceLimit, Offline, StartedOver };

struct PhaseSummary {
    enum class Kind : std::uint8_t { Connecting, Pending, Online, Syncing, Paused };
    Kind kind = Kind::Paused;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    PauseReason reason = PauseReason::Offline;  // Paused only
    friend bool operator==(const PhaseSummary&, const PhaseSummary&) = default;
};

enum class PairingEndReason : std::uint8_t {
    UpdateNeeded,
    Rejected,
    BadSignature,
    Timeout,
    Busy,
    TooManyAttempts,
    Unavailable,
    Disconnected,
};
enum class PairingRole : std::uint8_t { Asking, Hub };

struct PairingEvent {
    enum class Kind : std::uint8_t { WaitingForHub, CodeShown, Paired, AskedAgain, Ended };
    Kind kind = Kind::Ended;
    DeviceId device{};
    std::string name;  // waiting for the hub, code shown
    std::string code;  // code shown
    PairingRole role = PairingRole::Asking;
    PairingEndReason reason = PairingEndReason::Unavailable;  // ended
    bool update_hub = false;                                  // ended UpdateNeeded
    friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

enum class HubChangeFailure : std::uint8_t { Denied, Timeout, Unavailable, Busy };
struct HubChangeEvent {
    enum class Kind : std::uint8_t { Asked, AskedBy, Settled, Failed };
    Kind kind = Kind::Settled;
    DeviceId device{};
    std::string name;
    HubChangeFailure failure = HubChangeFailure::Unavailable;
    friend bool operator==(const HubChangeEvent&, const HubChangeEvent&) = default;
};

// What one apply of received groups touched.
struct AppliedChanges {
    std::vector<std::int64_t> bookmark_ids;
    std::vector<SyncId> feed_uids;
    bool whole_library = false;
    bool feeds = false;
    friend bool operator==(const AppliedChanges&, const AppliedChanges&) = default;
};

enum class SessionErrorKind : std::uint8_t { RelayError, LibraryFailed, PeerError, UntrustedHub, NotAllowed };

enum class FrameDropReason : std::uint8_t {
    Malformed,
    Unauthentic,
    Replayed,
    UnknownEpoch,
    ClockSkew,
    Unexpected,
    BadSignature,
};

namespace output {
struct RelayText {
    std::string text;
    friend bool operator==(const RelayText&, const RelayText&) = default;
};
struct RelayBinary {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const RelayBinary&, const RelayBinary&) = default;
};
struct PhaseChanged {
    PhaseSummary summary;
    friend bool operator==(const PhaseChanged&, const PhaseChanged&) = default;
};
struct StartedOver {
    std::uint32_t epoch = 0;
    DeviceId by{};
    std::uint64_t at = 0;
    std::optional<std::string> by_name;
    friend bool operator==(const StartedOver&, const StartedOver&) = default;
};
struct ChangesApplied {
    AppliedChanges changes;
    friend bool operator==(const ChangesApplied&, const ChangesApplied&) = default;
};
struct Directory {
    std::optional<DeviceId> hub;
    std::vector<DeviceInfo> devices;
    std::vector<DeviceId> online;
    friend bool operator==(const Directory&, const Directory&) = default;
};
struct Error {
    SessionErrorKind kind = SessionErrorKind::LibraryFailed;
    std::string text;         // relay error, library failed, not allowed
    DeviceId device{};        // peer error, untrusted hub
    PeerErrorCode code = PeerErrorCode::Unknown;  // peer error
    friend bool operator==(const Error&, const Error&) = default;
};
struct FrameDropped {
    DeviceId device{};
    FrameDropReason reason = FrameDropReason::Malformed;
    friend bool operator==(const FrameDropped&, const FrameDropped&) = default;
};
struct PeerHello {
    DeviceId device{};
    std::string platform;
    std::string app;
    friend bool operator==(const PeerHello&, const PeerHello&) = default;
};
struct PeerSynced {
    DeviceId device{};
    friend bool operator==(const PeerSynced&, const PeerSynced&) = default;
};
struct ClockOffset {
    std::int64_t millis = 0;
    friend bool operator==(const ClockOffset&, const ClockOffset&) = default;
};
struct KeyEpoch {
    bool has_key = false;
    std::uint32_t epoch = 0;
    friend bool operator==(const KeyEpoch&, const KeyEpoch&) = default;
};
struct UpdateFrom {
    std::optional<DeviceId> device;
    friend bool operator==(const UpdateFrom&, const UpdateFrom&) = default;
};
}  // namespace output

using SessionOutput =
    std::variant<output::RelayText, output::RelayBinary, output::PhaseChanged, PairingEvent,
                 HubChangeEvent, output::StartedOver, output::ChangesApplied, output::Directory,
                 output::Error, output::FrameDropped, output::PeerHello, output::PeerSynced,
                 output::ClockOffset, output::KeyEpoch, output::UpdateFrom>;

// ---- The library environment -----------------------------------------------------------------

// What one apply answers: the touched records and the count of changes it held back, which
// must add up to 0 over a batch before the batch may raise the vector.
struct ApplyAnswer {
    AppliedChanges changes;
    std::uint64_t held = 0;
};

// The six library operations; the application runs each under the library lock.
class LibraryEnvironment {
  public:
    virtual ~LibraryEnvironment() = default;
    virtual SyncResult<VersionVector> load_vector() = 0;
    virtual SyncResult<DeltaResult> collect_changes(const VersionVector& peer,
                                                    const std::optional<DeltaResume>& resume,
                                                    std::uint64_t byte_budget,
                                                    std::uint64_t batch_limit) = 0;
    virtual SyncResult<ApplyAnswer> apply_changes(std::vector<Group> groups) = 0;
    virtual SyncResult<void> merge_vector(const VersionVector& entries) = 0;
    virtual SyncResult<LibrarySyncState> load_state() = 0;
    virtual SyncResult<void> save_state(const LibrarySyncState& state) = 0;
};

// Fills the buffer from the random source, and stops the program with "the system random
// source failed" when it cannot: no session value may come from anywhere else.
void fill_session_random(RandomSource random, void* buffer, std::size_t size);

// ---- The session ----------------------------------------------------------------------------

enum class SessionPhase : std::uint8_t { Offline, Connecting, Authenticating, Ready };
enum class Membership : std::uint8_t { Unknown, Pending, Active, Revoked };
enum class StopCause : std::uint8_t { UpdateNeeded, Revoked, DeviceLimit };

struct KeyRingEntry {
    Bytes32 key{};
    bool retiring = false;
    std::uint64_t retire_at = 0;
};

struct SendingKey {
    bool present = false;
    std::uint32_t epoch = 0;
    Bytes32 frame_key{};
    StreamId stream{};
    DeviceId device{};
    std::uint64_t counter = 0;
};

struct PendingOffer {
    DeviceId hub{};
    std::string hub_name;
    Bytes32 hub_key{};
    std::optional<EphemeralKeyPair> eph;  // gone once its one agreement was made
    Bytes32 eph_public{};
    Bytes32 commit{};
    std::optional<Bytes32> pairing_key;
    std::uint64_t first_attempt = 0;
    std::uint64_t attempt_time = 0;
    bool eph_unused() const { return eph.has_value(); }
};

struct IncomingPairing {
    enum class Stage : std::uint8_t { Offered, RevealRejected };
    DeviceId device{};
    Bytes32 offer_key{};
    Bytes32 commit{};
    std::optional<EphemeralKeyPair> eph;
    Bytes32 eph_public{};
    std::uint64_t start = 0;
    bool code_shown = false;
    Stage stage = Stage::Offered;
    std::optional<Bytes32> pairing_key;
};

struct RekeyState {
    enum class Stage : std::uint8_t { Offered, Accepted };
    Stage stage = Stage::Offered;
    std::uint64_t start = 0;
    DeviceId hub{};
    Bytes32 hub_key{};
    std::optional<EphemeralKeyPair> eph;
    Bytes32 eph_public{};
    std::optional<Bytes32> rekey_key;
};

struct HubRequest {
    DeviceId device{};
    std::uint64_t time = 0;
};

struct SyncSession {
    SessionConfig config;
    RandomSource random = &system_random_bytes;
    Bytes32 public_key{};
    std::uint64_t now = 0;
    bool clock_skewed = false;

    SessionPhase phase = SessionPhase::Offline;
    Membership membership = Membership::Unknown;
    std::optional<StopCause> stop_cause;
    bool started_over_elsewhere = false;
    bool rejoining = false;
    bool start_over_sent = false;
    std::optional<std::string> pending_start_over_token;

    std::uint32_t current_epoch = 0;
    std::map<std::uint32_t, KeyRingEntry> key_ring;
    SendingKey sending;
    LibrarySyncState mirror;

    // Own id, directory, online set, hub and the peers, as the peer filters read them.
    SessionState state;
    FrameReplayGuard seen;

    std::optional<PendingOffer> pending_offer;
    std::optional<std::uint64_t> retry_timer;
    std::optional<std::uint64_t> first_offer_time;
    PairingAttempts recent_attempts;

    std::optional<IncomingPairing> incoming_pairing;
    // When the hub next tells the person that offers are coming too fast; survives resets.
    std::uint64_t next_busy_notice = 0;
    std::optional<RekeyState> rekey;

    std::optional<HubRequest> own_hub_request;
    std::optional<HubRequest> incoming_hub_request;
    std::optional<DeviceId> approved_awaiting_join;
    // Devices this hub approved that have not yet sent a frame under the library key: one whose
    // pair_key was lost with its connection may offer to pair again although the relay lists it
    // as active. Survives resets.
    std::set<DeviceId> approved_unheard;
    std::optional<DeviceId> became_hub;

    std::optional<PhaseSummary> last_phase;
    std::optional<output::KeyEpoch> last_key_epoch;
    std::optional<DeviceId> last_update_from;

    std::vector<SessionOutput> outputs;
    // The number the next outgoing exchange takes.
    std::uint64_t next_exchange_id = 0;

    SyncSession(SessionConfig cfg, RandomSource source);
    const DeviceId& own() const { return config.device_id; }
    std::optional<DeviceId>& hub() { return state.device.hub; }
    const std::optional<DeviceId>& hub() const { return state.device.hub; }
    bool is_hub() const { return hub() && *hub() == own(); }
};

std::unique_ptr<SyncSession> new_sync_session(SessionConfig config,
                                              RandomSource random = &system_random_bytes);

std::vector<SessionOutput> handle_session_input(SyncSession& session, LibraryEnvironment& env,
                                                std::uint64_t now, const SessionInput& input);
std::vector<SessionOutput> handle_session_user_action(SyncSession& session,
                                                      LibraryEnvironment& env, std::uint64_t now,
                                                      const SessionAction& action);
bool session_peers_busy(const SyncSession& session);
std::uint64_t count_sync_devices(const SyncSession& session);

// Forgets everything of one connection (run by Connected and Closed).
void reset_connection_state(SyncSession& session);

// The session and its environment behind one mutex, with the clock steps read.
struct SharedSession {
    std::mutex mutex;
    std::unique_ptr<SyncSession> session;
    std::unique_ptr<LibraryEnvironment> env;
    std::function<std::uint64_t()> clock = &now_unix_millis;
};

struct SessionStepResult {
    std::vector<SessionOutput> outputs;
    bool peers_busy = false;
    std::uint64_t device_count = 1;
};

SessionStepResult run_session_step(SharedSession& shared,
                                   const std::variant<SessionInput, SessionAction>& step);

}  // namespace nt::sync
