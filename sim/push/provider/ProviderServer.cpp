#include "sim/push/provider/ProviderServer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sim/foundation/SelfSignedCertificate.h"

namespace velto::sim::provider {

namespace {

using Clock = std::chrono::steady_clock;

// Answers a connection may hold, serialised but not yet taken by its client, before the server
// stops reading that client: whoever sends must also read.
constexpr std::size_t kOutputBound = 64 * 1024;
// What one connection may read in one turn of the loop, so that a busy client does not hold up
// the others.
constexpr std::size_t kReadPerTurn = 64 * 1024;
// The most plaintext handed to TLS at once: one record.
constexpr std::size_t kRecordSize = 16 * 1024;
// After accept fails for want of resources, the pause before accepting again.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string errnoText(int error) {
  return std::system_category().message(error);
}

// An answer on its way from a Reply, on any thread, to the server's thread.
struct Posted {
  std::uint64_t connection;
  std::int32_t stream;
  ProviderAnswer answer;
};

// What the replies share with the server; it outlives the server when a reply does.
class Mailbox {
 public:
  explicit Mailbox(int wakeFd) : wakeFd_(wakeFd) {}

  void post(Posted posted) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    posted_.push_back(std::move(posted));
    wakeLocked();
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      wakeLocked();
    }
  }
  std::vector<Posted> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(posted_, {});
  }
  // From now on nothing is posted and the wake descriptor is never written: it may be closed.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    posted_.clear();
  }

 private:
  void wakeLocked() {
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
      // A full counter: the loop is awake already.
    }
  }

  std::mutex mutex_;
  bool closed_ = false;
  const int wakeFd_;
  std::vector<Posted> posted_;
};

class StreamReply final : public Reply {
 public:
  StreamReply(std::shared_ptr<Mailbox> mailbox, std::uint64_t connection, std::int32_t stream)
      : mailbox_(std::move(mailbox)), connection_(connection), stream_(stream) {}
  ~StreamReply() override {
    if (!answered_.exchange(true)) {
      mailbox_->post({connection_, stream_, {503, {}, R"({"reason":"ServiceUnavailable"})"}});
    }
  }

  void answer(ProviderAnswer answer) override {
    if (!answered_.exchange(true)) {
      mailbox_->post({connection_, stream_, std::move(answer)});
    }
  }

 private:
  const std::shared_ptr<Mailbox> mailbox_;
  const std::uint64_t connection_;
  const std::int32_t stream_;
  std::atomic<bool> answered_{false};
};

struct Stream {
  std::string method;
  std::string path;
  std::vector<Header> headers;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  std::string body;
  bool bodyTooLarge = false;
  Clock::time_point began;
  std::chrono::system_clock::time_point arrived;
  bool whole = false;     // END_STREAM came: the request went to the handler
  bool reset = false;     // it did not finish in time
  bool answered = false;  // an answer was submitted
  std::string answerBody;
  std::size_t answerSent = 0;
};

struct Connection {
  enum class State { handshaking, open, closing };

  Connection(std::uint64_t id_, int fd_, Clock::time_point now)
      : id(id_), fd(fd_), accepted(now), lastActivity(now) {}
  ~Connection() {
    if (h2 != nullptr) {
      nghttp2_session_del(h2);
    }
    if (tls != nullptr) {
      gnutls_deinit(tls);
    }
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::uint64_t id;
  const int fd;
  const ServerLimits* limits = nullptr;
  gnutls_session_t tls = nullptr;
  nghttp2_session* h2 = nullptr;
  State state = State::handshaking;
  Clock::time_point accepted;
  Clock::time_point lastActivity;  // a read, or a request ended
  Clock::time_point closeBy;       // for State::closing
  // Plaintext serialised by nghttp2, for TLS. After an interrupted send GnuTLS holds the record
  // made of its first `inFlight` bytes, which must be sent again as they are.
  std::string output;
  std::size_t inFlight = 0;
  Clock::time_point outputWaitingSince;  // the last time the client took some, or output began
  std::map<std::int32_t, Stream> streams;
  std::vector<std::int32_t> becameWhole;  // while reading: requests for the handler
  bool requested = false;                 // it has begun a request
  bool closeNow = false;
  bool abort = false;  // close with a reset, dropping what the kernel still holds for the client
  Clock::time_point deadline = Clock::time_point::max();  // its next time limit
};

Connection& connectionOf(void* user) {
  return *static_cast<Connection*>(user);
}

Stream* findStream(Connection& connection, std::int32_t id) {
  const auto it = connection.streams.find(id);
  return it == connection.streams.end() ? nullptr : &it->second;
}

bool isRequestHeaders(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (isRequestHeaders(frame)) {
    auto& connection = connectionOf(user);
    connection.streams[frame->hd.stream_id].began = Clock::now();
    connection.requested = true;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* user) {
  auto& connection = connectionOf(user);
  Stream* stream = isRequestHeaders(frame) ? findStream(connection, frame->hd.stream_id) : nullptr;
  if (stream == nullptr || stream->headersTooLarge) {
    return 0;  // trailers are not kept
  }
  // HTTP/2 counts each field as its name, its value and 32 bytes.
  stream->headerBytes += nameLength + valueLength + 32;
  if (stream->headerBytes > connection.limits->maxHeaderListBytes) {
    stream->headersTooLarge = true;
    stream->headers = {};
    return 0;
  }
  const std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
  std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
  if (fieldName == ":method") {
    stream->method = std::move(fieldValue);
  } else if (fieldName == ":path") {
    stream->path = std::move(fieldValue);
  } else if (!fieldName.starts_with(':')) {
    stream->headers.push_back({std::string(fieldName), std::move(fieldValue)});
  }
  return 0;
}

// Flow control is by hand: the connection's window always reopens, and so does a stream's. A body
// past the limit is read on and dropped, so that its stream ends and is answered as too large;
// one that never ends is reset at the request's time limit. Nothing of it is kept.
int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t length, void* user) {
  auto& connection = connectionOf(user);
  nghttp2_session_consume_connection(session, length);
  Stream* stream = findStream(connection, id);
  if (stream == nullptr || stream->reset) {
    return 0;
  }
  if (stream->bodyTooLarge) {
    nghttp2_session_consume_stream(session, id, length);
    return 0;
  }
  if (stream->body.size() + length > connection.limits->maxBody) {
    stream->bodyTooLarge = true;
    stream->body = {};
    nghttp2_session_consume_stream(session, id, length);
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  nghttp2_session_consume_stream(session, id, length);
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!ends) {
    return 0;
  }
  auto& connection = connectionOf(user);
  Stream* stream = findStream(connection, frame->hd.stream_id);
  if (stream != nullptr && !stream->whole && !stream->reset) {
    stream->whole = true;
    stream->arrived = std::chrono::system_clock::now();
    connection.becameWhole.push_back(frame->hd.stream_id);
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& connection = connectionOf(user);
  connection.streams.erase(id);
  connection.lastActivity = Clock::now();
  return 0;
}

ssize_t readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t* flags, nghttp2_data_source*, void* user) {
  Stream* stream = findStream(connectionOf(user), id);
  if (stream == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::size_t count = std::min(length, stream->answerBody.size() - stream->answerSent);
  std::memcpy(buffer, stream->answerBody.data() + stream->answerSent, count);
  stream->answerSent += count;
  if (stream->answerSent == stream->answerBody.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(count);
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The listening address, if it is a loopback one.
bool loopbackAddress(const std::string& address, std::uint16_t port, sockaddr_storage* out,
                     socklen_t* length) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof *v4;
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof *v6;
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

class Server final : public ProviderServer {
 public:
  Server(RequestHandler handler, ServerLimits limits)
      : handler_(std::move(handler)), limits_(limits) {}
  ~Server() override;

  bool open(const std::string& address, std::uint16_t port, std::string* error);
  void launch() {
    thread_ = std::thread([this] { run(); });
  }

  std::uint16_t port() const override { return port_; }
  const std::string& certificatePem() const override { return certificatePem_; }

 private:
  bool listen(const std::string& address, std::uint16_t port, std::string* error);
  bool setUpTls(std::string* error);
  bool setUpHttp2(std::string* error);

  void run();
  void acceptAll(Clock::time_point now);
  bool makeRoom(Clock::time_point now);
  void handshake(Connection& connection, Clock::time_point now);
  void read(Connection& connection, Clock::time_point now);
  void dispatch(Connection& connection);
  void deliver(std::vector<Posted> posted);
  void respond(Connection& connection, std::int32_t id, ProviderAnswer answer);
  void write(Connection& connection, Clock::time_point now);
  Clock::time_point keepTime(Connection& connection, Clock::time_point now);
  void finish(Connection& connection);
  bool readable(Connection& connection) const;

  const RequestHandler handler_;
  const ServerLimits limits_;
  std::uint16_t port_ = 0;
  std::string certificatePem_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::shared_ptr<Mailbox> mailbox_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* options_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t nextConnection_ = 1;
  Clock::time_point acceptPausedUntil_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Server::~Server() {
  if (thread_.joinable()) {
    stopping_ = true;
    mailbox_->wake();
    thread_.join();
  }
  connections_.clear();
  if (mailbox_) {
    mailbox_->close();
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
  if (options_ != nullptr) {
    nghttp2_option_del(options_);
  }
  if (callbacks_ != nullptr) {
    nghttp2_session_callbacks_del(callbacks_);
  }
  if (priority_ != nullptr) {
    gnutls_priority_deinit(priority_);
  }
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(credentials_);
  }
}

bool Server::open(const std::string& address, std::uint16_t port, std::string* error) {
  if (!listen(address, port, error) || !setUpTls(error) || !setUpHttp2(error)) {
    return false;
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    *error = "the push endpoint cannot start: " + errnoText(errno);
    return false;
  }
  mailbox_ = std::make_shared<Mailbox>(wakeFd_);
  return true;
}

bool Server::listen(const std::string& address, std::uint16_t port, std::string* error) {
  sockaddr_storage socketAddress{};
  socklen_t length = 0;
  if (!loopbackAddress(address, port, &socketAddress, &length)) {
    *error = fmt::format(
        "the push endpoint listens on loopback only: {} is not a loopback address (127.0.0.0/8 "
        "or ::1)",
        address);
    return false;
  }
  const bool v6 = socketAddress.ss_family == AF_INET6;
  const std::string where =
      v6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
  listenFd_ = ::socket(socketAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = fmt::format("the push endpoint cannot listen on {}: {}", where, errnoText(errno));
    return false;
  }
  const int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) {
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0) {
    *error =
        errno == EADDRINUSE
            ? fmt::format("the push endpoint cannot listen on {}: the port is in use", where)
            : fmt::format("the push endpoint cannot listen on {}: {}", where, errnoText(errno));
    return false;
  }
  if (::listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
    *error = fmt::format("the push endpoint cannot listen on {}: {}", where, errnoText(errno));
    return false;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&socketAddress)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&socketAddress)->sin_port);
  return true;
}

bool Server::setUpTls(std::string* error) {
  auto made = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1", "::1"}, error);
  if (!made) {
    *error = "the push endpoint " + *error;
    return false;
  }
  certificatePem_ = made->certificatePem;
  const gnutls_datum_t certificate{reinterpret_cast<unsigned char*>(made->certificatePem.data()),
                                   static_cast<unsigned>(made->certificatePem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(made->keyPem.data()),
                           static_cast<unsigned>(made->keyPem.size())};
  int rc = gnutls_certificate_allocate_credentials(&credentials_);
  if (rc == 0) {
    rc = gnutls_certificate_set_x509_key_mem2(credentials_, &certificate, &key, GNUTLS_X509_FMT_PEM,
                                              nullptr, 0);
  }
  if (rc == 0) {
    rc = gnutls_priority_init(&priority_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
  }
  // The key is in the credentials now; the copy goes.
  std::fill(made->keyPem.begin(), made->keyPem.end(), '\0');
  if (rc < 0) {
    *error = std::string("the push endpoint cannot set up TLS: ") + gnutls_strerror(rc);
    return false;
  }
  return true;
}

bool Server::setUpHttp2(std::string* error) {
  if (nghttp2_session_callbacks_new(&callbacks_) != 0 || nghttp2_option_new(&options_) != 0) {
    *error = "the push endpoint cannot set up HTTP/2: out of memory";
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks_, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, onStreamClose);
  nghttp2_option_set_no_auto_window_update(options_, 1);
  nghttp2_option_set_no_closed_streams(options_, 1);
  return true;
}

bool Server::readable(Connection& connection) const {
  return connection.state != Connection::State::handshaking && connection.h2 != nullptr &&
         connection.output.size() < kOutputBound;
}

void Server::run() {
  pthread_setname_np(pthread_self(), "push-endpoint");
  std::vector<pollfd> polled;
  std::vector<Connection*> order;
  while (!stopping_) {
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    bool ready = false;  // TLS holds data the socket no longer shows
    polled.assign({{wakeFd_, POLLIN, 0}, {listenFd_, 0, 0}});
    if (now >= acceptPausedUntil_) {
      polled[1].events = POLLIN;
    } else {
      next = acceptPausedUntil_;
    }
    order.clear();
    for (auto& [id, connection] : connections_) {
      short events = 0;
      if (connection->state == Connection::State::handshaking) {
        events = gnutls_record_get_direction(connection->tls) == 0 ? POLLIN : POLLOUT;
      } else {
        if (readable(*connection)) {
          events |= POLLIN;
          ready = ready || gnutls_record_check_pending(connection->tls) > 0;
        }
        if (!connection->output.empty()) {
          events |= POLLOUT;
        }
      }
      next = std::min(next, connection->deadline);
      polled.push_back({connection->fd, events, 0});
      order.push_back(connection.get());
    }
    int timeout = -1;
    if (ready) {
      timeout = 0;
    } else if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      break;
    }
    if (stopping_) {
      break;
    }
    now = Clock::now();
    if ((polled[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing to read: another turn woke for it.
      }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      Connection& connection = *order[i];
      const short revents = polled[i + 2].revents;
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        connection.closeNow = true;
        connection.abort = true;
      } else if (connection.state == Connection::State::handshaking) {
        if (revents != 0) {
          handshake(connection, now);
        }
      } else if (readable(connection) &&
                 ((revents & POLLIN) != 0 || gnutls_record_check_pending(connection.tls) > 0)) {
        read(connection, now);
      }
    }
    deliver(mailbox_->take());
    if ((polled[1].revents & POLLIN) != 0) {
      acceptAll(now);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& connection = *it->second;
      // Time limits act first, so that what they send goes out now; the next one is known once
      // the output is.
      if (!connection.closeNow) {
        keepTime(connection, now);
      }
      if (!connection.closeNow && connection.h2 != nullptr) {
        write(connection, now);
      }
      if (!connection.closeNow) {
        connection.deadline = keepTime(connection, now);
      }
      if (connection.closeNow) {
        finish(connection);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  connections_.clear();
}

// At the limit, connections that do nothing must not lock out a client with something to say: the
// one idle the longest (still in its handshake, or with no request open) makes room. One in its
// handshake is closed; an open one is told GOAWAY and closed once that is sent, so that an answer
// it was just given is not lost. False when every connection is busy.
bool Server::makeRoom(Clock::time_point now) {
  Connection* idlest = nullptr;
  for (auto& [id, connection] : connections_) {
    const bool idle = !connection->closeNow && connection->state != Connection::State::closing &&
                      (connection->state == Connection::State::handshaking ||
                       (connection->streams.empty() && connection->output.empty()));
    if (idle && (idlest == nullptr || connection->lastActivity < idlest->lastActivity)) {
      idlest = connection.get();
    }
  }
  if (idlest == nullptr) {
    return false;
  }
  if (idlest->state == Connection::State::handshaking) {
    idlest->closeNow = true;
    return true;
  }
  static constexpr std::string_view reason = "IdleTimeout";
  nghttp2_submit_goaway(idlest->h2, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(idlest->h2), NGHTTP2_NO_ERROR,
                        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  idlest->state = Connection::State::closing;
  idlest->closeBy = now + limits_.sendTimeout;
  return true;
}

void Server::acceptAll(Clock::time_point now) {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        acceptPausedUntil_ = now + kAcceptPause;  // out of descriptors or memory, for now
      }
      return;
    }
    // Those on their way out do not count.
    const auto open =
        std::count_if(connections_.begin(), connections_.end(), [](const auto& entry) {
          return !entry.second->closeNow && entry.second->state != Connection::State::closing;
        });
    // Those on their way out are bounded too: twice the limit in all.
    if (connections_.size() >= 2 * limits_.maxConnections ||
        (static_cast<std::size_t>(open) >= limits_.maxConnections && !makeRoom(now))) {
      ::close(fd);
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>(nextConnection_++, fd, now);
    connection->limits = &limits_;
    static const gnutls_datum_t h2{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
    int rc = gnutls_init(&connection->tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    if (rc == 0)
      rc = gnutls_priority_set(connection->tls, priority_);
    if (rc == 0)
      rc = gnutls_credentials_set(connection->tls, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (rc == 0)
      rc = gnutls_alpn_set_protocols(connection->tls, &h2, 1, GNUTLS_ALPN_MANDATORY);
    if (rc != 0) {
      continue;  // the connection closes as it goes
    }
    gnutls_certificate_server_set_request(connection->tls, GNUTLS_CERT_IGNORE);
    gnutls_handshake_set_timeout(connection->tls, GNUTLS_INDEFINITE_TIMEOUT);
    gnutls_transport_set_int(connection->tls, fd);
    const auto id = connection->id;
    connections_.emplace(id, std::move(connection));
  }
}

void Server::handshake(Connection& connection, Clock::time_point now) {
  int rc = 0;
  do {
    rc = gnutls_handshake(connection.tls);
  } while (rc < 0 && rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc) == 0);
  if (rc == GNUTLS_E_AGAIN) {
    return;
  }
  gnutls_datum_t protocol{};
  if (rc < 0 || gnutls_alpn_get_selected_protocol(connection.tls, &protocol) != 0 ||
      std::string_view(reinterpret_cast<const char*>(protocol.data), protocol.size) != "h2") {
    connection.closeNow = true;  // a client that does not speak HTTP/2 is not served
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeaderListBytes, UINT32_MAX))},
  };
  if (nghttp2_session_server_new2(&connection.h2, callbacks_, &connection, options_) != 0 ||
      nghttp2_submit_settings(connection.h2, NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
          0) {
    connection.closeNow = true;
    return;
  }
  connection.state = Connection::State::open;
  connection.lastActivity = now;
  read(connection, now);  // the client's first frames may have come with its last handshake record
}

void Server::read(Connection& connection, Clock::time_point now) {
  std::uint8_t buffer[kRecordSize];
  std::size_t taken = 0;
  // Records that carry no data (warning alerts) count too, so the loop ends.
  for (int records = 0; readable(connection) && taken < kReadPerTurn && records < 64; ++records) {
    const ssize_t count = gnutls_record_recv(connection.tls, buffer, sizeof buffer);
    if (count == GNUTLS_E_AGAIN) {
      break;
    }
    if (count == GNUTLS_E_INTERRUPTED ||
        (count < 0 && count != GNUTLS_E_REHANDSHAKE && gnutls_error_is_fatal(count) == 0)) {
      continue;  // a warning alert
    }
    if (count <= 0) {
      // The client went, or broke TLS (renegotiation included: HTTP/2 forbids it).
      connection.closeNow = true;
      return;
    }
    taken += static_cast<std::size_t>(count);
    connection.lastActivity = now;
    if (nghttp2_session_mem_recv(connection.h2, buffer, static_cast<std::size_t>(count)) < 0) {
      // Not HTTP/2 at all (no preface), or a flood: nghttp2 gives up on the connection.
      connection.closeNow = true;
      return;
    }
    dispatch(connection);
  }
}

void Server::dispatch(Connection& connection) {
  for (const auto id : std::exchange(connection.becameWhole, {})) {
    Stream* stream = findStream(connection, id);
    if (stream == nullptr) {
      continue;
    }
    if (stream->headersTooLarge) {
      respond(connection, id, {431, {}, {}});
      continue;
    }
    ProviderRequest request{std::move(stream->method),  std::move(stream->path),
                            std::move(stream->headers), std::move(stream->body),
                            stream->bodyTooLarge,       stream->arrived};
    handler_(std::move(request), std::make_shared<StreamReply>(mailbox_, connection.id, id));
  }
}

void Server::deliver(std::vector<Posted> posted) {
  for (auto& answer : posted) {
    const auto it = connections_.find(answer.connection);
    if (it != connections_.end() && !it->second->closeNow) {
      respond(*it->second, answer.stream, std::move(answer.answer));
    }
  }
}

void Server::respond(Connection& connection, std::int32_t id, ProviderAnswer answer) {
  Stream* stream = findStream(connection, id);
  if (stream == nullptr || !stream->whole || stream->answered) {
    return;  // the client reset the stream, or it has its answer
  }
  stream->answered = true;
  stream->answerBody = std::move(answer.body);
  const std::string status = std::to_string(answer.status);
  static const std::string statusName = ":status";
  static const std::string contentType = "content-type";
  static const std::string json = "application/json";
  std::vector<nghttp2_nv> fields{field(statusName, status)};
  bool typed = false;
  for (const auto& header : answer.headers) {
    fields.push_back(field(header.name, header.value));
    typed = typed || header.name == contentType;
  }
  if (!stream->answerBody.empty() && !typed) {
    fields.push_back(field(contentType, json));
  }
  nghttp2_data_provider body{};
  body.read_callback = readAnswer;
  nghttp2_submit_response(connection.h2, id, fields.data(), fields.size(),
                          stream->answerBody.empty() ? nullptr : &body);
}

void Server::write(Connection& connection, Clock::time_point now) {
  for (;;) {
    while (connection.output.size() < kOutputBound) {
      const std::uint8_t* data = nullptr;
      const ssize_t count = nghttp2_session_mem_send(connection.h2, &data);
      if (count < 0) {
        connection.closeNow = true;
        return;
      }
      if (count == 0) {
        break;
      }
      if (connection.output.empty()) {
        connection.outputWaitingSince = now;
      }
      connection.output.append(reinterpret_cast<const char*>(data),
                               static_cast<std::size_t>(count));
    }
    if (connection.output.empty()) {
      // nghttp2 has nothing more to say and wants nothing more: a GOAWAY went either way.
      if (nghttp2_session_want_read(connection.h2) == 0 &&
          nghttp2_session_want_write(connection.h2) == 0) {
        connection.closeNow = true;
      }
      if (connection.state == Connection::State::closing) {
        connection.closeNow = true;
      }
      return;
    }
    const std::size_t size = connection.inFlight != 0
                                 ? connection.inFlight
                                 : std::min(connection.output.size(), kRecordSize);
    const ssize_t sent = gnutls_record_send(connection.tls, connection.output.data(), size);
    if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) {
      connection.inFlight = size;
      return;
    }
    if (sent < 0) {
      connection.closeNow = true;
      return;
    }
    connection.inFlight = 0;
    connection.output.erase(0, static_cast<std::size_t>(sent));
    connection.outputWaitingSince = now;
  }
}

// Closes what has run out of time and tells when the connection's next time limit falls.
Clock::time_point Server::keepTime(Connection& connection, Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  const auto due = [&](Clock::time_point at) {
    if (now >= at) {
      return true;
    }
    next = std::min(next, at);
    return false;
  };
  if (connection.state == Connection::State::handshaking) {
    if (due(connection.accepted + limits_.handshakeTimeout)) {
      connection.closeNow = true;
    }
    return next;
  }
  if (!connection.output.empty() && due(connection.outputWaitingSince + limits_.sendTimeout)) {
    connection.closeNow = true;  // the client does not read
    connection.abort = true;
    return next;
  }
  if (connection.state == Connection::State::closing) {
    if (due(connection.closeBy)) {
      connection.closeNow = true;
    }
    return next;
  }
  for (auto& [id, stream] : connection.streams) {
    if (!stream.whole && !stream.reset && due(stream.began + limits_.requestTimeout)) {
      stream.reset = true;
      nghttp2_submit_rst_stream(connection.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  // A connection that has never asked for anything gets no longer than a handshake.
  const auto idleLimit = connection.requested ? limits_.idleTimeout : limits_.handshakeTimeout;
  if (connection.streams.empty() && due(connection.lastActivity + idleLimit)) {
    static constexpr std::string_view reason = "IdleTimeout";
    nghttp2_submit_goaway(connection.h2, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(connection.h2), NGHTTP2_NO_ERROR,
                          reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    connection.state = Connection::State::closing;
    connection.closeBy = now + limits_.sendTimeout;
    next = std::min(next, connection.closeBy);
  }
  return next;
}

void Server::finish(Connection& connection) {
  if (connection.abort) {
    // Whatever the kernel still holds for a client that does not read goes with a reset.
    const linger reset{1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else if (connection.state != Connection::State::handshaking) {
    gnutls_bye(connection.tls, GNUTLS_SHUT_WR);  // one try: the socket does not block
  }
}

}  // namespace

std::unique_ptr<ProviderServer> ProviderServer::start(const std::string& address,
                                                      std::uint16_t port, RequestHandler handler,
                                                      ServerLimits limits, std::string* error) {
  auto server = std::make_unique<Server>(std::move(handler), limits);
  if (!server->open(address, port, error)) {
    return nullptr;
  }
  server->launch();
  return server;
}

}  // namespace velto::sim::provider
