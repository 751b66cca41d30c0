#pragma once
// Failures of the network layer. The kind lets callers branch (retry on I/O, stop on bad input);
// the status and body prefix carry what an HTTP peer answered when that is the failure.

#include <cstddef>
#include <string>
#include <system_error>

#include "base/error/error.hpp"

namespace base::net {

enum class NetErrorKind {
  InvalidInput,   // bad URL, bad header value, bad proxy setting: retrying cannot help
  Io,             // resolve, connect, read or write failed
  Timeout,        // the deadline passed
  Tls,            // TLS handshake or certificate verification failed
  ProxyRejected,  // the proxy refused the tunnel or answered something unreadable
  HttpStatus,     // a WebSocket upgrade answered with something other than 101
  BodyTooLarge,   // the response body passed the configured limit
  Protocol,       // the peer broke HTTP or WebSocket framing
  Closed,         // the connection is already closed
};

struct NetError {
  NetErrorKind kind = NetErrorKind::Io;
  std::string message;
  std::error_code code;      // the underlying system or library error, when there is one
  unsigned status = 0;       // HTTP status for HttpStatus and ProxyRejected (when one was read)
  std::string body_prefix;   // start of the refusing response's body (HttpStatus)
  // A connection was made, so the request may have reached the peer (a write must then be treated
  // as possibly carried out). False when building the request or connecting failed.
  bool request_sent = false;

  base::Error to_error() const {
    if (code) return base::Error(message, base::Error::from_code(code));
    return base::Error(message);
  }
};

// Bytes of a refusing response's body kept for the error.
inline constexpr std::size_t kBodyPrefixLimit = 1024;

}  // namespace base::net
