#pragma once

// The account service stand-in (tests/tools/account_service/account_service.py) as a child
// of a C++ test: HTTPS on 127.0.0.1 with a test CA's certificate, two accounts (ann and bob),
// its control calls made with the application's own account client.

#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/client.hpp"
#include "account/session.hpp"
#include "core/runtime_asio.hpp"
#include "support/https_server.hpp"

namespace nt::sync_service::testing {

inline constexpr std::string_view k_publishable_key = "test-publishable-key";

// tests/tools/account_service/account_service.py with two accounts, ended with its owner.
class AccountStandIn {
  public:
    explicit AccountStandIn(const std::filesystem::path& dir, std::optional<std::string> jwt_secret = std::nullopt) {
        std::filesystem::create_directories(dir);
        if (!nt::test::make_test_certificates(dir, certificates_))
            throw std::runtime_error("no test certificates");
        std::string line;
        pid_ = nt::test::spawn_reading_line(
            {"/usr/bin/python3", std::string(NT_SOURCE_DIR) + "/tests/tools/account_service/account_service.py",
             "--cert", certificates_.server_cert.string(), "--key", certificates_.server_key.string(),
             "--apikey", std::string(k_publishable_key), "--mailbox", (dir / "mailbox.jsonl").string(),
             "--user", "ann@example.com", "--user", "bob@example.com", "--jwt-secret",
             jwt_secret.value_or("stand-in-secret")},
            dir / "account-service.log", line);
        constexpr std::string_view prefix = "listening ";
        if (pid_ < 0 || !line.starts_with(prefix))
            throw std::runtime_error("the account service stand-in did not start: " +
                                     nt::test::read_file(dir / "account-service.log"));
        base_ = line.substr(prefix.size());
    }
    ~AccountStandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    AccountStandIn(const AccountStandIn&) = delete;
    AccountStandIn& operator=(const AccountStandIn&) = delete;

    account::AccountService service() const {
        return {base_, std::string(k_publishable_key), certificates_.ca.string(), "1.2.3"};
    }

    // One POST to the service (a control call under /_mock/ or one of its endpoints).
    account::ServiceAnswer post(Runtime& runtime, const std::string& path,
                                const nlohmann::json& body, std::vector<std::string> headers = {}) {
        auto client = account::build_account_http_client(service());
        if (!client)
            throw std::runtime_error("no account client");
        auto answer = spawn_future(runtime, account::post_to_account_service(
                                                std::move(*client), base_ + path,
                                                std::move(headers), body.dump()))
                          .get();
        if (!answer || !*answer)
            throw std::runtime_error("the account service stand-in did not answer " + path);
        return **answer;
    }

    int refreshes(Runtime& runtime) {
        const auto requests = get_requests(runtime);
        int n = 0;
        for (const auto& r : requests)
            n += r.value("path", "") == "/auth/v1/token?grant_type=refresh_token";
        return n;
    }

    // A new session of the account with that address, as the service answers a sign-in.
    account::Session issue(Runtime& runtime, const std::string& email) {
        const auto answer = post(runtime, "/_mock/issue", {{"email", email}});
        auto session = account::parse_token_answer(answer.body);
        if (!session)
            throw std::runtime_error("no session in " + answer.body.dump());
        return *session;
    }

  private:
    nt::test::TestCertificates certificates_;
    pid_t pid_ = -1;
    std::string base_;

    nlohmann::json get_requests(Runtime& runtime) {
        auto client = account::build_account_http_client(service());
        auto answer = spawn_future(runtime, account::get_from_account_service(
                                                std::move(*client), base_ + "/_mock/requests", {}, false))
                          .get();
        if (!answer || !*answer)
            throw std::runtime_error("no request list from the account service stand-in");
        return nlohmann::json::parse((*answer)->body);
    }
};

}  // namespace nt::sync_service::testing
