#pragma once

// TLS of the relay connection: the client settings every connection of a task shares, and
// what one connection's stream needs for the relay's host name.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"

typedef struct ssl_st SSL;

namespace nt::sync {

// Made once per connection task and lent to each of its connections.
using RelayTlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// TLS 1.2 and 1.3 only, with AES-256-GCM, AES-128-GCM and ChaCha20-Poly1305 (ECDHE with
// ECDSA or RSA keys under 1.2), key exchange over X25519, P-256 or P-384, and the server
// verified against the built-in root authorities only (never the machine's certificate
// folders). extra_anchor, when not empty, names a PEM file of one more authority; only tests
// and the test host pass one. An unreadable extra anchor is reported on standard error and
// left out, so the connections then fail their certificate check. Any other failure here is
// a fault of the build and stops the program.
RelayTlsConfig build_relay_tls_config(const std::filesystem::path& extra_anchor = {});

// Prepares one connection's TLS before its handshake: the server name sent (not for an
// address literal, which the name extension may not carry) and the name or address the
// certificate must be issued for. host is the relay address's host, "[::1]" brackets allowed.
// The error text holds "tls".
TextResult<void> prepare_relay_tls_stream(SSL* ssl, std::string_view host);

// The text of a failed TLS handshake, with the certificate check's reason when the server's
// certificate was refused ("tls handshake failed: certificate verify failed: certificate has
// expired"). It always contains "tls", so the failure is classed as one of TLS.
std::string relay_tls_failure_text(const boost::system::error_code& error, SSL* ssl);

// How many authorities the configuration trusts (the built-in set plus an extra anchor).
std::size_t relay_tls_anchor_count(const RelayTlsConfig& config);

}  // namespace nt::sync
