// The client's credentials against the account service stand-in (HTTPS on 127.0.0.1 under a
// test CA): the token of the signed-in account while it is the client's own, a renewed one
// when asked, and one log line for every ask, whatever the service answered.

#include <gtest/gtest.h>

#include "account/client.hpp"
#include "account/session.hpp"
#include "core/runtime_asio.hpp"
#include "sync_service/credentials.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/reducer.hpp"
#include "account_stand_in.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

// A data folder whose account file holds a session the stand-in issued (or none).
struct CredentialsApp : SyncApp {
    CredentialsApp(AccountStandIn& service, const char* signed_in_as) : SyncApp(fresh_folder("credentials")) {
        account::AccountRecord record;
        if (signed_in_as) {
            const auto answer = service.post(core->runtime(), "/_mock/issue", {{"email", signed_in_as}});
            record.session = account::parse_token_answer(answer.body);
            EXPECT_TRUE(record.session) << answer.body.dump();
        }
        issued = record.session;
        write_file(folder / "account.json", account::serialize_account_file(record));
        account::load_account_at_start(core->states(), folder / "noraltac.db", service.service(), nullptr);
    }

    std::expected<std::string, std::string> ask(std::string account, bool refresh) {
        auto done = spawn_future(core->runtime(), client_credentials(app(), std::move(account), refresh));
        auto result = done.get();
        EXPECT_TRUE(result);
        return *result;
    }

    std::optional<std::string> stored_token() {
        auto record = spawn_future(core->runtime(), account::read_account_state(app())).get();
        EXPECT_TRUE(record && *record);
        if (!record || !*record || !(*record)->session)
            return std::nullopt;
        return (*record)->session->access_token;
    }

    std::optional<account::Session> issued;
};

std::string account_of(const std::optional<account::Session>& session) {
    return session ? account_id_from_token(session->access_token).value_or("") : "";
}

TEST(SyncCredentials, OutcomesAgainstTheAccountService) {
    const auto dir = fresh_folder("account-service");
    AccountStandIn service(dir);

    enum class Before { nothing, service_ends_session, service_down };
    struct Case {
        const char* name;
        const char* signed_in_as;  // nothing: signed out; the client is ann's
        bool refresh;
        Before before;
        // What the ask gives: the token stored afterwards, or this error text.
        std::optional<std::string> error;
        std::string line;
        std::string failure_class;  // of the error text
        bool woken;
        bool renewed;               // a new token from the service (one refresh request)
    };
    const std::vector<Case> cases = {
        {"ok", "ann@example.com", false, Before::nothing, std::nullopt, "credentials: ok", "",
         false, false},
        {"refreshed", "ann@example.com", true, Before::nothing, std::nullopt,
         "credentials refreshed: ok", "", false, true},
        {"signed out", nullptr, false, Before::nothing, "no account credentials",
         "credentials: none (signed out)", "no credentials", false, false},
        // The refused renewal signs the person out, and the sign-out wakes the start task.
        {"session ended at the service", "ann@example.com", true, Before::service_ends_session,
         "no account credentials", "credentials refreshed: none (signed out)", "no credentials", true,
         false},
        {"another account", "bob@example.com", false, Before::nothing, "the account changed",
         "credentials: another account signed in", "account changed", true, false},
        {"another account after a renewal", "bob@example.com", true, Before::nothing,
         "the account changed", "credentials refreshed: another account signed in", "account changed",
         true, true},
        {"service answers 503", "ann@example.com", true, Before::service_down,
         "the account service: ", "credentials refreshed: failed (the account service)",
         "account service failed", false, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialsApp app(service, c.signed_in_as);
        // The client is ann's: its account id is the one the service gives her.
        const std::string client_account = account_of(account::parse_token_answer(
            service.post(app.core->runtime(), "/_mock/issue", {{"email", "ann@example.com"}}).body));
        ASSERT_FALSE(client_account.empty());

        if (c.before == Before::service_ends_session)
            service.post(app.core->runtime(), "/auth/v1/logout?scope=local", nlohmann::json::object(),
                         {"apikey: " + std::string(k_publishable_key),
                          "authorization: Bearer " + app.issued->access_token});
        if (c.before == Before::service_down)
            service.post(app.core->runtime(), "/_mock/rules",
                         {{"rules", {{{"path", "/auth/v1/token?grant_type=refresh_token"},
                                      {"times", 1},
                                      {"status", 503},
                                      {"body", {{"msg", "down"}}}}}}});
        const int refreshes_before = service.refreshes(app.core->runtime());

        const auto got = app.ask(client_account, c.refresh);
        const auto stored = app.stored_token();
        if (c.error) {
            ASSERT_FALSE(got) << *got;
            EXPECT_TRUE(got.error().starts_with(*c.error)) << got.error();
            EXPECT_EQ(classify_connection_failure(got.error()), c.failure_class);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(std::optional<std::string>(*got), stored);
            EXPECT_EQ(account_id_from_token(*got), client_account);
        }
        EXPECT_EQ(app.state->sync_log->ring().back().substr(21), c.line);
        EXPECT_EQ(app.state->wake.take(), c.woken);

        const int refreshes = service.refreshes(app.core->runtime()) - refreshes_before;
        EXPECT_EQ(refreshes, c.refresh ? 1 : 0);
        if (c.signed_in_as && c.before != Before::service_ends_session) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(*stored != app.issued->access_token, c.renewed);
        } else {
            EXPECT_EQ(stored, std::nullopt);
        }
        // No token in any line.
        for (const auto& line : app.state->sync_log->ring()) {
            EXPECT_EQ(line.find(app.issued ? app.issued->access_token : "eyJ"), std::string::npos) << line;
            if (stored) {
                EXPECT_EQ(line.find(*stored), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
}  // namespace nt::sync_service
