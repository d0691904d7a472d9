// Link metadata, thumbnails, offline copies and link checks: rows whose bodies come with
// that subsystem.

#include "commands/registration.hpp"

#include "web/reader.hpp"

namespace nt::commands {

namespace {

// Every outcome, failures included, is a ReaderPage reply.
boost::asio::awaitable<shell::CommandResult<shell::JsonText>> fetch_reader_page(
    const shell::AppHandle&, std::string url) {
    // Awaited into a local first: g++ 12 mishandles a co_await inside a braced initializer.
    std::string reply = co_await web::fetch_reader_page(std::move(url));
    co_return shell::JsonText{std::move(reply)};
}

shell::CommandResult<shell::JsonText> stop_link_check(const shell::AppHandle&,
                                                      std::shared_ptr<shell::Checker> checker) {
    checker->request_stop();
    return shell::JsonText{"null"};
}

}  // namespace

void add_web_content_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("fetch_reader_page", params(text("url")), &fetch_reader_page));
    rows.add(sync_command("stop_link_check", params(state<Checker>("checker")), &stop_link_check));
}

}  // namespace nt::commands
