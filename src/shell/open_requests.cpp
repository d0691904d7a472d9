#include "shell/open_requests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/url/form_urlencoded.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"
#include "shell/state_registry.hpp"

namespace nt::shell {

namespace {

constexpr std::string_view k_deep_link_scheme = "noraltac";
constexpr std::string_view k_deep_link_host = "import";
constexpr std::string_view k_list_extension = "ntac";

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool has_list_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    return ext.size() == 1 + k_list_extension.size() && ext[0] == '.' &&
           equals_ignoring_ascii_case(std::string_view(ext).substr(1), k_list_extension);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const char l = ascii_lower(c);
    if (l >= 'a' && l <= 'f')
        return l - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
            hex_value(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::optional<OpenRequest> parse_deep_link(std::string_view text) {
    const auto link = url::parse_url(text);
    if (!link || link->scheme() != k_deep_link_scheme)
        return std::nullopt;
    if (!link->has_host() || !equals_ignoring_ascii_case(link->host(), k_deep_link_host))
        return std::nullopt;
    if (!link->username().empty() || !link->password().empty() || link->port())
        return std::nullopt;
    if (link->has_opaque_path() || (!link->path().empty() && link->path() != "/"))
        return std::nullopt;
    if (link->fragment())
        return std::nullopt;
    std::optional<std::string> value;
    for (auto& [key, v] : url::form_urlencoded_parse(link->query().value_or(""))) {
        if (key != "url")
            continue;
        if (value)
            return std::nullopt;
        value = std::move(v);
    }
    if (!value)
        return std::nullopt;
    const auto target = url::parse_url(trim_white_space(*value));
    if (!target || target->scheme() != "https" || !target->has_host() || target->host().empty())
        return std::nullopt;
    if (!target->username().empty() || !target->password().empty())
        return std::nullopt;
    return LinkRequest{target->href()};
}

std::optional<OpenRequest> parse_file_url(std::string_view text) {
    const auto file = url::parse_url(text);
    if (!file || file->scheme() != "file")
        return std::nullopt;
    const std::string lowered = ascii_lowercase(file->path());
    // An encoded separator or NUL would change which file the decoded path names.
    for (std::string_view bad : {"%2f", "%5c", "%00"})
        if (lowered.find(bad) != std::string::npos)
            return std::nullopt;
    // Only local files: the parser has already turned "localhost" into the empty host.
    if (file->host_kind() != url::HostKind::none && file->host_kind() != url::HostKind::empty)
        return std::nullopt;
    if (file->has_opaque_path() || file->path().empty() || file->path()[0] != '/')
        return std::nullopt;
    auto path = canonical_list_file_path(percent_decode(file->path()));
    if (!path)
        return std::nullopt;
    return ListFileRequest{std::move(*path)};
}

std::optional<OpenRequest> parse_path(std::string_view text,
                                      const std::filesystem::path& working_folder) {
    std::filesystem::path path(text);
    if (path.is_relative()) {
        if (working_folder.empty() || working_folder.is_relative())
            return std::nullopt;
        path = working_folder / path;
    }
    auto canonical = canonical_list_file_path(path);
    if (!canonical)
        return std::nullopt;
    return ListFileRequest{std::move(*canonical)};
}

[[noreturn]] void pending_opens_not_managed() {
    std::fputs("state() called before manage() for PendingOpens\n", stderr);
    std::abort();
}

}  // namespace

void write_json(json::JsonWriter& w, const OpenRequest& request) {
    w.begin_object();
    if (const auto* file = std::get_if<ListFileRequest>(&request)) {
        w.key("kind").string("ntac-path");
        w.key("path").string(file->path);
    } else {
        w.key("kind").string("ntac-url");
        w.key("url").string(std::get<LinkRequest>(request).url);
    }
    w.end_object();
}

std::string open_request_to_json(const OpenRequest& request) {
    json::JsonWriter w;
    write_json(w, request);
    return w.take();
}

std::optional<std::string> canonical_list_file_path(const std::filesystem::path& path) {
    if (!has_list_extension(path))
        return std::nullopt;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    // A link named like a list file may point at a file of any other kind.
    if (ec || !has_list_extension(canonical))
        return std::nullopt;
    struct stat st;
    if (::lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (!utf8::is_valid(canonical.native()))
        return std::nullopt;
    return canonical.native();
}

std::optional<OpenRequest> parse_open_request(std::string_view argument,
                                              const std::filesystem::path& working_folder) {
    const std::string_view text = trim_white_space(argument);
    if (text.empty() || text.size() > k_max_open_argument_bytes || text.front() == '-')
        return std::nullopt;
    if (starts_with_ignoring_ascii_case(text, std::string(k_deep_link_scheme) + ":"))
        return parse_deep_link(text);
    if (text.size() > 4 && starts_with_ignoring_ascii_case(text, "file:"))
        return parse_file_url(text);
    if (text.find("://") != std::string_view::npos)
        return std::nullopt;
    return parse_path(text, working_folder);
}

bool PendingOpens::store(OpenRequest request) {
    const std::lock_guard lock(mutex_);
    if (slot_)
        return false;
    slot_ = std::move(request);
    return true;
}

std::optional<OpenRequest> PendingOpens::take() {
    const std::lock_guard lock(mutex_);
    std::optional<OpenRequest> out = std::move(slot_);
    slot_.reset();
    return out;
}

bool emit_open_request(StateRegistry& states, OpenRequest request, const EmitEvent& emit) {
    const auto pending = states.get<PendingOpens>();
    if (!pending)
        return false;
    // Read before storing: a request the page is busy with holds the window back.
    const bool list_open = pending->list_open();
    const bool stored = pending->store(std::move(request));
    if (emit)
        emit(k_open_request_event, "null");
    return stored && !list_open;
}

bool take_startup_open_request(StateRegistry& states, std::span<const std::string> arguments,
                               const std::filesystem::path& working_folder) {
    const auto pending = states.get<PendingOpens>();
    if (!pending)
        pending_opens_not_managed();
    for (const auto& argument : arguments)
        if (auto request = parse_open_request(argument, working_folder))
            return pending->store(std::move(*request));
    return false;
}

std::filesystem::path current_working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : cwd;
}

void handle_second_instance_launch(StateRegistry& states, std::span<const std::string> arguments,
                                   const std::filesystem::path& working_folder,
                                   const LaunchHooks& hooks) {
    bool held_back = false;
    for (const auto& argument : arguments) {
        if (auto request = parse_open_request(argument, working_folder)) {
            held_back = !emit_open_request(states, std::move(*request), hooks.emit);
            break;
        }
    }
    for (const auto& argument : arguments)
        if (argument == "--autostart")
            return;
    if (held_back)
        return;
    // A desktop's activation word ("--activation-token=...") starts with '-' and so is
    // never taken for a request; this desktop hands over no token, so nothing uses it.
    if (hooks.show_main_window)
        hooks.show_main_window();
}

std::expected<std::optional<OpenRequest>, CommandError> take_pending_opens(
    const AppHandle&, std::shared_ptr<PendingOpens> pending) {
    return pending->take();
}

std::expected<void, CommandError> set_list_open(const AppHandle&,
                                                std::shared_ptr<PendingOpens> pending, bool open) {
    pending->set_list_open(open);
    return {};
}

}  // namespace nt::shell
