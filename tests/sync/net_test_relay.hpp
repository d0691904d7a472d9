/*
 * Work is split between two threads: the test thread calls the public methods, while a background
 * thread runs the io_context and handles the connection. What the background thread learns goes
 * through notify into fields under mutex_, where the wait_ methods pick it up or give up after 20
 * seconds. Sends go the other way: run posts them to the loop and blocks until they complete. A
 * test must see wait_open return true before it sends, because ws_ is empty until the upgrade has
 * been read.
 */
#pragma once

// A scripted WebSocket relay on 127.0.0.1 for the connection tests: it accepts one
// connection, answers the upgrade as told (or not at all), records what the client sends,
// and sends what the test asks for, each on its own thread with its own event loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace nt::sync::testing {

class TestRelay {
  public:
    enum class Mode {
        Accept,         // a WebSocket server
        Refuse401,      // answers the upgrade with 401 Unauthorized
        SilentAfterTcp  // accepts TCP and never reads or writes
    };
    struct Received {
        bool text = false;
        std::string data;
    };

    explicit TestRelay(Mode mode) : mode_(mode) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        // The accept is queued before the thread starts, since run() returns at once on a loop
        // with no work. It is not repeated, so a second client would never be served.
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec)
                return;
            accepted(std::move(socket));
        });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TestRelay() {
        // Closing is done on the loop, because Asio sockets must not be used from two threads at
        // once. If the loop has already run out of work, as after a silent or refused connection,
        // this handler never runs and the member destructors close the sockets.
        boost::asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            if (ws_)
                boost::beast::get_lowest_layer(*ws_).close(ignored);
            if (raw_)
                raw_->close(ignored);
            ioc_.stop();
        });
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/v1/sync"; }

    // The upgrade request's headers, once it came.
    std::optional<std::string> header(const std::string& name) {
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, std::chrono::seconds(20), [&] { return have_request_; });
        // Gives nullopt both for an absent header and when no request came in time, as request_ is
        // then still empty. The value is copied because the field's view points into request_.
        auto it = request_.find(name);
        if (it == request_.end())
            return std::nullopt;
        return std::string(it->value());
    }
    bool wait_open() {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return open_; });
    }
    bool wait_connected() {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return connected_; });
    }
    // Waits until the client sent `count` messages (or the connection ended); a copy of all.
    std::vector<Received> wait_received(std::size_t count) {
        std::unique_lock hold(mutex_);
        // Enough messages, an ended connection and a timeout all lead to the same return. Asked
        // for 3 when the client sent 1 and closed, this gives a vector of 1 without waiting
        // longer, so callers should check the size.
        changed_.wait_for(hold, std::chrono::seconds(20),
                          [&] { return received_.size() >= count || ended_; });
        return received_;
    }
    std::vector<Received> received() {
        std::lock_guard hold(mutex_);
        return received_;
    }
    // Waits until the client's side of the socket is gone; the close code it sent, if any.
    bool wait_ended() {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return ended_; });
    }
    // Waits until the client answered `count` pings.
    bool wait_pongs(int count) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return pongs_ >= count; });
    }
    bool client_sent_close() {
        std::lock_guard hold(mutex_);
        return client_close_;
    }

    void send_text(std::string text) { write(std::move(text), true); }
    void send_binary(std::string bytes) { write(std::move(bytes), false); }
    void send_ping() {
        run([this](auto done) { ws_->async_ping({}, [done](boost::system::error_code) { done(); }); });
    }
    void send_pong() {
        run([this](auto done) { ws_->async_pong({}, [done](boost::system::error_code) { done(); }); });
    }
    // A close frame; code 0 sends one without a code.
    void send_close(std::uint16_t code, std::string reason) {
        run([this, code, reason](auto done) {
            boost::beast::websocket::close_reason why;
            // A close reason can only travel behind a code, so with code 0 the reason is dropped:
            // send_close(0, "bye") sends an empty close frame.
            if (code != 0) {
                why.code = code;
                why.reason = reason;
            }
            ws_->async_close(why, [done](boost::system::error_code) { done(); });
        });
    }
    // Stops reading, so that the client's close frame is never answered.
    void stop_reading() {
        std::lock_guard hold(mutex_);
        reading_ = false;
    }

  private:
    // Runs fn on the relay's loop with a callable that ends the wait; waits for it.
    template <typename F>
    void run(F fn) {
        // Must not be called on the loop's own thread, which would then wait for itself. The
        // promise is shared so that it outlives this frame while set_value finishes; fn can go by
        // reference, since it is called before the wait ends.
        auto done = std::make_shared<std::promise<void>>();
        boost::asio::post(ioc_, [&fn, done] { fn([done] { done->set_value(); }); });
        done->get_future().wait();
    }
    void write(std::string data, bool text) {
        auto bytes = std::make_shared<std::string>(std::move(data));
        run([this, bytes, text](auto done) {
            ws_->text(text);
            ws_->async_write(boost::asio::buffer(*bytes),
                             [bytes, done](boost::system::error_code, std::size_t) { done(); });
        });
    }
    // fn runs with mutex_ held, so it must not call notify or a wait_ method, which would lock it
    // again. Changing state under the lock keeps a waiter from missing the wake-up.
    void notify(auto fn) {
        std::lock_guard hold(mutex_);
        fn();
        changed_.notify_all();
    }

    void accepted(boost::asio::ip::tcp::socket socket) {
        notify([&] { connected_ = true; });
        if (mode_ == Mode::SilentAfterTcp) {
            raw_.emplace(std::move(socket));
            return;
        }
        // The upgrade request is read synchronously: the client sends it at once.
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        boost::system::error_code ec;
        boost::beast::http::read(socket, buffer, request, ec);
        notify([&] {
            request_ = request;
            have_request_ = true;
        });
        if (ec)
            return;
        if (mode_ == Mode::Refuse401) {
            boost::beast::http::response<boost::beast::http::string_body> response{
                boost::beast::http::status::unauthorized, request.version()};
            response.set(boost::beast::http::field::content_type, "text/plain");
            response.body() = "no";
            // Sets Content-Length to 2 for the body "no", so the client can tell where the answer
            // ends although raw_ keeps the socket open.
            response.prepare_payload();
            boost::beast::http::write(socket, response, ec);
            raw_.emplace(std::move(socket));
            return;
        }
        ws_.emplace(std::move(socket));
        // A message may have up to 4194304 bytes; a larger one fails the read, which sets ended_
        // but not client_close_.
        ws_->read_message_max(4 * 1024 * 1024);
        ws_->control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
            if (kind == boost::beast::websocket::frame_type::pong)
                notify([&] { ++pongs_; });
        });
        ws_->accept(request, ec);
        if (ec)
            return;
        notify([&] { open_ = true; });
        read_next();
    }
    void read_next() {
        ws_->async_read(read_buffer_, [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                notify([&] {
                    ended_ = true;
                    // The closed error stands for a WebSocket closing handshake; a reset or a
                    // plain TCP end leaves client_close_ false.
                    client_close_ = ec == boost::beast::websocket::error::closed;
                });
                return;
            }
            auto data = boost::beast::buffers_to_string(read_buffer_.data());
            // async_read appends to the buffer, so it is emptied once the copy is made, or the
            // next message would begin with this one.
            read_buffer_.clear();
            bool text = ws_->got_text();
            bool keep_reading = false;
            notify([&] {
                received_.push_back({text, std::move(data)});
                keep_reading = reading_;
            });
            // Once the flag is false no further read starts, and pongs are no longer counted
            // either, as Beast handles control frames only during a read.
            if (keep_reading)
                read_next();
        });
    }

    Mode mode_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
    std::optional<boost::asio::ip::tcp::socket> raw_;
    boost::beast::flat_buffer read_buffer_;
    std::thread thread_;

    // Covers the flags, pongs_, request_ and received_. ws_, raw_ and read_buffer_ have no lock,
    // as they are used on the loop's thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false, have_request_ = false, open_ = false, ended_ = false,
         client_close_ = false, reading_ = true;
    int pongs_ = 0;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    std::vector<Received> received_;
};

}  // namespace nt::sync::testing
