#pragma once

// Sending a message to the makers: the checks and limits of a feedback request, the record
// that is posted, the e-mail plausibility rule, the diagnostics report the person sees
// before sending, and how a failed send is told apart.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "records/account_records.hpp"
#include "records/bucket_settings.hpp"
#include "store/capture_summary.hpp"

namespace nt::shell {

using records::Feedback;
using records::FeedbackKind;
// What is posted; `source` is always "app".
using FeedbackRecord = records::FeedbackSubmission;

inline constexpr std::size_t k_feedback_message_max_chars = 5000;
inline constexpr std::size_t k_feedback_report_max_chars = 10000;
inline constexpr std::size_t k_email_max_chars = 254;

std::expected<FeedbackRecord, CommandError> validate_feedback_request(const Feedback& feedback,
                                                                      std::string_view version,
                                                                      std::string_view system_line);

bool looks_like_email_address(std::string_view text);

// The text with every occurrence of the home folder (compared after Unicode lower-casing)
// replaced by "~"; unchanged when the folder is unknown or at most 3 bytes long.
std::string hide_profile_folder(std::string_view text, std::optional<std::string_view> profile);
// hide_profile_folder, then every space-separated piece that holds a web address becomes
// "<link>". Applied to the system line and the capture detail of a report.
std::string redact_report_line(std::string_view text, std::optional<std::string_view> profile);

// The browser capture as the report shows it.
struct CaptureReportContact {
    std::string browser;  // "Chrome", "Edge", "Firefox" or "Safari"
    std::optional<std::string> extension_version;
    std::optional<std::uint32_t> protocol;
    std::string last_seen;
};
struct CaptureReport {
    std::string state;                 // "connected", "lost", "incompatible", "failing", "none"
    std::optional<std::string> route;  // "channel", "registration", "host_missing"
    std::optional<std::string> detail;
    std::uint32_t protocol = 0;
    std::vector<CaptureReportContact> browsers;
};

// The report's lines joined by "\n": the version, the extra lines, language, capture,
// detail, protocol and one line per browser contact.
std::string build_feedback_report(std::string_view version,
                                  std::span<const std::string> extra_lines,
                                  const CaptureReport& capture, std::string_view language,
                                  std::optional<std::string_view> profile);

// Whether the client's failure says the proxy refused the tunnel.
bool error_chain_mentions_tunnel_error(const http::Error& error);

// How the request that got no answer failed. proxy_fixed: the sender chose the proxy itself
// rather than leave it to the system's settings. proxy_auto_config: whether the system finds
// its proxy through an auto-configuration script (asked only when it matters).
CommandError classify_feedback_send_failure(const http::Error& error, bool proxy_fixed,
                                            bool (*proxy_auto_config)());

// The outcome of an answer with this status and body: nothing for 2xx, else the error.
std::expected<void, CommandError> feedback_answer_outcome(long status, std::string_view body);

// "<code> <reason phrase>", "<code> <unknown status code>" for codes without one.
std::string http_status_text(long status);

struct FeedbackService {
    // The feedback function's https address; empty when the build has none.
    std::string address;
    // Trusted certificates instead of the system's (tests).
    std::optional<std::string> ca_file;
    // Whether the system finds its proxy through an auto-configuration script.
    bool (*proxy_auto_config)() = nullptr;
};

// Posts the record and maps the outcome. Blocks: run it on the blocking pool.
std::expected<void, CommandError> post_feedback(const FeedbackService& service,
                                                const FeedbackRecord& record);

// The feedback function of this build: the account service's host and the fixed path, and
// the desktop's proxy settings.
FeedbackService build_feedback_service();

// A managed state that names another feedback function for the whole run (the test host's
// stand-in); without it the build's own is used.
struct FeedbackServiceChoice {
    std::string address;
    std::optional<std::string> ca_file;
};

// The version text of this build.
std::string_view feedback_app_version();

// The report of this computer now: the system line, the capture status as summarised from
// what the capture channel knows, the language given. Reads files: blocking pool only.
std::string build_this_feedback_report(std::string_view version, std::string_view language,
                                       const CaptureReport& capture);

// The capture status as the report lists it.
CaptureReport capture_report_of(const store::CaptureStatus& status);

}  // namespace nt::shell
