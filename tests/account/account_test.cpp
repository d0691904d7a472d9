// The account's readers and its state: token answers, the verify body, answer bodies,
// account.json in both forms, the expiry arithmetic at the ends of the range, sealed and
// plain tokens on disk, the sealer's asks of its key store, a file that cannot be read,
// the end-of-session listeners and the deletion function's answers.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/async_mutex.hpp"
#include "account/client.hpp"
#include "account/deletion.hpp"
#include "account/service_settings.hpp"
#include "account/session.hpp"
#include "account/sign_in.hpp"
#include "core/runtime_asio.hpp"
#include "core/time.hpp"
#include "shell/app_core.hpp"
#include "support/https_server.hpp"

namespace nt::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The ends of the signed 64-bit range that expiry times are held in. The cases below use them to
// reach the points where a plain addition or subtraction would overflow.
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// Gives the raw bytes, and an empty string for a file that cannot be opened. A check that some
// text is absent would pass on a missing file too, so the sealing tests also look for text that
// must be there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. Binary mode lets bytes that are not text, such as those of the
// unparsable file below, reach the disk unchanged.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- Token answers -------------------------------------------------------------------------

TEST(ParseTokenAnswer, TakesWhatTheServiceSends) {
    // A fixed time makes the expires_in rows exact: 3600 must give 1'700'003'600.
    constexpr std::int64_t now = 1'700'000'000;
    struct Case {
        const char* body;
        std::optional<std::int64_t> expires_at;  // none: unusable
        const char* email;
    };
    // An integer expires_at that fits is taken as it is; otherwise expires_in is added to now, and
    // without either the answer is refused. Both tokens and an email, at the top or under user,
    // must be strings. The lowest expires_in expects the plain sum now + k_min, which fits because
    // now is positive; only the top end is clamped here.
    const std::vector<Case> cases{
        {R"({"access_token":"a","refresh_token":"r","expires_at":1800000000,"email":"x@y.z"})",
         1'800'000'000, "x@y.z"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"email":"u@y.z"}})",
         now + 3600, "u@y.z"},
        // A fraction is no integer: the answer falls back to expires_in.
        {R"({"access_token":"a","refresh_token":"r","expires_at":1.5e9,"expires_in":60,"email":"e"})",
         now + 60, "e"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1500000000.0,"email":"e"})",
         std::nullopt, ""},
        // Past the signed range is no integer that fits.
        {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808,"expires_in":1,"email":"e"})",
         now + 1, "e"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":-9223372036854775808,"email":"e"})",
         k_min, "e"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775807,"email":"e"})",
         k_max, "e"},
        // now + expires_in held at the end of the range.
        {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"email":"e"})",
         k_max, "e"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":-9223372036854775808,"email":"e"})",
         now + k_min, "e"},
        // The top-level email wins over the user's.
        {R"({"access_token":"a","refresh_token":"r","expires_in":1,"email":"top","user":{"email":"u"}})",
         now + 1, "top"},
        {R"({"access_token":"a","expires_in":1,"email":"e"})", std::nullopt, ""},
        {R"({"access_token":"a","refresh_token":5,"expires_in":1,"email":"e"})", std::nullopt, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":1})", std::nullopt, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":7}})",
         std::nullopt, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"1","email":"e"})", std::nullopt,
         ""},
        {R"([])", std::nullopt, ""},
        {R"(null)", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto session = parse_token_answer(json::parse(c.body), now);
        // Ends the test on a mismatch, so that past the continue below both optionals are known to
        // hold a value and can be dereferenced.
        ASSERT_EQ(session.has_value(), c.expires_at.has_value());
        if (!session)
            continue;
        EXPECT_EQ(session->expires_at, *c.expires_at);
        EXPECT_EQ(session->email, c.email);
        EXPECT_EQ(session->access_token, "a");
        EXPECT_EQ(session->refresh_token, "r");
    }
}

TEST(ExpiryArithmetic, SaturatesAtTheEnds) {
    EXPECT_EQ(saturating_add(k_max, 1), k_max);
    EXPECT_EQ(saturating_add(k_min, -1), k_min);
    // Wrapping would turn the earliest expiry into one of the latest: k_min - 60 would come out as
    // k_max - 59, and a token long run out would look good.
    EXPECT_EQ(saturating_sub(k_min, 60), k_min);
    EXPECT_EQ(saturating_sub(k_max, -1), k_max);
    EXPECT_EQ(saturating_sub(100, 60), 40);
    // A token that runs out within 60 seconds is renewed; 61 is still good.
    EXPECT_FALSE(session_is_fresh({"a", "r", 1060, "e"}, 1000));
    // In effect the expiry less 60 must lie after now: 1061 - 60 = 1001 is past 1000, while 1060 -
    // 60 = 1000 only equals it.
    EXPECT_TRUE(session_is_fresh({"a", "r", 1061, "e"}, 1000));
    // The margin must not wrap at either end: k_min less 60 stays at k_min, which is not after
    // now, and k_max - 60 is one second past k_max - 61.
    EXPECT_FALSE(session_is_fresh({"a", "r", k_min, "e"}, k_min));
    EXPECT_TRUE(session_is_fresh({"a", "r", k_max, "e"}, k_max - 61));
}

TEST(VerifyBody, TrimsTheSameWhiteSpaceAsTheSend) {
    // No-break space, em space and ideographic space around the address; the code's
    // separators and letters dropped.
    const auto body = build_verify_body("\u00a0\u2003 Ann@Example.com\t\u3000", " 12-34 x56 ");
    // Only the surroundings of the address are cut and its capitals stay. The code keeps its
    // digits alone, so " 12-34 x56 " is sent as 123456.
    EXPECT_EQ(account_body_text(body),
              R"({"email":"Ann@Example.com","token":"123456","type":"email"})");
    // The same input through the trimming function on its own must give the address found in the
    // body, or the code would be checked against a different address than the trimmed one.
    EXPECT_EQ(trim_typed_email("\u00a0\u2003 Ann@Example.com\t\u3000"), "Ann@Example.com");
    // A code without digits is no error here: the body is still built, with an empty token.
    EXPECT_EQ(account_body_text(build_verify_body("a@b.cd", "no digits")),
              R"({"email":"a@b.cd","token":"","type":"email"})");
}

TEST(AnswerBody, ReadsAtMostAMebibyte) {
    // The two quotes count towards the limit, so k_max_answer_bytes - 2 letters make a body of
    // exactly the largest size allowed.
    const std::string at_cap = "\"" + std::string(k_max_answer_bytes - 2, 'x') + "\"";
    EXPECT_TRUE(read_answer_body(at_cap, true).is_string());
    // A trailing space is valid JSON, so only the one byte over the limit can make this null.
    EXPECT_TRUE(read_answer_body(at_cap + " ", true).is_null());
    // The body is small and well formed; the null comes from the second argument alone.
    EXPECT_TRUE(read_answer_body(R"({"a":1})", false).is_null());
    EXPECT_TRUE(read_answer_body("<html>502</html>", true).is_null());
    // Balanced brackets are valid JSON and these 20,000 bytes are far below the limit, so it is
    // the nesting of 10,000 levels that is refused.
    EXPECT_TRUE(read_answer_body(std::string(10'000, '[') + std::string(10'000, ']'), true).is_null());
    EXPECT_EQ(read_answer_body(R"({"a":1})", true), json::parse(R"({"a":1})"));
}

// The hostile-service script runs its host with shorter time-outs; the program itself waits
// 5 s for a connection and 15 s for a whole exchange, whichever way its service was chosen.
TEST(AccountService, RequestsWaitFiveSecondsToConnectAndFifteenInAll) {
    using std::chrono::seconds;
    for (const AccountService& service :
         {account_service_from_build(), account_service_with("https://127.0.0.1:1/", "key", "ca.pem")}) {
        EXPECT_EQ(service.connect_timeout, seconds(5));
        EXPECT_EQ(service.total_timeout, seconds(15));
        // The time-outs are checked again on the built client, because values set on the service
        // have an effect only if they are carried over to it.
        const auto client = build_account_http_client(service);
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(client->connect_timeout, seconds(5));
        EXPECT_EQ(client->total_timeout, seconds(15));
    }
}

TEST(ServiceErrors, WordsAndDetails) {
    const auto answered = service_answered_error("auth refresh", 503);
    EXPECT_EQ(answered.message, "auth refresh answered 503");
    EXPECT_EQ(answered.code, ErrorCode::network);
    EXPECT_EQ(answered.detail, ErrorReason::service_failed);
    EXPECT_EQ(account_network_error({"Couldn't connect to server", false}).detail,
              ErrorReason::no_connection);
    // A time-out is reported as a failure of the service and not as a missing connection, unlike
    // the failed connect above.
    EXPECT_EQ(account_network_error({"Timeout was reached", true}).detail,
              ErrorReason::service_failed);
}

TEST(VerifyAnswer, StatusDecidesFirst) {
    const json good = json::parse(
        R"({"access_token":"a","refresh_token":"r","expires_in":3600,"email":"e@x.yz"})");
    struct Case {
        std::uint16_t status;
        json body;
        std::optional<ErrorReason> detail;
        std::string message;
    };
    // The 429 and 400 rows carry a body that would sign in, which shows that the status is looked
    // at before the body. The 302 row is read like a 200. A 200 whose body lacks the refresh token
    // is a service failure, and its message still names the status 200.
    const std::vector<Case> cases{
        {429, good, ErrorReason::too_many_messages, "Too many codes tried"},
        {400, good, ErrorReason::wrong_code, "The code did not work"},
        {422, nullptr, ErrorReason::wrong_code, "The code did not work"},
        {200, json::parse(R"({"access_token":"a","expires_in":1,"email":"e"})"),
         ErrorReason::service_failed, "auth verify answered 200"},
        {502, nullptr, ErrorReason::service_failed, "auth verify answered 502"},
        {302, good, std::nullopt, ""},
        {200, good, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto read = read_verify_answer({c.status, c.body}, 0);
        // A row without a detail is one that must sign in; the error checks further down are for
        // the other rows.
        if (!c.detail) {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->email, "e@x.yz");
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().detail, c.detail);
        EXPECT_EQ(read.error().message, c.message);
    }
}

// ---- account.json ---------------------------------------------------------------------------

TEST(AccountFile, WrittenPrettyAndReadBackInBothForms) {
    // The values are picked for the writer: a quote that must be escaped, a negative expiry, one
    // time with a fraction of a second and one without.
    AccountRecord record;
    record.session = Session{"acc\"ess", "refresh", -5, "ann@example.com"};
    record.delete_at = *parse_rfc3339_utc("2030-01-02T03:04:05.250Z");
    record.deletion_sent = records::SentDeletion{"ann@example.com",
                                                 *parse_rfc3339_utc("2029-12-01T00:00:00Z")};
    const std::string text = serialize_account_file(record);
    // Compared to the byte: two-space indent, fixed key order, a newline at the end, and a
    // fraction only where the time has one.
    EXPECT_EQ(text, R"({
  "session": {
    "access_token": "acc\"ess",
    "refresh_token": "refresh",
    "expires_at": -5,
    "email": "ann@example.com"
  },
  "delete_at": "2030-01-02T03:04:05.250Z",
  "deletion_sent": {
    "email": "ann@example.com",
    "at": "2029-12-01T00:00:00Z"
  }
}
)");
    EXPECT_EQ(deserialize_account_file(text), record);
    // Empty parts are written as null and not left out, so the three keys are there in a record
    // that holds nothing.
    EXPECT_EQ(serialize_account_file({}), "{\n  \"session\": null,\n  \"delete_at\": null,\n  "
                                          "\"deletion_sent\": null\n}\n");

    // The second form gives the fields by position instead of by name. An unknown key is passed
    // over, and the missing delete_at does not refuse the file.
    const auto arrays = deserialize_account_file(
        R"({"extra":1,"session":["a","r",7,"e"],"deletion_sent":["e","2029-12-01T00:00:00+01:00"]})");
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(arrays->session, (Session{"a", "r", 7, "e"}));
    // Offsets are worked into UTC: midnight at +01:00 is 23:00 on the day before.
    EXPECT_EQ(arrays->deletion_sent->at, *parse_rfc3339_utc("2029-11-30T23:00:00Z"));
}

TEST(AccountFile, RefusesWhatDoesNotHold) {
    // One bad part refuses the whole file instead of being dropped: a null session is fine by
    // itself, but not beside a delete_at that is no date or a deletion_sent without its time. A
    // key given twice, a fractional expiry and an array one field short are refused as well.
    for (const char* text : {
             R"({"session":{"access_token":"a","refresh_token":"r","expires_at":1}})",
             R"({"session":{"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"email":"e"}})",
             R"({"session":{"access_token":"a","refresh_token":"r","expires_at":1.5,"email":"e"}})",
             R"({"session":["a","r",1]})",
             R"({"session":null,"deletion_sent":{"email":"e"}})",
             R"({"session":null,"delete_at":"yesterday"})",
             "not json",
             "[1,2",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(deserialize_account_file(text).has_value());
    }
}

// ---- The state on disk ---------------------------------------------------------------------

// Seals by prefixing and reversing; the store can be made to stop answering.
struct FakeSealer final : TokenSealer {
    // Atomic because the tests set these from their own thread, while the sealer is called from
    // work that runs on the core's runtime.
    std::atomic<bool> answers{true};
    std::atomic<bool> has_key{true};
    // A store that does not answer gives a value holding nothing, not an error. The account code
    // takes that as leave to write the token plain.
    std::expected<std::optional<std::string>, std::string> seal(std::string_view token) override {
        if (!answers)
            return std::optional<std::string>();
        // Reversing keeps the result predictable, so a test can look for it in the file:
        // access-one becomes ntsealed1:eno-ssecca.
        return std::optional<std::string>("ntsealed1:" + std::string(token.rbegin(), token.rend()));
    }
    // The prefix is tested before the two flags, so a plain token opens even while the store is
    // silent or the key is missing.
    std::expected<std::string, OpenFailure> open(std::string_view stored) override {
        if (!stored.starts_with("ntsealed1:"))
            return std::string(stored);
        // The flag in the failure decides what becomes of the tokens: true means the store may
        // answer later, so they are kept and tried again; false, as for the missing key below,
        // means they are gone.
        if (!answers)
            return std::unexpected(OpenFailure{"no store", true});
        if (!has_key)
            return std::unexpected(OpenFailure{"no key", false});
        // 10 is the length of the prefix "ntsealed1:".
        const std::string_view body = stored.substr(10);
        return std::string(body.rbegin(), body.rend());
    }
};

// Runs the account state of a real core over a folder of its own. Calling start() again stands for
// a restart: the state in memory is new, while the file and the sealer carry over.
class AccountStateTest : public ::testing::Test {
  protected:
    // Declared first because the two paths below are built from it, and members are made in the
    // order they are declared. It also outlives the core, which is destroyed before it.
    test::TempDir dir;
    fs::path db = dir.path() / "noraltac.db";
    fs::path file = dir.path() / "account.json";
    std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
    std::unique_ptr<shell::AppCore> core;

    void start() {
        // The new core is built before the assignment destroys the old one, but the account file
        // is loaded only after that, so the second load sees what the earlier run left on disk.
        core = std::make_unique<shell::AppCore>(shell::AppCoreOptions{2, 2});
        AccountService service;
        // Nothing listens here: any request fails at once.
        service.base_address = "https://127.0.0.1:1";
        service.app_version = "1.0";
        // Takes the path of the database, not of the account file; account.json is expected in the
        // same folder.
        load_account_at_start(core->states(), db, service, sealer);
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        // Runs the task on the core's runtime and blocks the test's thread until it ends. This
        // outer result only tells whether the task ran through; a failure the task returns as its
        // value is handed on to the test.
        auto done = spawn_future(core->runtime(), std::move(task)).get();
        EXPECT_TRUE(done.has_value());
        return std::move(*done);
    }
    AccountResult<void> store(Session session) {
        // Changes the session alone, so the deletion fields of the record stay as they were.
        std::function<void(AccountRecord&)> change = [session](AccountRecord& r) {
            r.session = session;
        };
        return run(update_account_state(core->handle(), std::move(change)));
    }
    // None means signed out. A failed read is reported as a test failure first, so the two are not
    // mixed up.
    std::optional<std::string> email() {
        auto read = run(signed_in_email(core->handle()));
        EXPECT_TRUE(read.has_value());
        return read ? *read : std::nullopt;
    }
};

TEST_F(AccountStateTest, TokensAreSealedOnDiskAndSurviveARestart) {
    start();
    ASSERT_TRUE(store({"access-one", "refresh-one", 2'000'000'000, "ann@example.com"}));
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("access-one"), std::string::npos);
    EXPECT_EQ(text.find("refresh-one"), std::string::npos);
    // The sealed text must be present as well: that the plain tokens are absent would also hold
    // for a file without any session.
    EXPECT_NE(text.find("ntsealed1:eno-ssecca"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; 0600 is read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After the second start the session can only have come from the file, so this shows that the
    // sealed tokens open again.
    start();
    EXPECT_EQ(email(), "ann@example.com");
    EXPECT_EQ(core->states().get<AccountState>()->snapshot().session->refresh_token, "refresh-one");
}

TEST_F(AccountStateTest, APlainFileIsReadAndSealedAtItsNextWrite) {
    write_file(file, R"({"session":{"access_token":"plain-a","refresh_token":"plain-r","expires_at":1,"email":"e@x.yz"}})");
    start();
    // The stored expiry of 1 is long past, but asking for the address does not depend on a fresh
    // token.
    EXPECT_EQ(email(), "e@x.yz");
    // A change that alters nothing still writes the file, and that write is what seals the plain
    // tokens.
    std::function<void(AccountRecord&)> nothing = [](AccountRecord&) {};
    ASSERT_TRUE(run(update_account_state(core->handle(), std::move(nothing))));
    EXPECT_EQ(read_file(file).find("plain-a"), std::string::npos);
    EXPECT_NE(read_file(file).find("ntsealed1:a-nialp"), std::string::npos);
}

TEST_F(AccountStateTest, WithoutAStoreTokensArePlainInAnOwnerOnlyFile) {
    // Set before the start, so that both the load and the write run without a store.
    sealer->answers = false;
    start();
    ASSERT_TRUE(store({"access-two", "refresh-two", 5, "bo@example.com"}));
    EXPECT_NE(read_file(file).find("access-two"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountStateTest, SealedTokensWaitForTheStoreAndAreDroppedWithoutTheKey) {
    start();
    ASSERT_TRUE(store({"a", "r", 5, "bo@example.com"}));
    // Switched off only after the first write, so the file holds sealed tokens that the next run
    // cannot open for now.
    sealer->answers = false;
    start();
    // Not there yet: signed out, and no change may overwrite the file.
    EXPECT_TRUE(core->states().get<AccountState>()->needs_reread());
    EXPECT_EQ(email(), std::nullopt);
    const std::string before = read_file(file);
    // The record in memory lacks the sealed session at this point. Writing it out would destroy
    // tokens that may open again later, so the change is refused.
    EXPECT_FALSE(store({"new", "new", 1, "x@y.zz"}));
    EXPECT_EQ(read_file(file), before);
    sealer->answers = true;
    // No restart in between: while a reread is due, asking for the address tries the file again.
    EXPECT_EQ(email(), "bo@example.com");

    // With the key gone the failure is final. The session is dropped, and no reread is left
    // pending.
    sealer->has_key = false;
    start();
    EXPECT_FALSE(core->states().get<AccountState>()->needs_reread());
    EXPECT_EQ(email(), std::nullopt);
}

TEST_F(AccountStateTest, AFileThatCannotBeReadIsNeverOverwrittenUntilItReads) {
    // A folder in the file's place makes the read fail even when the tests run as root, whom
    // permission bits would not stop.
    fs::create_directory(file);
    start();
    EXPECT_TRUE(core->states().get<AccountState>()->needs_reread());
    EXPECT_EQ(email(), std::nullopt);
    const auto refused = store({"a", "r", 1, "e@x.yz"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::internal);
    EXPECT_EQ(refused.error().detail, std::nullopt);
    // The refused change must leave the path as it was, without putting a file in place of the
    // folder.
    EXPECT_TRUE(fs::is_directory(file));

    fs::remove(file);
    write_file(file, R"({"session":["a","r",1,"back@x.yz"]})");
    // The next read picks up the file by itself, here in the array form, and clears the pending
    // reread.
    EXPECT_EQ(email(), "back@x.yz");
    EXPECT_FALSE(core->states().get<AccountState>()->needs_reread());
}

TEST_F(AccountStateTest, ContentThatDoesNotParseReadsSignedOutAndIsReplaced) {
    write_file(file, "\xff\xfe not text");
    start();
    // Unlike the folder above, these bytes can be read and merely make no sense. There is nothing
    // to wait for, so no reread is pending and the next change replaces the file.
    EXPECT_FALSE(core->states().get<AccountState>()->needs_reread());
    EXPECT_EQ(email(), std::nullopt);
    ASSERT_TRUE(store({"a", "r", 1, "e@x.yz"}));
    EXPECT_EQ(email(), "e@x.yz");
}

TEST_F(AccountStateTest, SignOutSavesTheResetAndTellsTheListeners) {
    start();
    ASSERT_TRUE(store({"a", "r", 1, "e@x.yz"}));
    auto state = core->states().get<AccountState>();
    std::atomic<int> told{0};
    // The listener holds references to the test's own variables. That works because run() below
    // returns only after the sign-out has finished, and the listener is called within it.
    state->add_session_ended_listener([&](const shell::AppHandle&) {
        // Once told, the reset is on disk.
        EXPECT_NE(read_file(file).find("\"session\": null"), std::string::npos);
        ++told;
    });
    // The sign-out request finds nobody listening; the local sign-out happens all the same.
    const auto out = run(sign_out(core->handle()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, R"({"email":null})");
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(email(), std::nullopt);
}

TEST_F(AccountStateTest, ARenewalThatCannotReachTheServiceKeepsTheSession) {
    start();
    set_account_clock_for_tests([] { return std::int64_t{1000}; });
    // With the clock at 1000 an expiry of 1030 lies inside the 60 seconds, so a renewal must be
    // tried; it fails because nothing listens at the address.
    ASSERT_TRUE(store({"a", "r", 1030, "e@x.yz"}));
    const auto renewed = run(refresh_account_session(core->handle(), false));
    ASSERT_FALSE(renewed.has_value());
    EXPECT_EQ(renewed.error().detail, ErrorReason::no_connection);
    // The message must not contain the address of the service.
    EXPECT_EQ(renewed.error().message.find("127.0.0.1"), std::string::npos);
    // A service that was not reached has not refused the token, so the session stays for a later
    // try.
    EXPECT_EQ(email(), "e@x.yz");
    // A fresh token needs no request.
    ASSERT_TRUE(store({"fresh", "r", 1061, "e@x.yz"}));
    const auto fresh = run(refresh_account_session(core->handle(), false));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(*fresh, std::optional<std::string>("fresh"));
    // The setter takes no core, so the clock is not tied to this fixture and would otherwise stay
    // at 1000 for the tests that follow.
    set_account_clock_for_tests({});
}

// ---- The sealer over a key store ---------------------------------------------------------------

using Place = SealingKeyStore::Found::Place;

// The keyring and the owner-only file as the sealer sees them; the keyring can be locked,
// missing or refuse a new key, and counts how often it is asked.
struct TwoPlaceKeyStore final : SealingKeyStore {
    Place keyring_place = Place::open;
    bool keyring_refuses = false;
    bool file_fails = false;
    std::optional<std::string> keyring;
    std::optional<std::string> file;
    // Counts reads and writes alike, so an unchanged number shows that the sealer left the keyring
    // alone altogether.
    int keyring_asks = 0;
    Found keyring_key() override {
        ++keyring_asks;
        if (keyring_place != Place::open)
            return Found{{}, keyring_place, "the keyring is locked"};
        // An open keyring without a key is an answer and not a failure: the place is open and the
        // key is empty. A locked one gives its place and a message instead.
        return Found{keyring, Place::open, {}};
    }
    std::expected<void, std::string> store_in_keyring(std::string_view text) override {
        ++keyring_asks;
        if (keyring_place != Place::open || keyring_refuses)
            return std::unexpected(std::string("the prompt was dismissed"));
        keyring = std::string(text);
        return {};
    }
    Found file_key() override {
        if (file_fails)
            return Found{{}, Place::unavailable, "permission denied"};
        return Found{file, Place::open, {}};
    }
    std::expected<void, std::string> store_in_file(std::string_view text) override {
        if (file_fails)
            return std::unexpected(std::string("permission denied"));
        file = std::string(text);
        return {};
    }
};

struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function points back to this clock, so the clock must outlive the sealer that
    // uses it; the tests declare it first.
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return now; };
    }
};

// Seals a token that is expected to be sealed, and checks that the plain text does not show in the
// result. An error, or a value that holds nothing, fails the test and gives an empty string.
std::string sealed_text(TokenSealer& sealer, std::string_view token) {
    auto sealed = sealer.seal(token);
    EXPECT_TRUE(sealed.has_value());
    if (!sealed || !*sealed)
        return {};
    EXPECT_TRUE((*sealed)->starts_with("ntsealed1:"));
    EXPECT_EQ((*sealed)->find(token), std::string::npos);
    return **sealed;
}

TEST(TokenSealer, AKeyringThatCannotTakeTheKeyLeavesItToTheFile) {
    struct Case {
        const char* name;
        Place place;
        bool refuses;
    };
    for (const Case& c : {
             Case{"the keyring is locked", Place::unavailable, false},
             Case{"the keyring refuses a new key", Place::open, true},
         }) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<TwoPlaceKeyStore>();
        store->keyring_place = c.place;
        store->keyring_refuses = c.refuses;
        ManualClock clock;
        const auto sealer = make_token_sealer(store, clock.fn());
        ASSERT_NE(sealer, nullptr);

        const std::string first = sealed_text(*sealer, "token-1");
        EXPECT_FALSE(store->keyring.has_value());
        ASSERT_TRUE(store->file.has_value());
        // Keeps the number of asks after the first write, which must have tried the keyring at
        // least once before it fell back to the file.
        const int asked = store->keyring_asks;
        EXPECT_GT(asked, 0);

        // Within the retry the writes seal under the file's key without asking the keyring.
        clock.now += k_sealing_key_retry - std::chrono::seconds(1);
        const std::string second = sealed_text(*sealer, "token-2");
        EXPECT_EQ(store->keyring_asks, asked);
        EXPECT_EQ(sealer->open(second), std::string("token-2"));

        // The first write after it asks again, and with an open keyring seals under a key
        // kept there from then on; what the file's key sealed still opens, in another run too.
        store->keyring_place = Place::open;
        store->keyring_refuses = false;
        // Together with the step above this makes exactly k_sealing_key_retry, so the wait is over
        // at the limit itself and not one second later.
        clock.now += std::chrono::seconds(1);
        const std::string third = sealed_text(*sealer, "token-3");
        ASSERT_TRUE(store->keyring.has_value());
        // The keyring gets a key of its own and not a copy of the file's, so older tokens go on
        // needing the key in the file.
        EXPECT_NE(store->keyring, store->file);
        const int with_key = store->keyring_asks;
        EXPECT_EQ(sealer->open(third), std::string("token-3"));
        // The key just used is still at hand, so opening asks the keyring nothing.
        EXPECT_EQ(store->keyring_asks, with_key);

        // A new sealer has no keys in memory and must find both in the store: the file's for the
        // first token and the keyring's for the third.
        const auto later_run = make_token_sealer(store, clock.fn());
        EXPECT_EQ(later_run->open(first), std::string("token-1"));
        EXPECT_EQ(later_run->open(third), std::string("token-3"));
        store->file.reset();
        const auto without_file = make_token_sealer(store, clock.fn());
        EXPECT_EQ(without_file->open(third), std::string("token-3"));
        const auto gone = without_file->open(first);
        ASSERT_FALSE(gone.has_value());
        // Both places answered and neither has the key, so the token is gone for good and not
        // merely out of reach.
        EXPECT_FALSE(gone.error().unreachable);
    }
}

TEST(TokenSealer, WithoutAnyKeyringTokensGoPlainUnlessTheFileHoldsAKey) {
    auto store = std::make_shared<TwoPlaceKeyStore>();
    // No keyring at all differs from a locked one: nothing is sealed and no key is put into the
    // file, so the result is a value that holds nothing.
    store->keyring_place = Place::none;
    ManualClock clock;
    const auto sealed = make_token_sealer(store, clock.fn())->seal("token");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, std::nullopt);
    EXPECT_FALSE(store->file.has_value());

    // A key the file holds from a run whose keyring was locked still seals.
    store->keyring_place = Place::unavailable;
    const std::string under_file = sealed_text(*make_token_sealer(store, clock.fn()), "first");
    ASSERT_TRUE(store->file.has_value());
    store->keyring_place = Place::none;
    const auto sealer = make_token_sealer(store, clock.fn());
    const std::string again = sealed_text(*sealer, "second");
    EXPECT_EQ(sealer->open(under_file), std::string("first"));
    EXPECT_EQ(sealer->open(again), std::string("second"));
}

TEST(TokenSealer, ATokenUnderAKeyringThatIsLockedNowIsReadAgainNotLost) {
    auto store = std::make_shared<TwoPlaceKeyStore>();
    ManualClock clock;
    // The sealer that made this token is dropped at once, so from here on its key exists only in
    // the store.
    const std::string under_keyring = sealed_text(*make_token_sealer(store, clock.fn()), "kept");
    ASSERT_TRUE(store->keyring.has_value());

    // Another run: the keyring is locked. Its first write seals under the file's key; the
    // token sealed under the keyring's key is not taken for gone, whatever key the file holds.
    store->keyring_place = Place::unavailable;
    const auto sealer = make_token_sealer(store, clock.fn());
    const std::string under_file = sealed_text(*sealer, "meanwhile");
    ASSERT_TRUE(store->file.has_value());
    // Tried twice, because a first failure must not be remembered as final.
    for (int i = 0; i < 2; ++i) {
        const auto locked = sealer->open(under_keyring);
        ASSERT_FALSE(locked.has_value());
        EXPECT_TRUE(locked.error().unreachable);
        EXPECT_EQ(locked.error().message, "the keyring is locked");
    }
    EXPECT_EQ(sealer->open(under_file), std::string("meanwhile"));

    // Opening is not held back by the write's wait: once unlocked, the token opens, and the
    // next write seals under the keyring's key again.
    store->keyring_place = Place::open;
    // The same sealer with the clock not moved: the retry wait after the failed write is still
    // running, yet opening asks the keyring.
    EXPECT_EQ(sealer->open(under_keyring), std::string("kept"));
    const auto again = make_token_sealer(store, clock.fn());
    EXPECT_EQ(again->open(under_file), std::string("meanwhile"));

    // A keyring that answers without the key, or no keyring at all, and no key in the file
    // that opens it: the token is gone. A file that cannot be read is asked again.
    struct Case {
        const char* name;
        Place place;
        bool file_fails;
        bool unreachable;
    };
    // In each case the keyring has lost its key, while the file has one that does not fit this
    // token. When the file cannot be read, the right key might still be in it, so only that case
    // counts as unreachable.
    for (const Case& c : {
             Case{"an open keyring without the key", Place::open, false, false},
             Case{"no keyring on this computer", Place::none, false, false},
             Case{"the file cannot be read", Place::open, true, true},
         }) {
        SCOPED_TRACE(c.name);
        store->keyring.reset();
        store->keyring_place = c.place;
        store->file_fails = c.file_fails;
        const auto gone = make_token_sealer(store, clock.fn())->open(under_keyring);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().unreachable, c.unreachable);
    }
    // The store is still in the state of the last case, with a file that cannot be read. Damaged
    // text is final all the same, since no key could open it.
    const auto damaged = make_token_sealer(store, clock.fn())->open("ntsealed1:AAAA");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_FALSE(damaged.error().unreachable);
}

TEST(TokenSealer, WithNoPlaceForAKeySealingFails) {
    auto store = std::make_shared<TwoPlaceKeyStore>();
    store->keyring_place = Place::unavailable;
    store->file_fails = true;
    // A locked keyring and a failing file leave no place for a key. That is an error, whereas a
    // computer without a keyring gets the answer to write plain.
    const auto sealed = make_token_sealer(store)->seal("secret");
    ASSERT_FALSE(sealed.has_value());
    // The error text must not carry the token that was to be sealed.
    EXPECT_EQ(sealed.error().find("secret"), std::string::npos);
}

// ---- The async mutex --------------------------------------------------------------------------

TEST(AsyncMutex, WaitersTakeTurnsWithoutHoldingAThread) {
    // With one thread, a waiter that blocked instead of suspending would stop the whole runtime,
    // and the test would hang at the other task below.
    Runtime runtime(1);
    AsyncMutex mutex;
    std::vector<int> order;
    std::vector<std::future<TaskResult<void>>> done;
    // The test takes the mutex first, so that all five tasks have to queue for it.
    ASSERT_TRUE(mutex.try_lock());
    // The mutex, the list and the number are passed as arguments and not captured. The lambda
    // object is gone after this statement, while a coroutine keeps its parameters until it ends.
    for (int i = 0; i < 5; ++i)
        done.push_back(spawn_future(runtime, [](AsyncMutex& m, std::vector<int>& out,
                                                int n) -> boost::asio::awaitable<void> {
            auto held = co_await m.lock();
            out.push_back(n);
        }(mutex, order, i)));
    // The one runtime thread is free while they wait: another task still runs.
    auto other = spawn_future(runtime, []() -> boost::asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(*other.get(), 7);
    mutex.unlock();
    for (auto& d : done)
        EXPECT_TRUE(d.get().has_value());
    // The turns follow the order in which the tasks were started. The list can be read here
    // without a lock, because all five have finished.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Succeeds only if the last waiter gave the mutex back when it ended.
    EXPECT_TRUE(mutex.try_lock());
}

// ---- Deletion answers ---------------------------------------------------------------------------

TEST(DeletionAnswers, Readers) {
    const auto info = read_deletion_info(json::parse(
        R"({"email":"e","can_wait":true,"wait_until":"2030-01-01T01:00:00+01:00","scheduled":"soon"})"));
    // A date that does not parse, here "soon", becomes null instead of refusing the answer, and
    // the offset in wait_until is worked into UTC.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(deletion_info_json(*info),
              R"({"email":"e","can_wait":true,"wait_until":"2030-01-01T00:00:00Z","scheduled":null})");
    // can_wait must be a real boolean, since the string "true" is refused, and the email may not
    // be missing.
    EXPECT_FALSE(read_deletion_info(json::parse(R"({"email":"e","can_wait":"true"})")));
    EXPECT_FALSE(read_deletion_info(json::parse(R"({"can_wait":false})")));
    EXPECT_FALSE(read_deletion_info(nullptr));

    const auto scheduled = read_deletion_state(
        json::parse(R"({"status":"scheduled","delete_at":"2030-05-01T00:00:00.5Z"})"));
    ASSERT_TRUE(scheduled.has_value());
    // The fraction .5 comes back as three digits of milliseconds.
    EXPECT_EQ(deletion_state_json(*scheduled),
              R"({"status":"scheduled","delete_at":"2030-05-01T00:00:00.500Z"})");
    // A scheduled deletion is of no use without its time, so it is refused. So are an unknown
    // status and one with a capital letter.
    EXPECT_FALSE(read_deletion_state(json::parse(R"({"status":"scheduled"})")));
    EXPECT_FALSE(read_deletion_state(json::parse(R"({"status":"active"})")));
    EXPECT_FALSE(read_deletion_state(json::parse(R"({"status":"Deleted"})")));
    // The status kept needs no time, so a delete_at of the wrong type is passed over instead of
    // refusing the answer.
    EXPECT_EQ(read_deletion_state(json::parse(R"({"status":"kept","delete_at":3})"))->delete_at,
              std::nullopt);
}

TEST(DeletionAnswers, Refusals) {
    struct Case {
        std::uint16_t status;
        const char* body;
        ErrorCode code;
        ErrorReason detail;
        const char* message;
    };
    // A 401 means signed out whatever the body says, while a 403 is told apart by its error word.
    // The pending mark counts only as the boolean true; the number 1 is read as payments not
    // stopped. The 500 and 502 rows, without a usable error word, become a service failure that
    // names the status.
    const std::vector<Case> cases{
        {401, R"({"error":"payments"})", ErrorCode::invalid_request, ErrorReason::signed_out,
         "Not signed in"},
        {400, R"({"error":"when"})", ErrorCode::invalid_request, ErrorReason::no_paid_time,
         "No paid time is left to wait for"},
        {403, R"({"error":"fresh"})", ErrorCode::invalid_request, ErrorReason::fresh_sign_in,
         "The sign-in is too old to delete the account"},
        {403, R"({"error":"review"})", ErrorCode::invalid_request, ErrorReason::review_account,
         "The review account is not deleted"},
        {403, R"({"error":"session"})", ErrorCode::invalid_request, ErrorReason::signed_out,
         "Not signed in"},
        {409, R"({"error":"payments","pending":true})", ErrorCode::network,
         ErrorReason::payment_pending, "A payment is still being processed; nothing was deleted"},
        {409, R"({"error":"payments","pending":1})", ErrorCode::network,
         ErrorReason::payments_not_stopped, "Payments could not be stopped; nothing was deleted"},
        {409, R"({"error":"payments"})", ErrorCode::network, ErrorReason::payments_not_stopped,
         "Payments could not be stopped; nothing was deleted"},
        {500, R"({"error":7})", ErrorCode::network, ErrorReason::service_failed,
         "billing answered 500"},
        {502, "null", ErrorCode::network, ErrorReason::service_failed, "billing answered 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto e = map_deletion_error(c.status, json::parse(c.body));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(DeletionAnswers, ANoteIsRecentForThirtyDays) {
    using std::chrono::seconds;
    const auto now = *parse_rfc3339_utc("2030-06-01T00:00:00Z");
    AccountRecord record;
    const auto noted = [&](std::chrono::system_clock::duration ago, const char* email) {
        record.deletion_sent = records::SentDeletion{email, now - ago};
        return deletion_sent_recently(record, "ann@x.yz", now);
    };
    EXPECT_TRUE(noted(std::chrono::hours(24 * 29), "ann@x.yz"));
    // Thirty days are 30 * 86'400 = 2'592'000 seconds. At exactly that age the note no longer
    // counts; one second less still does.
    EXPECT_FALSE(noted(seconds(2'592'000), "ann@x.yz"));
    EXPECT_TRUE(noted(seconds(2'591'999), "ann@x.yz"));
    // A negative age puts the note an hour into the future, as after a clock was set back; it
    // still counts as recent.
    EXPECT_TRUE(noted(-std::chrono::hours(1), "ann@x.yz"));
    // Addresses are compared to the letter, so a capital makes it a different account.
    EXPECT_FALSE(noted(seconds(5), "Ann@x.yz"));
    // With somebody else signed in, the note does not count even though its own address matches;
    // it does again once the session has that address.
    record.session = Session{"a", "r", 0, "bob@x.yz"};
    EXPECT_FALSE(noted(seconds(5), "ann@x.yz"));
    record.session->email = "ann@x.yz";
    EXPECT_TRUE(noted(seconds(5), "ann@x.yz"));
}

}  // namespace
}  // namespace nt::account
