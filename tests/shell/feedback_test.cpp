/*
 * Exercises feedback from the user's raw input to the service's reply: validation turns a Feedback
 * into a record, the record becomes a JSON body, and the HTTP status or the transport error
 * becomes a CommandError with a reason. Several tests loop over a table and stream a label or
 * input into the expectation, so that a failure names its row. The report and system line are
 * compared as exact text, which makes line order and spacing part of what is checked. Two tests go
 * beyond plain calls: one posts to a local HTTPS server, the other forks a child for each case.
 */
#include "shell/feedback.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/error.hpp"
#include "platform/system_facts.hpp"
#include "support/https_server.hpp"

namespace nt::shell {
namespace {

// times counts pieces, not bytes, so the same helper builds inputs measured in characters even
// when a piece takes several bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Builds a request that is valid apart from what the caller varies. An omitted address or report
// stays nullopt, which is a different input from a blank string that the validator has to turn
// into none.
Feedback feedback(std::string message, std::optional<std::string> email = std::nullopt,
                  std::optional<std::string> report = std::nullopt) {
    Feedback f;
    f.kind = FeedbackKind::idea;
    f.message = std::move(message);
    f.language = "en";
    f.email = std::move(email);
    f.report = std::move(report);
    return f;
}

// Reports, library status and update comparisons all carry the product's version.
TEST(FeedbackReport, CarriesTheProductVersion) {
    // The expected version is a literal, so raising the product's version means editing this line
    // as well.
    EXPECT_EQ(feedback_app_version(), "2.29.0");
}

TEST(FeedbackRequest, ChecksInOrderAndCountsCharacters) {
    struct Case {
        const char* what;
        Feedback input;
        // An empty string is not the same as none: the request is refused, but its error carries
        // no detail, as for the report of 10001 characters.
        std::optional<std::string> reason;  // none: accepted
        std::string message;
    };
    // U+1F600 takes four bytes in UTF-8, so 5000 of them are 20000 bytes. A limit counted in bytes
    // would refuse that row.
    const std::string emoji = "\U0001F600";
    // Some rows pin the order of the steps. Two spaces, 5000 letters and a newline are 5003
    // characters yet pass, so trimming comes before counting. An empty message with the address
    // "bad" reports the message, so emptiness is checked before the address. U+3000, the
    // ideographic space, counts as blank too.
    const Case cases[] = {
        {"spaces only", feedback("  \t\u3000 "), "empty_message", "The message is empty"},
        {"5000 four-byte characters", feedback(repeat(emoji, 5000)), std::nullopt, ""},
        {"5001 characters", feedback(repeat("a", 5001)), "message_too_long",
         "The message is longer than 5000 characters"},
        {"5000 after trimming", feedback("  " + repeat("a", 5000) + "\n"), std::nullopt, ""},
        {"bad address", feedback("hi", "a@b"), "invalid_email",
         "The email address does not look right"},
        {"blank address counts as none", feedback("hi", "   "), std::nullopt, ""},
        {"report of 10000", feedback("hi", std::nullopt, repeat("r", 10000)), std::nullopt, ""},
        {"report of 10001", feedback("hi", std::nullopt, repeat("r", 10001)), "",
         "The report is too long"},
        {"empty message wins over a bad address", feedback("", "bad"), "empty_message",
         "The message is empty"},
    };
    for (const auto& c : cases) {
        const auto r = validate_feedback_request(c.input, "1.0.0", "Linux, x86_64");
        if (!c.reason) {
            // The streamed text is evaluated only when the expectation fails, so r.error() is not
            // touched on a successful result.
            EXPECT_TRUE(r) << c.what << ": " << r.error().message;
            continue;
        }
        // ASSERT leaves the test if the request was accepted, because the lines below read
        // r.error(), which exists only on a failed result.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, ErrorCode::invalid_request) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
        EXPECT_EQ(r.error().detail ? std::string(error_reason_name(*r.error().detail)) : "",
                  *c.reason)
            << c.what;
    }
}

// Message and address are trimmed, while a report with content keeps its outer spaces. Over-long
// context is cut instead of refused: 45 nines become 40, 120 letters become 100, and the 16
// characters of the language tag become the 10 of "pt-BR-extr".
TEST(FeedbackRequest, ShapesThePostedRecord) {
    Feedback f = feedback("  Dark mode please \n", "  me@example.org ", "  report kept as is  ");
    f.language = "pt-BR-extra-long";
    const auto r = validate_feedback_request(f, repeat("9", 45), repeat("s", 120));
    ASSERT_TRUE(r);
    // Comparing the whole body as text also fixes the order of the members and the constant source
    // "app".
    EXPECT_EQ(records::feedback_submission_body(*r),
              R"({"kind":"idea","message":"Dark mode please","email":"me@example.org",)"
              R"("report":"  report kept as is  ","app_version":")" +
                  repeat("9", 40) + R"(","os":")" + repeat("s", 100) +
                  R"(","language":"pt-BR-extr","source":"app"})");

    // A blank address and a blank report both become JSON null, neither an empty string nor a
    // missing key.
    const auto bare = validate_feedback_request(feedback("x", " ", "\n"), "1", "L");
    ASSERT_TRUE(bare);
    EXPECT_EQ(records::feedback_submission_body(*bare),
              R"({"kind":"idea","message":"x","email":null,"report":null,"app_version":"1",)"
              R"("os":"L","language":"en","source":"app"})");
}

TEST(EmailAddresses, FollowThePlausibilityRule) {
    const std::pair<std::string, bool> cases[] = {
        {"a@b.cd", true},
        {"first.last@mail.example.co.uk", true},
        {"a@b.c", false},
        {"@b.cd", false},
        {"a@.bc", false},
        {"a@bcd", false},
        {"a b@c.de", false},
        {"a@c.de\u00a0", false},
        {"a@b@c.de", false},
        {repeat("a", 250) + "@b.cd", false},
        {repeat("a", 249) + "@b.cd", true},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(looks_like_email_address(text), want) << text;
}

TEST(ReportLines, HideTheHomeFolderAndWebAddresses) {
    const std::string home = "/home/Ana";
    // The home folder is matched as text, without regard to case and not by path component, so
    // "/home/anax" also begins with it and becomes "~x".
    EXPECT_EQ(hide_profile_folder("at /HOME/ana/.config/x and /home/anax", home),
              "at ~/.config/x and ~x");
    // Plain prefix matching would give "~c/d" here. A home folder as short as "/ab" is not
    // replaced, so it cannot rewrite unrelated paths.
    EXPECT_EQ(hide_profile_folder("/abc/d", std::string_view("/ab")), "/abc/d");
    EXPECT_EQ(hide_profile_folder("/home/Ana", std::nullopt), "/home/Ana");
    // Lower-casing is Unicode's: a capital with a diaeresis matches its small form.
    EXPECT_EQ(hide_profile_folder("/home/\u00c4SA/f", std::string_view("/home/\u00e4sa")), "~/f");
    EXPECT_EQ(redact_report_line("failed in /HOME/ANA/x  see https://x.test/a www.y.test ok", home),
              "failed in ~/x  see <link> <link> ok");
}

// The detail holds both a home path and a web address, so the report has to redact it. The second
// browser has neither version nor protocol, which the report must show as question marks.
CaptureReport capture_with_contacts() {
    CaptureReport c;
    c.state = "connected";
    c.route = "channel";
    c.detail = "listening at /home/ana/run, docs at http://help.test/";
    c.protocol = 2;
    c.browsers.push_back({"Chrome", "1.4.0", 2, "2026-12-01T10:00:00Z"});
    c.browsers.push_back({"Firefox", std::nullopt, std::nullopt, "2026-11-30T08:00:00Z"});
    return c;
}

TEST(FeedbackReport, HasItsLinesInOrder) {
    // The system line contains the home folder as well, to show that redaction covers this line
    // and not just the capture detail.
    const std::string system_line = "Debian 12 (kernel 6.1.0), x86_64 in /home/ana";
    EXPECT_EQ(build_feedback_report("1.2.3", {&system_line, 1}, capture_with_contacts(), "de",
                                    std::string_view("/home/ana")),
              "Noral Tac 1.2.3\n"
              "Debian 12 (kernel 6.1.0), x86_64 in ~\n"
              "Language: de\n"
              "Capture: connected (channel)\n"
              "Detail: listening at ~/run, docs at <link>\n"
              "Protocol: 2\n"
              "Chrome: extension 1.4.0, protocol 2, last seen 2026-12-01T10:00:00Z\n"
              "Firefox: extension ?, protocol ?, last seen 2026-11-30T08:00:00Z");

    // With no route, detail, browsers or system lines, those parts vanish altogether: no empty
    // parentheses after "none", no bare "Detail:" line, and the language follows the product line
    // directly.
    CaptureReport quiet;
    quiet.state = "none";
    quiet.protocol = 2;
    EXPECT_EQ(build_feedback_report("1.2.3", {}, quiet, "en", std::nullopt),
              "Noral Tac 1.2.3\nLanguage: en\nCapture: none\nProtocol: 2");
}

TEST(SystemLine, NamesTheDistributionKernelAndArchitecture) {
    using platform::describe_system;
    using platform::SystemRelease;
    // Either half of SystemRelease may be missing. Without a distribution the line starts with
    // "Linux", without a kernel the parentheses go, and the architecture ends the line in all four
    // combinations.
    EXPECT_EQ(describe_system(SystemRelease{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"},
                              "x86_64"),
              "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), x86_64");
    EXPECT_EQ(describe_system(SystemRelease{std::nullopt, "6.1.0"}, "x86_64"),
              "Linux (kernel 6.1.0), x86_64");
    EXPECT_EQ(describe_system(SystemRelease{"Fedora 41", std::nullopt}, "aarch64"),
              "Fedora 41, aarch64");
    EXPECT_EQ(describe_system(SystemRelease{}, "x86_64"), "Linux, x86_64");

    // PRETTY_NAME wins although NAME comes first in the text, so the reader cannot stop at the
    // first name it finds.
    EXPECT_EQ(platform::distribution_from_os_release(
                  "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Without PRETTY_NAME, NAME and VERSION are joined by a space. The comment line is skipped,
    // and the single quotes are removed while the double quotes inside them stay.
    EXPECT_EQ(platform::distribution_from_os_release("# c\nNAME=Arch\nVERSION='rolling \"x\"'\n"),
              "Arch rolling \"x\"");
    EXPECT_EQ(platform::distribution_from_os_release("NAME=\"A \\\"B\\\"\"\n"), "A \"B\"");
    // ID alone is not taken as a name. The nullopt is the value for which describe_system writes
    // "Linux".
    EXPECT_EQ(platform::distribution_from_os_release("ID=debian\n"), std::nullopt);

    // The name and kernel depend on the machine running the test, so just the ending is checked.
    const std::string here = platform::describe_this_system();
    EXPECT_TRUE(here.ends_with(", " + std::string(platform::build_architecture()))) << here;
}

// Fixed answers to the question whether a proxy script is configured. Passed as function pointers,
// they let failures be classified without reading the desktop's settings.
bool always_script() {
    return true;
}
bool never_script() {
    return false;
}

TEST(FeedbackSend, TellsFailuresApart) {
    struct Case {
        http::Error error;
        bool proxy_fixed;
        bool (*script)();
        ErrorReason want;
    };
    // Text about a proxy tunnel gives proxy_failed in two rows whose kind and other columns all
    // differ. For a plain connection failure, a proxy is suspected only if none was fixed and the
    // script callback says yes; with proxy_fixed set, the same error stays no_connection. A
    // timeout is put down to the service even when a script is configured.
    const Case cases[] = {
        {{http::ErrorKind::connection, "CONNECT tunnel failed, response 403"},
         false,
         &always_script,
         ErrorReason::proxy_failed},
        {{http::ErrorKind::other, "proxy said: tunnel error"},
         true,
         &never_script,
         ErrorReason::proxy_failed},
        {{http::ErrorKind::connection, "Could not connect"},
         false,
         &always_script,
         ErrorReason::no_connection_or_proxy},
        {{http::ErrorKind::connection, "Could not connect"},
         false,
         &never_script,
         ErrorReason::no_connection},
        {{http::ErrorKind::connection, "Could not connect"},
         true,
         &always_script,
         ErrorReason::no_connection},
        {{http::ErrorKind::timeout, "Timeout was reached"},
         false,
         &always_script,
         ErrorReason::service_failed},
    };
    for (const auto& c : cases) {
        const CommandError e = classify_feedback_send_failure(c.error, c.proxy_fixed, c.script);
        EXPECT_EQ(e.code, ErrorCode::network) << c.error.message;
        EXPECT_EQ(e.detail, c.want) << c.error.message;
        // The transport's own text is passed on unchanged; the classification shows in the detail
        // alone.
        EXPECT_EQ(e.message, c.error.message);
    }
}

TEST(FeedbackSend, MapsTheServiceAnswers) {
    struct Case {
        long status;
        std::string body;
        std::optional<ErrorCode> code;
        std::optional<ErrorReason> reason;
        std::string message;
    };
    // A 400 blames a field only when its JSON body names one as a string: "not json" and the
    // number 5 both fall back to service_failed. Status 407 is put down to the proxy, not the
    // service. 599 has no standard reason phrase, hence the placeholder text in its message.
    const Case cases[] = {
        {204, "", std::nullopt, std::nullopt, ""},
        {400, R"({"field":"email"})", ErrorCode::invalid_request, ErrorReason::invalid_email,
         "The service refused the email address"},
        {400, R"({"field":"message"})", ErrorCode::invalid_request, ErrorReason::message_too_long,
         "The service refused the message"},
        {400, "not json", ErrorCode::network, ErrorReason::service_failed,
         "The feedback service answered 400 Bad Request"},
        {400, R"({"field":5})", ErrorCode::network, ErrorReason::service_failed,
         "The feedback service answered 400 Bad Request"},
        {407, "", ErrorCode::network, ErrorReason::proxy_failed, "The proxy asks for a sign-in"},
        {429, "", ErrorCode::network, ErrorReason::too_many_messages,
         "Too many messages in the last hour"},
        {503, "", ErrorCode::network, ErrorReason::service_failed,
         "The feedback service answered 503 Service Unavailable"},
        {599, "", ErrorCode::network, ErrorReason::service_failed,
         "The feedback service answered 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        const auto r = feedback_answer_outcome(c.status, c.body);
        if (!c.code) {
            EXPECT_TRUE(r) << c.status;
            continue;
        }
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().code, *c.code) << c.status;
        EXPECT_EQ(r.error().detail, c.reason) << c.status;
        EXPECT_EQ(r.error().message, c.message) << c.status;
    }
}

TEST(FeedbackSend, PostsToARealServer) {
    test::TempDir dir;
    const auto www = dir.path() / "www";
    std::filesystem::create_directory(www);
    test::TestCertificates certs;
    ASSERT_TRUE(test::make_test_certificates(dir.path(), certs));
    test::HttpsServer server(dir.path(), www, certs);
    ASSERT_TRUE(server.running());

    const auto record = validate_feedback_request(feedback("hello"), "1.0.0", "Linux, x86_64");
    ASSERT_TRUE(record);
    // Each service gets the test's own certificate authority, since the server's certificate is
    // made on the spot and no system store knows it.
    auto service = [&](std::string path) {
        return FeedbackService{server.url(path), certs.ca.string(), &always_script};
    };
    EXPECT_TRUE(post_feedback(service("/echo"), *record));
    // The query decodes to {"field":"email"} and asks the server for a 400 with that body, so a
    // real exchange ends in the same mapping as the table of service answers.
    const auto refused =
        post_feedback(service("/status/400?body=%7B%22field%22%3A%22email%22%7D"), *record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, ErrorReason::invalid_email);

    // Nothing listens there: a connection failure.
    const auto closed = post_feedback(
        FeedbackService{"https://127.0.0.1:1/f", certs.ca.string(), &always_script}, *record);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, ErrorCode::network);
    // The callback in the service is always_script, so the failure is reported as a possible proxy
    // problem. With never_script the classification would be no_connection.
    EXPECT_EQ(closed.error().detail, ErrorReason::no_connection_or_proxy);

    const auto none = post_feedback(FeedbackService{}, *record);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "This build has no feedback service");
}

// The desktop's proxy settings, read through a key-file settings backend in a child process:
// the backend and the configuration folder are fixed at a process's first use of settings,
// which nothing else in this program makes.
TEST(ProxySettings, ReportAnAutoConfigurationScript) {
    struct Case {
        std::string keyfile;
        bool want;
    };
    // Both settings count: mode 'auto' with an empty address gives false, and an address left
    // behind under 'manual' is ignored. An empty key file leaves the defaults in force.
    const Case cases[] = {
        {"[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.test/wpad.dat'\n", true},
        {"[system/proxy]\nmode='auto'\nautoconfig-url=''\n", false},
        {"[system/proxy]\nmode='manual'\nautoconfig-url='http://wpad.test/wpad.dat'\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        test::TempDir config;
        std::filesystem::create_directories(config.path() / "glib-2.0" / "settings");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child is forked to read it.
        std::ofstream(config.path() / "glib-2.0" / "settings" / "keyfile") << c.keyfile;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
            ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
            // The answer travels back as the exit status, 1 for true. Leaving through _exit skips
            // destructors and exit handlers copied from the parent, so the child neither deletes
            // the folder nor flushes the parent's buffered output again.
            const bool r = platform::desktop_uses_proxy_auto_config();
            ::_exit(r ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status. Without this check a crash could pass for
        // the answer false.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) == 1, c.want) << c.keyfile;
    }
}

}  // namespace
}  // namespace nt::shell
