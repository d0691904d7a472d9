// The client's credentials: the token of the signed-in account while it is the client's own,
// with one log line for every ask.

#include <gtest/gtest.h>

#include "account/session.hpp"
#include "core/runtime_asio.hpp"
#include "records/base64.hpp"
#include "sync_service/credentials.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

struct CredentialsApp : SyncApp {
    explicit CredentialsApp(std::optional<std::string> signed_in_as)
        : SyncApp(fresh_folder("credentials")) {
        account::AccountRecord record;
        if (signed_in_as)
            record.session = account::Session{token_of(*signed_in_as), "refresh",
                                              account::account_now_seconds() + 3600, "a@example.com"};
        write_file(folder / "account.json", account::serialize_account_file(record));
        account::AccountService service;
        // Nothing answers there: a renewal fails as a service that is down would.
        service.base_address = "https://127.0.0.1:1";
        account::load_account_at_start(core->states(), folder / "noraltac.db", service, nullptr);
    }

    std::expected<std::string, std::string> ask(std::string account, bool refresh) {
        auto done = spawn_future(core->runtime(), client_credentials(app(), std::move(account), refresh));
        auto result = done.get();
        EXPECT_TRUE(result);
        return *result;
    }

    std::string last_line() {
        const auto ring = state->sync_log->ring();
        return ring.back().substr(21);
    }
};

TEST(SyncCredentials, Outcomes) {
    {
        CredentialsApp app("acct-1");
        EXPECT_EQ(app.ask("acct-1", false), token_of("acct-1"));
        EXPECT_EQ(app.last_line(), "credentials: ok");
        EXPECT_FALSE(app.state->wake.take());

        EXPECT_EQ(app.ask("acct-2", false), std::unexpected(std::string("the account changed")));
        EXPECT_EQ(app.last_line(), "credentials: another account signed in");
        EXPECT_TRUE(app.state->wake.take());

        const auto refreshed = app.ask("acct-1", true);
        ASSERT_FALSE(refreshed);
        EXPECT_TRUE(refreshed.error().starts_with("the account service: ")) << refreshed.error();
        EXPECT_EQ(classify_connection_failure(refreshed.error()), "account service failed");
        EXPECT_EQ(app.last_line(), "credentials refreshed: failed (the account service)");
        // No token in any line.
        for (const auto& line : app.state->sync_log->ring())
            EXPECT_EQ(line.find(token_of("acct-1")), std::string::npos) << line;
    }
    {
        CredentialsApp app(std::nullopt);
        EXPECT_EQ(app.ask("acct-1", false), std::unexpected(std::string("no account credentials")));
        EXPECT_EQ(app.last_line(), "credentials: none (signed out)");
        EXPECT_EQ(classify_connection_failure("no account credentials"), "no credentials");
        EXPECT_EQ(classify_connection_failure("the account changed"), "account changed");
    }
}

}  // namespace
}  // namespace nt::sync_service
