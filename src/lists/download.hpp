#pragma once

// Getting a list file's text to the page: from disk with a size cap, or over HTTPS through
// the address guard, following at most five redirects itself, at most 2 MiB, within 15
// seconds, with progress events and cancellation by ticket. The text is not read as a
// list here; "not_a_list" means only that the bytes are not UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "records/list_outcome_records.hpp"
#include "web/http_client.hpp"

namespace nt::lists {

inline constexpr web::FetchSettings k_list_fetch_settings = web::LIST_FETCH;
inline constexpr std::string_view k_list_accept = "application/vnd.noral.list+json, application/json;q=0.9, */*;q=0.5";

// ---- Tickets and cancelling ----

// Tickets are handed out by the desktop shell's next_list_ticket.

// The one-shot cancel notice of one download; a notice given before anyone waits is kept.
class CancelSignal;

// Registers the download as the current one; a cancel that came earlier for this ticket (or
// a larger one) fires the signal at once, unless the ticket is 0.
std::shared_ptr<CancelSignal> register_list_download(boost::asio::any_io_executor executor, std::uint32_t ticket);
void unregister_list_download(const std::shared_ptr<CancelSignal>& signal);
// Raises the cancelled mark to the ticket and cancels the current download when its ticket
// is not larger.
void cancel_list_downloads_up_to(std::uint32_t ticket);

// ---- The download ----

std::expected<web::HttpClient, std::string> build_list_http_client();

// Told (received, total) as the body arrives; the caller throttles.
using BodyProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The whole download: registration, the 15-second deadline, the race with the cancel
// signal. `emit` sends one "list-download-progress" payload.
boost::asio::awaitable<records::ListDownloadOutcome> download_list(std::string url, std::uint32_t ticket,
                                                                   std::function<void(std::string)> emit);

// ---- Files ----

records::ListFileReadOutcome read_list_file_blocking(std::string_view path);

}  // namespace nt::lists
