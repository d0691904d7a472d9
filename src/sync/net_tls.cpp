/*
 * Builds the TLS client context that a task's connections share, then fits each connection's own
 * SSL object with the host it must reach. The two halves depend on each other: the context demands
 * a certificate chain ending in one of its anchors, while the per-stream step adds the name or
 * address that certificate must carry. That step therefore has to run before the handshake.
 * Failures while building the shared settings abort the program, except for an unreadable extra
 * anchor; failures tied to one host come back as error text.
 */
#include "sync/net_tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "sync/net_tls_anchors.hpp"

namespace nt::sync {

namespace {

// The TLS 1.3 suites, and the ECDHE suites of TLS 1.2 with the same ciphers; nothing with
// CBC, RSA key exchange or SHA-1.
constexpr const char* k_tls13_suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* k_tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* k_groups = "X25519:P-256:P-384";

[[noreturn]] void build_fault(const char* what) {
    std::fprintf(stderr, "the relay's TLS settings cannot be made: %s\n", what);
    std::abort();
}

// The BIO reads the PEM text in place, and the parsed certificate does not refer to it, so the BIO
// can go before the result is checked. The store takes its own reference to the certificate, which
// is why ours is released whether or not the add succeeded.
void add_embedded_anchors(X509_STORE* store) {
    for (std::string_view pem : embedded_relay_anchor_pems()) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr)
            build_fault("out of memory");
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (cert == nullptr)
            build_fault("a built-in root certificate does not read");
        const int added = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        if (added != 1)
            build_fault("a built-in root certificate is not taken");
    }
}

// Turns "[::1]" into "::1" and leaves "::1" or a host name as it is; "[]" becomes empty, which the
// caller rejects. The result is a view into the argument.
std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

RelayTlsConfig build_relay_tls_config(const std::filesystem::path& extra_anchor) {
    auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = config->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        build_fault("the TLS versions");
    // Each call governs its own protocol range: the first sets the TLS 1.3 suites, the second
    // those of TLS 1.2.
    if (SSL_CTX_set_ciphersuites(ctx, k_tls13_suites) != 1 ||
        SSL_CTX_set_cipher_list(ctx, k_tls12_suites) != 1)
        build_fault("no usable cipher suites");
    if (SSL_CTX_set1_groups_list(ctx, k_groups) != 1)
        build_fault("no usable key exchange groups");
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // With no callback, OpenSSL's own verdict stands, and a chain that fails ends the client's
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    // The store starts empty: nothing of the machine's own certificate folders or of the
    // SSL_CERT_FILE and SSL_CERT_DIR variables is ever loaded into it.
    add_embedded_anchors(SSL_CTX_get_cert_store(ctx));
    if (!extra_anchor.empty()) {
        boost::system::error_code error;
        config->load_verify_file(extra_anchor.string(), error);
        if (error) {
            std::fprintf(stderr, "Sync cannot read the extra trust anchor %s: %s\n",
                         extra_anchor.c_str(), error.message().c_str());
            // OpenSSL's error queue belongs to the thread; entries left by the failed load could
            // be mistaken for the error of a later TLS call.
            ERR_clear_error();
        }
    }
    return config;
}

TextResult<void> prepare_relay_tls_stream(SSL* ssl, std::string_view host_text) {
    std::string host(strip_brackets(host_text));
    if (host.empty())
        return text_error("tls: the relay address has no host");
    boost::system::error_code not_address;
    boost::asio::ip::make_address(host, not_address);
    const bool is_address = !not_address;
    // Borrowed from this SSL object, so the expected host is set for one connection and the shared
    // context stays unchanged.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return text_error("tls: the relay address " + host + " cannot be checked");
    } else {
        // A certificate for "*.example.com" can still match "a.example.com", but one for
        // "a*.example.com" matches nothing by its wildcard.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
            SSL_set_tlsext_host_name(ssl, host.data()) != 1)
            return text_error("tls: the relay host name " + host + " cannot be used");
    }
    return {};
}

std::string relay_tls_failure_text(const boost::system::error_code& error, SSL* ssl) {
    std::string text = "tls handshake failed: " + error.message();
    if (ssl != nullptr) {
        // This stays X509_V_OK when the handshake broke for another reason, such as a dropped
        // connection, and then no certificate reason is added.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            text += ": ";
            text += X509_verify_cert_error_string(verify);
        }
    }
    return text;
}

std::size_t relay_tls_anchor_count(const RelayTlsConfig& config) {
    if (!config)
        return 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(config->native_handle()));
    std::size_t count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // A store can also hold revocation lists, which are not authorities and are left out of
        // the count.
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
            ++count;
    }
    return count;
}

}  // namespace nt::sync
