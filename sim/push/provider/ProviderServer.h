// The push service's provider endpoint on the network: HTTP/2 over TLS on a loopback port, served
// by a thread of its own. It reads each request within fixed bounds and hands the whole request to
// a handler, which answers it once, from any thread. It knows nothing of the phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::sim::provider {

struct Header {
  std::string name;  // lower case, as HTTP/2 sends it
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct ProviderRequest {
  std::string method;           // :method
  std::string path;             // :path
  std::vector<Header> headers;  // the regular headers in the order they came; no pseudo-headers
  std::string body;
  // More than the limit's bytes came: `body` holds none of them and the request is answered as
  // too large whatever else it says.
  bool bodyTooLarge = false;
  // When the request was whole, on the wall clock.
  std::chrono::system_clock::time_point arrived;
};

struct ProviderAnswer {
  int status = 200;
  std::vector<Header> headers;  // such as apns-id; content-type comes with a body
  std::string body;             // JSON, or empty
};

// A request's answer, made once from any thread; later calls do nothing. A request whose reply is
// dropped unanswered is answered 503 with the reason "ServiceUnavailable".
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void answer(ProviderAnswer answer) = 0;
};

// Called on the server's thread for each whole request. It must not block: it hands the request
// on and answers later (or at once; the answer is sent from the server's thread either way).
using RequestHandler = std::function<void(ProviderRequest, std::shared_ptr<Reply>)>;

struct ServerLimits {
  std::size_t maxBody = 5120;                  // a VoIP push's largest payload
  std::size_t maxHeaderListBytes = 16 * 1024;  // one request's headers, as HTTP/2 counts them
  std::size_t maxConnections = 64;             // more are closed at once
  std::uint32_t maxConcurrentStreams = 100;    // per connection, announced in SETTINGS
  std::chrono::milliseconds handshakeTimeout{10'000};  // from accept to a finished TLS handshake
  // A connection with no request open and nothing read is closed (GOAWAY "IdleTimeout").
  std::chrono::milliseconds idleTimeout{300'000};
  // A request whose body has not finished coming is reset (the stream, not the connection).
  std::chrono::milliseconds requestTimeout{10'000};
  // A connection whose client takes none of the answers waiting for it this long is closed: the
  // server stops reading a client that does not read, so each connection holds a bounded output.
  std::chrono::milliseconds sendTimeout{10'000};
};

class ProviderServer {
 public:
  // Listens on `address` (an IPv4 or IPv6 loopback address) at `port` (0: one the system picks),
  // with a certificate made now for 127.0.0.1, ::1 and localhost. Null with `*error` saying why
  // when it cannot.
  static std::unique_ptr<ProviderServer> start(const std::string& address, std::uint16_t port,
                                               RequestHandler handler, ServerLimits limits,
                                               std::string* error);
  virtual ~ProviderServer() = default;  // stops the thread and closes every connection

  virtual std::uint16_t port() const = 0;
  // The certificate clients must trust, in PEM (self-signed; no key).
  virtual const std::string& certificatePem() const = 0;
};

}  // namespace velto::sim::provider
