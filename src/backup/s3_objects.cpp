/*
 * Lists, downloads, deletes and uploads the objects of one bucket over S3 requests, with each call
 * written as a coroutine. A call first gets a pass from check_bucket_endpoint, or is handed one by
 * its caller, and needs it for every request it sends. File reads and writes mostly go through
 * file_work, so a slow disk need not hold up the coroutine's own thread. Uploads of more than one
 * part keep a state file beside the work: it holds the upload id and the parts done, and is what
 * lets a later call resume or abort. Inner helpers return errors with the service's code intact,
 * because their callers choose the next step by it, while the outer calls pass on kind_only().
 */
#include "backup/s3_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "backup/s3_upload_state.hpp"
#include "backup/s3_xml.hpp"
#include "core/runtime_asio.hpp"

namespace nt::backup {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// For requests that carry no file content: listings, deletes, and starting or aborting an upload.
constexpr std::chrono::seconds k_short_request{60};
// For sending a body and for completing an upload, 30 minutes each.
constexpr std::chrono::seconds k_long_request{1800};
// One day, since a single request brings the whole object; stall_limit is set beside it on the
// download request.
constexpr std::chrono::seconds k_download_request{86400};

std::string errno_text(int code) { return std::system_category().message(code); }

// The result of an open, carried back from the thread that ran it. The error means something only
// when fd is negative.
struct Opened {
    int fd = -1;
    int error = 0;
};

Opened open_file(const fs::path& path, int flags) {
    Opened o;
    o.fd = ::open(path.c_str(), flags, 0644);
    // errno belongs to the thread that made the call, so it is copied here, before the result
    // crosses from a pool thread to the coroutine.
    if (o.fd < 0)
        o.error = errno;
    return o;
}

// File work goes to the blocking pool when the client has one.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> file_work(const BucketHandle& handle, F fn) {
    // With no pool, the work runs at once on the calling thread, so a caller may not count on a
    // switch of threads.
    if (handle.client->pool == nullptr)
        co_return fn();
    auto result = co_await run_blocking(*handle.client->pool, std::move(fn));
    // Failures of the file work itself come back inside its result type. An error here means the
    // pool could not run it, and is thrown through the awaiting coroutine.
    if (!result)
        throw std::runtime_error(result.error().message);
    co_return std::move(*result);
}

// The key is the full one, prefix included. The headers given here go into signed_bucket_request;
// uploads also add their content-md5 line to the finished request.
BucketRequest request_of(const BucketHandle& handle, std::string method, std::string key,
                         std::vector<QueryParam> params, std::chrono::seconds timeout,
                         std::vector<QueryParam> headers = {}) {
    return signed_bucket_request(handle, std::move(method), std::move(key), std::move(params),
                                 std::move(headers), timeout);
}

}  // namespace

// An absent file is no error, and any other failure is dropped, so this may be called on clean-up
// paths without checking first.
void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// With these codes the saved upload can't be finished as recorded, so its state goes and the next
// call starts anew. After any other error the state stays, and the upload can be resumed.
void forget_upload_on_code(const S3Error& error, const fs::path& state_path) {
    if (error.code == "InvalidPart" || error.code == "InvalidPartOrder" ||
        error.code == "NoSuchUpload")
        remove_file_quietly(state_path);
}

// ---- List ----

asio::awaitable<S3Result<std::vector<BucketObject>>> list_bucket_objects(const BucketHandle& handle,
                                                                         std::string sub) {
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(pass.error().kind_only());
    const std::string full_prefix = handle.prefix + sub;
    std::vector<BucketObject> out;
    std::optional<std::string> token;
    std::size_t counted = 0;
    // Slow pages end a listing too: the whole of it has a time limit, besides each page's.
    const auto deadline = std::chrono::steady_clock::now() + handle.client->listing_limit;
    for (std::size_t page_number = 0;; ++page_number) {
        if (page_number >= k_most_list_pages)
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        std::vector<QueryParam> params;
        params.push_back({"list-type", "2"});
        params.push_back({"encoding-type", "url"});
        params.push_back({"prefix", full_prefix});
        // The first page is asked for without a token; each later one sends the token of the page
        // before.
        if (token)
            params.push_back({"continuation-token", *token});
        BucketRequest r = request_of(handle, "GET", "", params, k_short_request);
        // A page may use only what is left of the listing's time. With a limit of 300 seconds and
        // 290 spent, the next page gets 10.
        r.time_limit = left;
        r.stall_limit = handle.client->stall_limit;
        auto answer = co_await send_bucket_request(handle, *pass, std::move(r));
        // A page cut short by the listing's own limit ends it as a listing that goes on too
        // long, not as a bucket out of reach.
        const auto over = [&] { return std::chrono::steady_clock::now() >= deadline; };
        if (!answer)
            co_return std::unexpected(over() ? s3_error(S3ErrorKind::BadAnswer) : answer.error().kind_only());
        auto body = co_await read_answer_body(*answer, k_max_xml_body);
        if (!body)
            co_return std::unexpected(over() ? s3_error(S3ErrorKind::BadAnswer) : body.error().kind_only());
        auto page = read_list_objects_page(*body);
        if (!page)
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        // An empty page counts as one entry, so endless pages end too.
        counted += std::max<std::size_t>(page->objects.size(), 1);
        if (counted > k_most_listed_objects)
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        for (auto& o : page->objects) {
            // Cutting off the prefix is right only for keys that have it; substr would throw on a
            // key shorter than the prefix.
            if (!o.key.starts_with(handle.prefix))
                continue;
            BucketObject b;
            // The name is relative to the handle's prefix, not to sub. With prefix "db/" and sub
            // "day/", the key "db/day/1" gives "day/1", which can be handed back to download or
            // delete, since they add the same prefix.
            b.name = o.key.substr(handle.prefix.size());
            b.etag = std::move(o.etag);
            b.size = o.size;
            b.modified = o.modified;
            out.push_back(std::move(b));
        }
        // The listing ends when there is no next token, or when the token just sent comes back,
        // which would ask for the same page again.
        if (!page->next_token || page->next_token == token)
            break;
        token = std::move(page->next_token);
    }
    co_return out;
}

// ---- Download ----

fs::path partial_download_path(const fs::path& target) {
    // "/a/b.tar" gives "/a/b.tar.part". Staying in the target's directory keeps the final rename
    // within one directory, as a rename can't cross file systems.
    fs::path name = target.filename();
    return target.parent_path() / (name.string() + ".part");
}

// The body is written to the partial file and takes the target's name only once it is complete and
// flushed, so a failed download leaves an existing target as it was.
asio::awaitable<S3Result<void>> download_bucket_object_to_file(const BucketHandle& handle,
                                                               std::string name, fs::path target,
                                                               std::optional<std::uint64_t> most) {
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(pass.error().kind_only());
    BucketRequest r =
        request_of(handle, "GET", handle.prefix + name, {}, k_download_request);
    r.stall_limit = handle.client->stall_limit;
    auto answer = co_await send_bucket_request(handle, *pass, std::move(r));
    if (!answer)
        co_return std::unexpected(answer.error().kind_only());
    const auto declared = answer->content_length();
    // A body longer than the object can be is not written on: the declared length, else
    // the caller's bound, ends it.
    if (declared && most && *declared > *most)
        co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
    // Also remembered through `declared` is which of the two set the bound, as that decides the
    // error kind when it is passed.
    const std::optional<std::uint64_t> bound = declared ? declared : most;
    const fs::path part = partial_download_path(target);
    auto open_part = [part] {
        // O_TRUNC drops what an earlier attempt left, so a download starts from the first byte
        // each time. O_NOFOLLOW makes the open fail when the partial name is a symbolic link,
        // rather than emptying the file it points to.
        return open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    };
    const Opened opened = co_await file_work(handle, std::move(open_part));
    if (opened.fd < 0)
        co_return std::unexpected(local_file_error(errno_text(opened.error)));
    const int fd = opened.fd;
    // Closes the descriptor on exits that don't go through `fail`, such as an exception from
    // file_work. Clearing `open` tells it that someone else has closed the descriptor or will.
    struct Closer {
        int fd;
        bool open = true;
        ~Closer() {
            if (open)
                ::close(fd);
        }
    } closer{fd};
    // Ends the download after the partial file was opened: closes it if it is still open here,
    // removes it, and gives back the error to co_return.
    auto fail = [&](S3Error e) -> S3Result<void> {
        if (closer.open) {
            ::close(fd);
            closer.open = false;
        }
        remove_file_quietly(part);
        return std::unexpected(std::move(e));
    };
    std::uint64_t count = 0;
    std::string pending;
    // Pieces are gathered to at least 1 MiB before a write, so that small pieces don't each cost a
    // trip to the pool.
    constexpr std::size_t k_batch = 1 << 20;
    // Hands the gathered bytes to the pool and gives 0 or an errno value. The write owns its
    // bytes, and `pending` is cleared because a moved-from string has no promised content.
    auto flush_pending = [&]() -> asio::awaitable<int> {
        std::string bytes = std::move(pending);
        pending.clear();
        auto write_all = [fd, bytes = std::move(bytes)]() -> int {
            std::size_t done = 0;
            // write may take fewer bytes than asked. If 60 of 100 are taken, the next round writes
            // 40 from position 60; a call interrupted by a signal is repeated unchanged.
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return errno;
                }
                done += static_cast<std::size_t>(n);
            }
            return 0;
        };
        co_return co_await file_work(handle, std::move(write_all));
    };
    for (;;) {
        auto piece = co_await answer->exchange->next_piece();
        if (piece.end) {
            if (piece.error)
                co_return fail(s3_error(S3ErrorKind::Offline));
            break;
        }
        count += piece.bytes.size();
        // Tested before the piece joins `pending`, so bytes past the bound are never written. With
        // a bound of 1000 and 900 received, a piece of 200 makes 1100 and ends the download.
        if (bound && count > *bound) {
            answer->exchange.reset();
            // A body longer than its own declared length counts as a broken transfer; one past the
            // caller's bound, with no length declared, as a bad answer.
            co_return fail(s3_error(declared ? S3ErrorKind::Offline : S3ErrorKind::BadAnswer));
        }
        pending += piece.bytes;
        if (pending.size() >= k_batch) {
            if (const int e = co_await flush_pending(); e != 0)
                co_return fail(local_file_error(errno_text(e)));
        }
    }
    answer->exchange.reset();
    // A body can end without an error and still be short: 900 bytes of a declared 1000 fail here,
    // before the rest is flushed or anything is renamed.
    if (declared && *declared != count)
        co_return fail(s3_error(S3ErrorKind::Offline));
    if (!pending.empty()) {
        if (const int e = co_await flush_pending(); e != 0)
            co_return fail(local_file_error(errno_text(e)));
    }
    // From here `finish` owns the descriptor and closes it on each of its paths. A second close
    // could hit an unrelated file that has since been given the same number.
    closer.open = false;
    auto finish = [fd, part, target]() -> int {
        // The data is flushed before the rename, so that the target's name is not given to content
        // that hasn't reached the disk.
        if (::fsync(fd) != 0) {
            // Kept before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return e;
        }
        if (::close(fd) != 0)
            return errno;
        if (::rename(part.c_str(), target.c_str()) != 0)
            return errno;
        return 0;
    };
    const int finished = co_await file_work(handle, std::move(finish));
    // `fail` skips the close here, as `open` is already false, and only removes the partial file.
    if (finished != 0)
        co_return fail(local_file_error(errno_text(finished)));
    co_return S3Result<void>{};
}

// ---- Delete, put, abort ----

asio::awaitable<S3Result<void>> delete_bucket_object(const BucketHandle& handle, std::string name) {
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(pass.error().kind_only());
    BucketRequest r =
        request_of(handle, "DELETE", handle.prefix + name, {}, k_short_request);
    auto answer = co_await send_bucket_request(handle, *pass, std::move(r));
    if (!answer) {
        // An object that is already gone counts as deleted, so a delete can be repeated.
        if (answer.error().code == "NoSuchKey")
            co_return S3Result<void>{};
        co_return std::unexpected(answer.error().kind_only());
    }
    co_return S3Result<void>{};
}

// Takes the full key, unlike the calls that take a name and add the handle's prefix themselves.
asio::awaitable<S3Result<void>> put_bucket_object(const BucketHandle& handle,
                                                  const EndpointPass& pass, std::string key,
                                                  std::string bytes) {
    // The digest must be taken before the bytes are moved into the request body.
    const std::string md5 = content_md5_base64(bytes);
    const std::vector<QueryParam> headers{content_md5_header(md5)};
    BucketRequest r = request_of(handle, "PUT", key, {}, k_long_request, headers);
    r.headers.push_back("content-md5: " + md5);
    r.body = std::move(bytes);
    auto answer = co_await send_bucket_request(handle, pass, std::move(r));
    if (!answer)
        co_return std::unexpected(answer.error().kind_only());
    co_return S3Result<void>{};
}

// The error is returned whole, since abort_saved_upload tells an upload that no longer exists from
// a failed abort by its code.
asio::awaitable<S3Result<void>> abort_bucket_upload(const BucketHandle& handle,
                                                    const EndpointPass& pass, std::string key,
                                                    std::string upload_id) {
    const std::vector<QueryParam> params{{"uploadId", std::move(upload_id)}};
    BucketRequest r = request_of(handle, "DELETE", key, params, k_short_request);
    auto answer = co_await send_bucket_request(handle, pass, std::move(r));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return S3Result<void>{};
}

asio::awaitable<S3Result<void>> abort_saved_upload(const BucketHandle& handle, fs::path state_path) {
    const auto saved = read_saved_upload_state(state_path);
    // State that can't be read, or that belongs to another endpoint or bucket, names no upload
    // this handle could abort, so only the file is removed.
    if (!saved || saved->endpoint != handle.endpoint_text || saved->bucket != handle.bucket) {
        remove_file_quietly(state_path);
        co_return S3Result<void>{};
    }
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(pass.error().kind_only());
    auto aborted = co_await abort_bucket_upload(handle, *pass, saved->key, saved->upload_id);
    // An upload the service no longer knows is as good as aborted. On other errors the state file
    // stays, because it holds the id a later attempt needs.
    if (!aborted && aborted.error().code != "NoSuchUpload")
        co_return std::unexpected(aborted.error().kind_only());
    remove_file_quietly(state_path);
    co_return S3Result<void>{};
}

// ---- Uploads ----

namespace {

// Size and time go into the upload state, where a change in either stops a saved upload from being
// resumed. Both are 0 when error is set.
struct FileFacts {
    int error = 0;
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
};

FileFacts file_facts(const fs::path& file) {
    struct stat st {};
    FileFacts f;
    if (::stat(file.c_str(), &st) != 0) {
        f.error = errno;
        return f;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Times before 1970 stay 0, as a negative value would wrap in the unsigned type. 5 seconds and
    // 7 nanoseconds give 5000000007.
    if (st.st_mtim.tv_sec >= 0)
        f.modified_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return f;
}

// The buffer has its full length even after a failed read, so error must be looked at before
// bytes.
struct ReadBytes {
    int error = 0;
    std::string bytes;
};

// Exactly `length` bytes from `offset`; a file that has become shorter is an error.
ReadBytes read_exactly(int fd, std::uint64_t offset, std::size_t length) {
    ReadBytes r;
    r.bytes.resize(length);
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the descriptor's position alone, so parts can be
        // read in any order, and skipped parts need no seek.
        const ssize_t n = ::pread(fd, r.bytes.data() + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.error = errno;
            return r;
        }
        if (n == 0) {
            // Reaching the end of the file sets no errno, so a code is chosen here; 0 would pass
            // the zero-filled rest of the buffer off as file content.
            r.error = ENODATA;
            return r;
        }
        done += static_cast<std::size_t>(n);
    }
    return r;
}

// The digest is filled in only when the read succeeded.
struct ReadPart {
    ReadBytes part;
    std::string md5;
};

ReadBytes read_whole(const fs::path& file, std::uint64_t size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno, {}};
    ReadBytes r = read_exactly(fd, 0, static_cast<std::size_t>(size));
    ::close(fd);
    // The file may have grown since it was examined: what is there now goes.
    return r;
}

// Leaves the parts in rising order with one entry per number. The sort is stable, so the first of
// two equal numbers stays: 2a, 1b, 2c becomes 1b, 2a.
void sort_parts(std::vector<DonePart>& parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const DonePart& a, const DonePart& b) { return a.number < b.number; });
    parts.erase(std::unique(parts.begin(), parts.end(),
                            [](const DonePart& a, const DonePart& b) { return a.number == b.number; }),
                parts.end());
}

bool usable_etag(const std::optional<std::string>& etag) { return etag.has_value(); }

}  // namespace

// Files of up to one part, empty ones included, go in a single put without a state file; larger
// ones go in parts and can be resumed.
asio::awaitable<S3Result<void>> upload_file_to_bucket(const BucketHandle& handle, std::string name,
                                                      fs::path file, fs::path state_path) {
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return std::unexpected(pass.error().kind_only());
    auto examine = [file] { return file_facts(file); };
    const FileFacts facts = co_await file_work(handle, std::move(examine));
    if (facts.error != 0)
        co_return std::unexpected(local_file_error(errno_text(facts.error)));
    if (facts.size <= handle.part_size) {
        // State can remain from a time when the file was larger. That upload is aborted first, but
        // a failure to do so doesn't hold up the put.
        if (read_saved_upload_state(state_path))
            static_cast<void>(co_await abort_saved_upload(handle, state_path));
        auto read_all = [file, size = facts.size] { return read_whole(file, size); };
        ReadBytes whole = co_await file_work(handle, std::move(read_all));
        if (whole.error != 0)
            co_return std::unexpected(local_file_error(errno_text(whole.error)));
        auto put = co_await put_bucket_object(handle, *pass, handle.prefix + name,
                                              std::move(whole.bytes));
        if (!put)
            co_return std::unexpected(put.error().kind_only());
        co_return S3Result<void>{};
    }
    auto done = co_await upload_file_in_parts(handle, *pass, handle.prefix + name, file, state_path,
                                              facts.size, facts.modified_ns);
    if (!done)
        co_return std::unexpected(done.error().kind_only());
    co_return S3Result<void>{};
}

namespace {

// The parts the service holds, following the markers while each is new and below the last
// part: a service that keeps naming markers cannot keep the upload asking.
asio::awaitable<S3Result<std::vector<ListedPart>>> list_uploaded_parts(const BucketHandle& handle,
                                                                       const EndpointPass& pass,
                                                                       const std::string& key,
                                                                       const std::string& upload_id,
                                                                       std::uint64_t last_part) {
    std::vector<ListedPart> parts;
    std::optional<std::uint64_t> marker;
    for (;;) {
        std::vector<QueryParam> params;
        params.push_back({"uploadId", upload_id});
        if (marker)
            params.push_back({"part-number-marker", std::to_string(*marker)});
        BucketRequest r = request_of(handle, "GET", key, params, k_short_request);
        auto answer = co_await send_bucket_request(handle, pass, std::move(r));
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        auto body = co_await read_answer_body(*answer, k_max_xml_body);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto page = read_list_parts_page(*body);
        if (!page)
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        for (auto& p : page->parts)
            parts.push_back(std::move(p));
        if (!page->truncated || !page->next_marker || page->next_marker == marker)
            break;
        // Going on needs a marker above the last one and below last_part, so the loop ends. With
        // three parts, marker 3 stops it. Stopping early loses nothing: a part missing from the
        // list is sent again.
        if (marker && *page->next_marker < *marker)
            break;
        if (*page->next_marker >= last_part)
            break;
        marker = page->next_marker;
    }
    co_return parts;
}

}  // namespace

// Resumes the saved upload if it still fits the file, or else starts a new one; then sends the
// parts still lacking, in order, and completes it. State is saved after each part, so a stopped
// upload costs at most the part in hand. Takes the full key and returns errors whole.
asio::awaitable<S3Result<void>> upload_file_in_parts(const BucketHandle& handle,
                                                     const EndpointPass& pass, std::string key,
                                                     fs::path file, fs::path state_path,
                                                     std::uint64_t size, std::uint64_t modified_ns) {
    const std::uint64_t part_size = handle.part_size;
    // Rounds up: 20 bytes in parts of 8 give (20 + 7) / 8 = 3 parts.
    const std::uint64_t n_parts = (size + part_size - 1) / part_size;
    if (n_parts > k_most_upload_parts)
        co_return std::unexpected(local_file_error("the file is too large for one upload"));
    // Valid for n from 1 to n_parts only. With 20 bytes in parts of 8, parts 1 and 2 have 8 bytes
    // and part 3 has 20 - 16 = 4.
    auto part_length = [&](std::uint64_t n) {
        return std::min(part_size, size - (n - 1) * part_size);
    };

    std::optional<UploadState> state;
    if (auto saved = read_saved_upload_state(state_path)) {
        // Built from the file as it is now, but with the saved id and parts, so that the
        // comparison turns on the rest, such as key, size and time.
        UploadState expected = new_upload_state(handle, key, size, modified_ns, saved->upload_id);
        expected.parts = saved->parts;
        if (*saved == expected) {
            auto listed = co_await list_uploaded_parts(handle, pass, key, saved->upload_id, n_parts);
            if (listed) {
                std::vector<DonePart> parts;
                // The range is tested first because part_length wraps outside it. In the example
                // above, part 4 would come out as 8 bytes and could match. Parts of a wrong size
                // are left out and so sent again.
                for (const auto& p : *listed)
                    if (p.number >= 1 && p.number <= n_parts && p.size == part_length(p.number))
                        parts.push_back({static_cast<std::uint16_t>(p.number), p.etag});
                // What the service says it holds replaces the saved list, so a part that arrived
                // but was never recorded is not sent twice.
                expected.parts = std::move(parts);
                state = std::move(expected);
            } else if (listed.error().code == "NoSuchUpload") {
                // The upload is gone from the service; `state` stays empty and a new upload starts
                // below.
                remove_file_quietly(state_path);
            } else if (listed.error().kind == S3ErrorKind::BadAnswer) {
                // The listing couldn't be made out, so the upload goes on from the parts in the
                // state file.
                state = std::move(expected);
            } else {
                // For other errors, such as a service out of reach, the call ends but keeps the
                // state file for the next try.
                co_return std::unexpected(std::move(listed.error()));
            }
        } else {
            // The saved upload is for a different file version, key or place. It is aborted only
            // where this handle can reach it, and a failed abort doesn't stop the new upload.
            if (saved->endpoint == handle.endpoint_text && saved->bucket == handle.bucket)
                static_cast<void>(
                    co_await abort_bucket_upload(handle, pass, saved->key, saved->upload_id));
            remove_file_quietly(state_path);
        }
    }
    if (!state) {
        const std::vector<QueryParam> params{{"uploads", ""}};
        BucketRequest r = request_of(handle, "POST", key, params, k_short_request);
        auto answer = co_await send_bucket_request(handle, pass, std::move(r));
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        auto body = co_await read_answer_body(*answer, k_max_xml_body);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto id = read_upload_id(*body);
        if (!id)
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        state = new_upload_state(handle, key, size, modified_ns, std::move(*id));
    }
    sort_parts(state->parts);
    // Written before any part is sent, so that the upload id is on disk and a later call can
    // resume or abort from the first part on.
    if (auto written = write_upload_state(state_path, *state); !written)
        co_return std::unexpected(local_file_error(written.error().message));

    auto open_source = [file] { return open_file(file, O_RDONLY | O_CLOEXEC); };
    const Opened opened = co_await file_work(handle, std::move(open_source));
    if (opened.fd < 0)
        co_return std::unexpected(local_file_error(errno_text(opened.error)));
    const int fd = opened.fd;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    for (std::uint64_t n = 1; n <= n_parts; ++n) {
        // Parts the service already holds are passed over: with 1 and 2 of 3 held, only 3 is read
        // and sent.
        if (std::any_of(state->parts.begin(), state->parts.end(),
                        [n](const DonePart& p) { return p.number == n; }))
            continue;
        const std::uint64_t length = part_length(n);
        // The digest is taken on the pool with the read: uploads to several buckets at once
        // must not queue behind each other's digests on the runtime.
        auto read_part = [fd, n, part_size, length] {
            // Parts count from 1 and offsets from 0: with parts of 8, part 3 is read from offset
            // 16.
            ReadPart read{read_exactly(fd, (n - 1) * part_size, static_cast<std::size_t>(length)), {}};
            if (read.part.error == 0)
                read.md5 = content_md5_base64(read.part.bytes);
            return read;
        };
        ReadPart read = co_await file_work(handle, std::move(read_part));
        ReadBytes& part = read.part;
        if (part.error != 0)
            co_return std::unexpected(local_file_error(errno_text(part.error)));
        const std::string md5 = std::move(read.md5);
        const std::vector<QueryParam> params{{"partNumber", std::to_string(n)},
                                             {"uploadId", state->upload_id}};
        const std::vector<QueryParam> headers{content_md5_header(md5)};
        BucketRequest r =
            request_of(handle, "PUT", key, params, k_long_request, headers);
        r.headers.push_back("content-md5: " + md5);
        r.body = std::move(part.bytes);
        auto answer = co_await send_bucket_request(handle, pass, std::move(r));
        if (!answer) {
            forget_upload_on_code(answer.error(), state_path);
            co_return std::unexpected(std::move(answer.error()));
        }
        // Copied out before the exchange is let go; the tag is needed again to complete the
        // upload.
        const auto etag = answer->header("ETag");
        answer->exchange.reset();
        if (!usable_etag(etag))
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        state->parts.push_back({static_cast<std::uint16_t>(n), *etag});
        sort_parts(state->parts);
        // A copy of the state goes to the pool. The path may go by reference because this
        // coroutine waits for the save before it moves on.
        auto save = [&state_path, saved = *state] { return write_upload_state(state_path, saved); };
        if (auto written = co_await file_work(handle, std::move(save)); !written)
            co_return std::unexpected(local_file_error(written.error().message));
    }

    std::vector<CompletedPart> completed;
    completed.reserve(state->parts.size());
    // The list is in rising order, as the service requires, because sort_parts ran after each
    // change to it.
    for (const auto& p : state->parts)
        completed.push_back({p.number, p.etag});
    const std::vector<QueryParam> params{{"uploadId", state->upload_id}};
    BucketRequest r = request_of(handle, "POST", key, params, k_long_request);
    r.body = complete_upload_body(completed);
    auto answer = co_await send_bucket_request(handle, pass, std::move(r));
    if (!answer) {
        forget_upload_on_code(answer.error(), state_path);
        co_return std::unexpected(std::move(answer.error()));
    }
    auto body = co_await read_answer_body(*answer, k_max_xml_body);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // S3 can answer a completion with a success status and still report an error in the body, so
    // the upload counts as done only after the body has been read.
    if (auto code = read_complete_error(*body)) {
        // The answer's own status was a success and says nothing of the failure, so 500 is given
        // in its place.
        S3Error e = error_of_answer(500, std::move(code));
        forget_upload_on_code(e, state_path);
        co_return std::unexpected(std::move(e));
    }
    // The state goes last: until the completion is confirmed, it is the only local record of the
    // upload id.
    remove_file_quietly(state_path);
    co_return S3Result<void>{};
}

}  // namespace nt::backup
