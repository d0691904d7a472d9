#include "shell/feedback.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/system_facts.hpp"

namespace nt::shell {
namespace {

bool blank(const std::optional<std::string>& text) {
    return !text || trim_white_space(*text).empty();
}

// The text's scalars with their byte spans, lower-cased for comparing.
struct Folded {
    std::vector<char32_t> lower;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

Folded fold(std::string_view text) {
    Folded out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        out.lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.scalar))));
        out.spans.emplace_back(pos, d.length);
        pos += d.length;
    }
    return out;
}

bool holds_web_address(std::string_view piece) {
    const std::string lower = ascii_lowercase(piece);
    return lower.find("http://") != std::string::npos ||
           lower.find("https://") != std::string::npos || lower.find("www.") != std::string::npos;
}

constexpr std::array<std::pair<long, std::string_view>, 61> k_reason_phrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

}  // namespace

std::expected<FeedbackRecord, CommandError> validate_feedback_request(
    const Feedback& feedback, std::string_view version, std::string_view system_line) {
    FeedbackRecord record;
    record.kind = feedback.kind;
    record.message = std::string(trim_white_space(feedback.message));
    if (record.message.empty())
        return std::unexpected(
            invalid_request_error_with_reason(ErrorReason::empty_message, "The message is empty"));
    if (count_chars(record.message) > k_feedback_message_max_chars)
        return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::message_too_long, "The message is longer than 5000 characters"));
    if (!blank(feedback.email)) {
        std::string email(trim_white_space(*feedback.email));
        if (!looks_like_email_address(email))
            return std::unexpected(invalid_request_error_with_reason(
                ErrorReason::invalid_email, "The email address does not look right"));
        record.email = std::move(email);
    }
    if (!blank(feedback.report)) {
        if (count_chars(*feedback.report) > k_feedback_report_max_chars)
            return std::unexpected(invalid_request_error("The report is too long"));
        record.report = *feedback.report;
    }
    record.app_version = take_first_chars(version, 40);
    record.os = take_first_chars(system_line, 100);
    record.language = take_first_chars(feedback.language, 10);
    return record;
}

bool looks_like_email_address(std::string_view text) {
    if (count_chars(text) > k_email_max_chars)
        return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        if (is_white_space(d.scalar))
            return false;
        pos += d.length;
    }
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    const std::string_view domain = text.substr(at + 1);
    if (domain.find('@') != std::string_view::npos)
        return false;
    const std::size_t dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return count_chars(domain.substr(dot + 1)) >= 2;
}

std::string hide_profile_folder(std::string_view text, std::optional<std::string_view> profile) {
    if (!profile || profile->size() <= 3)
        return std::string(text);
    const Folded folder = fold(*profile);
    const Folded line = fold(text);
    std::string out;
    std::size_t i = 0;
    while (i < line.lower.size()) {
        if (i + folder.lower.size() <= line.lower.size() &&
            std::equal(folder.lower.begin(), folder.lower.end(), line.lower.begin() + i)) {
            out += '~';
            i += folder.lower.size();
            continue;
        }
        out.append(text.substr(line.spans[i].first, line.spans[i].second));
        ++i;
    }
    return out;
}

std::string redact_report_line(std::string_view text, std::optional<std::string_view> profile) {
    const std::string hidden = hide_profile_folder(text, profile);
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = hidden.find(' ', start);
        const std::string_view piece = std::string_view(hidden).substr(
            start, space == std::string::npos ? std::string::npos : space - start);
        out += holds_web_address(piece) ? std::string_view("<link>") : piece;
        if (space == std::string::npos)
            break;
        out += ' ';
        start = space + 1;
    }
    return out;
}

std::string build_feedback_report(std::string_view version,
                                  std::span<const std::string> extra_lines,
                                  const CaptureReport& capture, std::string_view language,
                                  std::optional<std::string_view> profile) {
    std::vector<std::string> lines;
    lines.push_back("Noral Tac " + std::string(version));
    for (const auto& extra : extra_lines)
        lines.push_back(redact_report_line(extra, profile));
    lines.push_back("Language: " + std::string(language));
    std::string state = "Capture: " + capture.state;
    if (capture.route)
        state += " (" + *capture.route + ")";
    lines.push_back(std::move(state));
    if (capture.detail)
        lines.push_back("Detail: " + redact_report_line(*capture.detail, profile));
    lines.push_back("Protocol: " + std::to_string(capture.protocol));
    for (const auto& contact : capture.browsers) {
        lines.push_back(contact.browser + ": extension " + contact.extension_version.value_or("?") +
                        ", protocol " +
                        (contact.protocol ? std::to_string(*contact.protocol) : std::string("?")) +
                        ", last seen " + contact.last_seen);
    }
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            report += '\n';
        report += lines[i];
    }
    return report;
}

bool error_chain_mentions_tunnel_error(const http::Error& error) {
    // libcurl says "CONNECT tunnel failed, response 403" where other clients say
    // "tunnel error"; both mean the proxy refused to open the tunnel.
    const std::string lower = ascii_lowercase(error.message);
    return lower.find("tunnel error") != std::string::npos ||
           lower.find("tunnel failed") != std::string::npos;
}

CommandError classify_feedback_send_failure(const http::Error& error, bool proxy_fixed,
                                            bool (*proxy_auto_config)()) {
    if (error_chain_mentions_tunnel_error(error))
        return network_error_from_http_error(ErrorReason::proxy_failed, error.message);
    if (error.kind == http::ErrorKind::connection) {
        const bool script = !proxy_fixed && proxy_auto_config != nullptr && proxy_auto_config();
        return network_error_from_http_error(
            script ? ErrorReason::no_connection_or_proxy : ErrorReason::no_connection,
            error.message);
    }
    return network_error_from_http_error(ErrorReason::service_failed, error.message);
}

std::string http_status_text(long status) {
    const auto found =
        std::ranges::find(k_reason_phrases, status, &std::pair<long, std::string_view>::first);
    return std::to_string(status) + " " +
           std::string(found != k_reason_phrases.end() ? found->second : "<unknown status code>");
}

std::expected<void, CommandError> feedback_answer_outcome(long status, std::string_view body) {
    if (status >= 200 && status <= 299)
        return {};
    if (status == 400) {
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        if (answer.is_object()) {
            const auto field = answer.find("field");
            if (field != answer.end() && field->is_string()) {
                if (*field == "email")
                    return std::unexpected(invalid_request_error_with_reason(
                        ErrorReason::invalid_email, "The service refused the email address"));
                if (*field == "message")
                    return std::unexpected(invalid_request_error_with_reason(
                        ErrorReason::message_too_long, "The service refused the message"));
            }
        }
    }
    if (status == 407)
        return std::unexpected(command_error_with_reason(
            ErrorCode::network, ErrorReason::proxy_failed, "The proxy asks for a sign-in"));
    if (status == 429)
        return std::unexpected(command_error_with_reason(ErrorCode::network,
                                                         ErrorReason::too_many_messages,
                                                         "Too many messages in the last hour"));
    return std::unexpected(
        command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                  "The feedback service answered " + http_status_text(status)));
}

std::expected<void, CommandError> post_feedback(const FeedbackService& service,
                                                const FeedbackRecord& record) {
    if (service.address.empty())
        return std::unexpected(command_error_with_reason(
            ErrorCode::network, ErrorReason::service_failed, "This build has no feedback service"));
    http::Request request;
    request.url = service.address;
    request.ca_file = service.ca_file;
    request.timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(15);
    request.headers.push_back("User-Agent: NoralTac/" + record.app_version);
    request.system_proxy = true;
    // The record goes to the one address; an answer that sends it elsewhere is a failure.
    request.max_redirects = 0;
    request.max_body_bytes = 1024 * 1024;
    const auto answer =
        http::post(request, records::feedback_submission_body(record), "application/json");
    if (!answer)
        return std::unexpected(
            classify_feedback_send_failure(answer.error(), false, service.proxy_auto_config));
    return feedback_answer_outcome(answer->status, answer->body);
}

FeedbackService build_feedback_service() {
    FeedbackService service;
    const std::string_view host = NT_ACCOUNT_SERVICE_HOST;
    if (!host.empty())
        service.address = std::string(host) + "/functions/v1/feedback";
    service.proxy_auto_config = &platform::desktop_uses_proxy_auto_config;
    return service;
}

std::string_view feedback_app_version() {
    return NT_APP_VERSION;
}

std::string build_this_feedback_report(std::string_view version, std::string_view language,
                                       const CaptureReport& capture) {
    const std::string system_line = platform::describe_this_system();
    // A home folder that is not valid text cannot be found in the report's text.
    const auto home = platform::home_folder();
    const std::optional<std::string> profile =
        home && utf8::is_valid(home->native()) ? std::optional(home->native()) : std::nullopt;
    return build_feedback_report(version, {&system_line, 1}, capture, language, profile);
}

CaptureReport capture_report_of(const store::CaptureStatus& status) {
    CaptureReport report;
    report.state = std::string(store::capture_state_name(status.state));
    if (status.problem)
        report.route = std::string(store::capture_problem_name(*status.problem));
    report.detail = status.detail;
    report.protocol = status.protocol;
    for (const auto& row : status.browsers) {
        static constexpr std::string_view k_shown[] = {"Chrome", "Edge", "Firefox", "Safari"};
        report.browsers.push_back({std::string(k_shown[static_cast<std::size_t>(row.browser)]),
                                   row.extension_version, row.extension_protocol, row.last_seen});
    }
    return report;
}

}  // namespace nt::shell
