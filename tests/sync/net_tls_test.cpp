#include "sync/net_tls.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/https_server.hpp"
#include "sync/net_tls_anchors.hpp"
#include "sync/tls_listener_support.hpp"

namespace nt::sync {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nt::test::ListenerOptions;
using nt::test::ServerCertificate;
using nt::test::TempDir;
using nt::test::TestCertificates;
using nt::test::TlsListener;

constexpr const char* k_mozilla_folder = "/usr/share/ca-certificates/mozilla";

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for most negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct Handshake {
    bool ok = false;
    std::string text;  // the failure text
};

// One TLS handshake with the relay settings towards 127.0.0.1:port, naming host.
Handshake handshake(const RelayTlsConfig& config, int port, const std::string& host) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    // Dials the loopback address whatever host says, so a row can pair a listener with a name that
    // its certificate does not carry.
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    if (error)
        return {false, "connect: " + error.message()};
    asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, *config);
    // Has to come before the handshake, as the host given here decides which name is sent and
    // which is checked. A refusal returns before any TLS byte goes out.
    if (auto prepared = prepare_relay_tls_stream(tls.native_handle(), host); !prepared)
        return {false, prepared.error().message};
    Handshake out;
    // Kept apart from out.ok, so that a handshake cut off by time can be told from one that was
    // refused.
    bool done = false;
    tls.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
        done = true;
        out.ok = !e;
        if (e)
            out.text = relay_tls_failure_text(e, tls.native_handle());
    });
    // Returns as soon as the handshake ends, since the loop then has no work; the 15 seconds only
    // matter when the peer never answers.
    io.run_for(std::chrono::seconds(15));
    if (!done)
        return {false, "the handshake did not end"};
    return out;
}

// The SHA-256 of a certificate's DER form, to compare sets of certificates.
std::string fingerprint(X509* cert) {
    // The array has room for the largest digest; SHA-256 fills 32 bytes and size says so. The
    // result is raw bytes that may include zeros, so the string is built with its length.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(cert, EVP_sha256(), digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string fingerprint_of_pem(std::string_view pem) {
    // The BIO reads from pem without copying it, and takes a length because a string_view need not
    // end in a zero. Only the first certificate is read, and text without one gives an empty
    // string.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr)
        return {};
    std::string out = fingerprint(cert);
    X509_free(cert);
    return out;
}

class RelayTls : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on both CAs
    // being there.
    void SetUp() override {
        ASSERT_TRUE(nt::test::make_test_certificates(dir_.path(), ca_));
        fs::create_directory(dir_.path() / "other");
        ASSERT_TRUE(nt::test::make_other_certificate_authority(dir_.path() / "other",
                                                               "Unknown test CA", other_ca_));
    }
    // Signs with ca_ unless by points to another CA. It uses EXPECT because ASSERT does not
    // compile in a function that returns a value. Certificates of one test share dir_, so each is
    // given its own stem.
    ServerCertificate cert(const std::string& stem, const std::string& name,
                           nt::test::CertificateOptions options = {},
                           const TestCertificates* by = nullptr) {
        ServerCertificate out;
        EXPECT_TRUE(nt::test::make_server_certificate(by ? *by : ca_, dir_.path(), stem, name, out,
                                                      options));
        return out;
    }

    TempDir dir_;
    TestCertificates ca_;
    TestCertificates other_ca_;
};

// The versions, suites, groups and certificate checks, each against a listener that offers
// exactly what the row says.
TEST_F(RelayTls, HandshakeMatrix) {
    const ServerCertificate good = cert("good", "localhost");
    // The RSA suites below need an RSA key in the certificate. With the ECDSA one above, those
    // rows would fail whatever the client allows.
    const ServerCertificate good_rsa = cert("good-rsa", "localhost", {.rsa = true});
    const ServerCertificate address = cert("address", "127.0.0.1");
    const ServerCertificate wrong_name = cert("wrong", "relay.example.test");
    const ServerCertificate expired = cert("expired", "localhost", {.expired = true});
    const ServerCertificate unknown_ca = cert("unknown", "localhost", {}, &other_ca_);

    // failure_has must be written in lower case, since the failure text is lowered before the
    // search. An empty cipher skips that check.
    struct Row {
        const char* what;
        const ServerCertificate* cert;
        ListenerOptions listener;
        std::string host;
        bool connects;
        std::string version;      // when it connects
        std::string cipher;       // when it connects
        std::string failure_has;  // when it fails, besides "tls"
        bool certificate_refused = false;
    };
    // The refused rows break one rule at a time. The CBC suites have forward secrecy but no AEAD
    // mode, AES128-GCM-SHA256 has AEAD but plain RSA key exchange, and the P-521 row narrows the
    // group alone. The certificate rows leave the listener at its defaults, so only the
    // certificate or the name can be the cause.
    const Row rows[] = {
        {"right name", &good, {}, "localhost", true, "TLSv1.3", "", ""},
        {"TLS 1.3 AES-256-GCM", &good, {.min_version = "1.3", .suites = "TLS_AES_256_GCM_SHA384"},
         "localhost", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", ""},
        {"TLS 1.3 AES-128-GCM", &good, {.min_version = "1.3", .suites = "TLS_AES_128_GCM_SHA256"},
         "localhost", true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", ""},
        {"TLS 1.3 ChaCha20-Poly1305", &good,
         {.min_version = "1.3", .suites = "TLS_CHACHA20_POLY1305_SHA256"}, "localhost", true,
         "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", ""},
        {"TLS 1.2 ECDHE-ECDSA GCM", &good,
         {.max_version = "1.2", .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"}, "localhost", true,
         "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
        {"TLS 1.2 ECDHE-RSA ChaCha20", &good_rsa,
         {.max_version = "1.2", .ciphers = "ECDHE-RSA-CHACHA20-POLY1305"}, "localhost", true,
         "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305", ""},
        {"address literal", &address, {}, "127.0.0.1", true, "TLSv1.3", "", ""},
        {"wrong name", &wrong_name, {}, "localhost", false, "", "", "hostname mismatch", true},
        {"address for a name certificate", &good, {}, "127.0.0.1", false, "", "",
         "ip address mismatch", true},
        {"unknown CA", &unknown_ca, {}, "localhost", false, "", "",
         "unable to get local issuer certificate", true},
        {"expired", &expired, {}, "localhost", false, "", "", "certificate has expired", true},
        {"only TLS 1.2 CBC suites", &good,
         {.max_version = "1.2",
          .ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA"},
         "localhost", false, "", "", "handshake failure"},
        {"TLS 1.2 without forward secrecy", &good_rsa,
         {.max_version = "1.2", .ciphers = "AES128-GCM-SHA256:AES256-GCM-SHA384"}, "localhost",
         false, "", "", "handshake failure"},
        {"only TLS 1.1", &good, {.min_version = "1.1", .max_version = "1.1"}, "localhost", false,
         "", "", "protocol version"},
        {"only P-521", &good, {.groups = "P-521"}, "localhost", false, "", "", "handshake failure"},
    };
    const RelayTlsConfig config = build_relay_tls_config(ca_.ca);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new listener for each row means that first_event() tells of this row's handshake.
        TlsListener listener(dir_.path(), *row.cert, row.listener);
        ASSERT_TRUE(listener.running());
        const Handshake outcome = handshake(config, listener.port(), row.host);
        EXPECT_EQ(outcome.ok, row.connects) << outcome.text;
        const nlohmann::json event = listener.first_event();
        if (row.connects) {
            ASSERT_TRUE(event.is_object());
            EXPECT_EQ(event.value("version", ""), row.version);
            if (!row.cipher.empty()) {
                EXPECT_EQ(event.value("cipher", ""), row.cipher);
            }
            // The server name goes out for names, never for an address.
            const bool is_address = row.host == "127.0.0.1";
            if (is_address) {
                EXPECT_TRUE(event["sni"].is_null()) << event.dump();
            } else {
                EXPECT_EQ(event.value("sni", ""), row.host) << event.dump();
            }
        } else {
            // OpenSSL mixes cases, as in "IP address mismatch", which matches the row's "ip
            // address mismatch" only once lowered.
            const std::string text = lower(outcome.text);
            EXPECT_NE(text.find("tls"), std::string::npos) << outcome.text;
            EXPECT_NE(text.find(row.failure_has), std::string::npos) << outcome.text;
            if (row.certificate_refused) {
                EXPECT_NE(text.find("certificate"), std::string::npos) << outcome.text;
            }
        }
    }
}

// The built-in set is the Mozilla folder of the ca-certificates package, certificate for
// certificate, and nothing else is trusted unless a test adds its anchor.
TEST_F(RelayTls, TrustsTheBuiltInMozillaSetOnly) {
    std::set<std::string> folder;
    for (const auto& entry : fs::directory_iterator(k_mozilla_folder)) {
        if (entry.path().extension() == ".crt")
            folder.insert(fingerprint_of_pem(nt::test::read_file(entry.path())));
    }
    // Two empty sets would compare equal, so an empty folder has to fail here.
    ASSERT_FALSE(folder.empty());
    std::set<std::string> embedded;
    for (std::string_view pem : embedded_relay_anchor_pems())
        embedded.insert(fingerprint_of_pem(pem));
    EXPECT_EQ(embedded, folder);
    // The sets hide duplicates, so the built config is counted as well. With 140 certificates in
    // the folder, the counts should be 140, then 141 with the test CA, then 140 again for the
    // missing file.
    EXPECT_EQ(relay_tls_anchor_count(build_relay_tls_config()), folder.size());
    EXPECT_EQ(relay_tls_anchor_count(build_relay_tls_config(ca_.ca)), folder.size() + 1);
    // An unreadable extra anchor adds nothing (and is reported on standard error).
    EXPECT_EQ(relay_tls_anchor_count(build_relay_tls_config(dir_.path() / "missing.pem")),
              folder.size());
}

// The certificate variables and folders of the machine are never read: a server whose CA
// sits in SSL_CERT_FILE and SSL_CERT_DIR is refused.
TEST_F(RelayTls, IgnoresTheSystemCertificatePaths) {
    const ServerCertificate good = cert("good", "localhost");
    const fs::path cert_dir = dir_.path() / "certs";
    fs::create_directory(cert_dir);
    ASSERT_TRUE(nt::test::run_program({"openssl", "rehash", cert_dir.string()}));
    fs::copy_file(ca_.ca, cert_dir / "test-ca.pem");
    // OpenSSL finds a CA in a folder through links named after its subject hash, so rehash has to
    // run after the copy. Without the link the folder would offer nothing, and the refusal would
    // prove nothing about SSL_CERT_DIR.
    ASSERT_TRUE(nt::test::run_program({"openssl", "rehash", cert_dir.string()}));
    ::setenv("SSL_CERT_FILE", ca_.ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", cert_dir.c_str(), 1);
    // Built while both variables are set, and the handshake also runs before they are cleared, so
    // reading them at either moment would let the server in and fail the test.
    const RelayTlsConfig config = build_relay_tls_config();
    TlsListener listener(dir_.path(), good);
    ASSERT_TRUE(listener.running());
    const Handshake outcome = handshake(config, listener.port(), "localhost");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_FALSE(outcome.ok);
    // The certificate has the right name and dates, so the missing issuer is the one reason left
    // to refuse it.
    EXPECT_NE(outcome.text.find("unable to get local issuer certificate"), std::string::npos)
        << outcome.text;
}

TEST(RelayTlsStream, RefusesAnEmptyHost) {
    const RelayTlsConfig config = build_relay_tls_config();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, *config);
    // "[]" is an address literal with nothing between the brackets, so it has to count as empty
    // too. The socket is never connected, since preparing the stream works on the SSL handle
    // alone.
    for (const char* host : {"", "[]"}) {
        auto prepared = prepare_relay_tls_stream(tls.native_handle(), host);
        ASSERT_FALSE(prepared.has_value()) << host;
        EXPECT_NE(prepared.error().message.find("tls"), std::string::npos);
    }
    // The same stream is still accepted after two refusals, now with a bracketed address that has
    // content.
    EXPECT_TRUE(prepare_relay_tls_stream(tls.native_handle(), "[::1]").has_value());
}

}  // namespace
}  // namespace nt::sync
