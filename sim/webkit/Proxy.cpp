#include "sim/webkit/Proxy.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>
#include <vector>

#include "sim/webkit/Certificate.h"
#include "sim/webkit/ProxyServer.h"

namespace velto::sim::webkit {

namespace fs = std::filesystem;
using proxy::Timer;

namespace {

constexpr const char* kExchangeKey = "velto-proxy-exchange";
constexpr const char* kTunnelKey = "velto-proxy-tunnel";

Proxy::Server::Exchange* exchangeOf(SoupServerMessage* message) {
  return static_cast<Proxy::Server::Exchange*>(g_object_get_data(G_OBJECT(message), kExchangeKey));
}

// The segments of the path a request names, decoded once, without empty and "." ones; none
// when it does not begin with "/", holds a bad escape or a NUL (`*malformed` then) or a "..".
std::optional<std::vector<std::string>> segmentsOf(const std::string& rawPath, bool* malformed) {
  GBytes* bytes = g_uri_unescape_bytes(rawPath.c_str(), -1, nullptr, nullptr);
  if (bytes == nullptr) {
    *malformed = true;
    return std::nullopt;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string path(data, size);
  g_bytes_unref(bytes);
  if (path.find('\0') != std::string::npos || !path.starts_with('/')) {
    *malformed = true;
    return std::nullopt;
  }
  std::vector<std::string> segments;
  std::istringstream parts(path);
  for (std::string segment; std::getline(parts, segment, '/');) {
    if (segment == "..") {
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  return segments;
}

bool inside(const fs::path& root, const fs::path& path) {
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// A file a folder serves: where it is, with every link followed, and the name it was asked by
// (which gives its type).
struct FolderFile {
  fs::path file;
  std::string name;
};

// The file `relative` names in the folder, if it is one, with every link followed, inside.
std::optional<FolderFile> fileInside(const fs::path& root, const fs::path& relative) {
  std::error_code error;
  auto resolved = fs::canonical(root / relative, error);
  if (error || !inside(root, resolved) || !fs::is_regular_file(resolved, error)) {
    return std::nullopt;
  }
  return FolderFile{std::move(resolved), relative.filename().string()};
}

// As a static host does: "/" is index.html, an address without an extension may name NAME.html
// or a folder's index.html. Nothing outside the folder, whatever the path or the links say.
std::optional<FolderFile> fileFromFolder(const std::string& folder, const std::string& rawPath,
                                         bool* malformed) {
  const auto segments = segmentsOf(rawPath, malformed);
  std::error_code error;
  const auto root = fs::canonical(folder, error);
  if (!segments || error) {
    return std::nullopt;
  }
  fs::path relative;
  for (const auto& segment : *segments) {
    relative /= segment;
  }
  if (segments->empty() || rawPath.ends_with('/')) {
    return fileInside(root, relative / "index.html");
  }
  if (auto file = fileInside(root, relative)) {
    return file;
  }
  if (relative.extension().empty()) {
    if (auto file = fileInside(root, relative.string() + ".html")) {
      return file;
    }
    return fileInside(root, relative / "index.html");
  }
  return std::nullopt;
}

std::optional<Page> fromFolder(const std::string& folder, const std::string& rawPath,
                               bool* malformed) {
  const auto found = fileFromFolder(folder, rawPath, malformed);
  if (!found) {
    return std::nullopt;
  }
  std::ifstream in(found->file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream body;
  body << in.rdbuf();
  return Page{contentTypeOf(found->name), body.str()};
}

// Answers from the site itself; false when the request is for its dev server.
bool answerFromSite(SoupServerMessage* message, const Site& site) {
  const std::string path = g_uri_get_path(soup_server_message_get_uri(message));
  bool malformed = false;
  if (auto page = site.pages.find(path); page != site.pages.end()) {
    respond(message, page->second.status, page->second);
  } else if (auto file = site.folder ? fromFolder(*site.folder, path, &malformed) : std::nullopt) {
    respond(message, SOUP_STATUS_OK, *file);
  } else if (malformed) {
    respond(message, SOUP_STATUS_BAD_REQUEST, textPage("a path that names no file: " + path));
  } else if (site.upstream) {
    return false;
  } else if (site.blank) {
    respond(message, SOUP_STATUS_OK,
            {"text/html; charset=utf-8", "<!doctype html><title></title>"});
  } else {
    respond(message, SOUP_STATUS_NOT_FOUND, textPage("not found: " + path));
  }
  return true;
}

struct HostBinding {
  Proxy::Server* server;
  std::string host;
};

}  // namespace

Page textPage(const std::string& text) {
  return {"text/plain; charset=utf-8", text + "\n"};
}

// Our own answers are never kept, and end their connection as the tunnels' do.
void respond(SoupServerMessage* message, guint status, const Page& page) {
  soup_server_message_set_status(message, status, nullptr);
  auto* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Connection", "close");
  soup_server_message_set_response(message,
                                   page.contentType.empty() ? nullptr : page.contentType.c_str(),
                                   SOUP_MEMORY_COPY, page.body.data(), page.body.size());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(page.body.size()));
}

// ---------------------------------------------------------------------------------------------
// What the callers and the proxy's thread share.

Proxy::Shared::~Shared() {
  for (auto& [host, certificate] : certificates) {
    g_object_unref(certificate);
  }
}

void Proxy::Shared::refuse(const std::string& host, platform::Error error) {
  std::lock_guard lock(mutex);
  refusals[host] = std::move(error);
}

std::optional<Site> Proxy::Shared::reachable(const std::string& host, bool takesFailure) {
  std::lock_guard lock(mutex);
  auto refuseWith = [&](platform::URLError code, std::string text) {
    refusals[host] = {std::string(platform::URLErrorDomain), static_cast<long>(code),
                      std::move(text)};
    return std::nullopt;
  };
  if (!conditions.online) {
    return refuseWith(platform::URLError::notConnectedToInternet,
                      "The Internet connection appears to be offline.");
  }
  const auto site = sites.find(host);
  if (site == sites.end() || conditions.unresolvable.contains(host)) {
    return refuseWith(platform::URLError::cannotFindHost,
                      "A server with the specified hostname could not be found.");
  }
  if (takesFailure) {
    requested.insert(host);
  }
  if (takesFailure && failNext) {
    refusals[host] = *std::exchange(failNext, std::nullopt);
    return std::nullopt;
  }
  return site->second;
}

// ---------------------------------------------------------------------------------------------
// A timer on the proxy's context.

void Timer::start(GMainContext* context, std::chrono::milliseconds delay,
                  std::function<void()> fire) {
  stop();
  fire_ = std::move(fire);
  source_ = g_timeout_source_new(static_cast<guint>(std::max<long>(delay.count(), 0)));
  g_source_set_callback(source_, &Timer::ring, this, nullptr);
  g_source_attach(source_, context);
}

void Timer::stop() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
}

gboolean Timer::ring(gpointer data) {
  auto* self = static_cast<Timer*>(data);
  // What it runs may end the timer's owner: nothing of it is touched after.
  auto fire = std::move(self->fire_);
  self->stop();
  fire();
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------------------------
// A tunnel between CONNECT's answer and its TLS handshake.

struct Proxy::Server::Tunnel {
  Server* server = nullptr;
  std::string host;
  GTlsCertificate* certificate = nullptr;
  GSocketAddress* local = nullptr;
  GSocketAddress* remote = nullptr;
  GIOStream* tls = nullptr;
  GCancellable* cancellable = nullptr;
  Timer timer;

  ~Tunnel() {
    timer.stop();
    for (GObject* object : {G_OBJECT(certificate), G_OBJECT(local), G_OBJECT(remote), G_OBJECT(tls),
                            G_OBJECT(cancellable)}) {
      if (object != nullptr) {
        g_object_unref(object);
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// The server's thread.

Proxy::Server::Server(std::shared_ptr<Shared> shared, ProxyLimits limits)
    : shared_(std::move(shared)), limits_(limits) {}

Proxy::Server::~Server() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        context_,
        [](gpointer self) {
          static_cast<Server*>(self)->beginStop();
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
  }
}

bool Proxy::Server::start(std::string* error) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> started;
  auto failure = started.get_future();
  thread_ = std::thread([this, &started] { run(&started); });
  *error = failure.get();
  if (!error->empty()) {
    thread_.join();
    return false;
  }
  return true;
}

void Proxy::Server::run(std::promise<std::string>* started) {
  g_main_context_push_thread_default(context_);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  loopback_ = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  // No proxy of the system's for the dev server, no decoding or following on its answers: they
  // go to the page as the server sent them. As many connections as the page opens.
  session_ = soup_session_new_with_options("max-conns", 1024, "max-conns-per-host", 1024, nullptr);
  soup_session_set_proxy_resolver(session_, nullptr);
  for (GType feature : {SOUP_TYPE_CONTENT_DECODER, SOUP_TYPE_CONTENT_SNIFFER,
                        SOUP_TYPE_AUTH_MANAGER, SOUP_TYPE_COOKIE_JAR}) {
    soup_session_remove_feature_by_type(session_, feature);
  }
  std::string error;
  const bool listening = listen(&error);
  started->set_value(error);
  if (listening) {
    g_main_loop_run(loop_);
  }
  finishStop();
  g_main_context_pop_thread_default(context_);
}

bool Proxy::Server::listen(std::string* error) {
  outer_ = newServer({});
  GError* failure = nullptr;
  if (!soup_server_listen(outer_, loopback_, SoupServerListenOptions(0), &failure)) {
    *error = std::string("the local proxy cannot listen: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  GSList* listeners = soup_server_get_listeners(outer_);
  if (listeners != nullptr) {
    if (GSocketAddress* bound = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr)) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
  }
  g_slist_free(listeners);
  if (port_ == 0) {
    *error = "the local proxy cannot listen: no port";
    return false;
  }
  return true;
}

// Stops taking connections and ends the ones open; the loop ends once what is in flight has
// wound down (or after a while, whatever is left).
void Proxy::Server::beginStop() {
  stopping_ = true;
  for (auto* tunnel : handshakes_) {
    g_cancellable_cancel(tunnel->cancellable);
  }
  for (auto& [upstream, owned] : upstreams_) {
    upstream->cancel();
  }
  soup_server_disconnect(outer_);
  for (auto& [host, server] : inner_) {
    soup_server_disconnect(server);
  }
  soup_session_abort(session_);
  checkStopped();
}

void Proxy::Server::checkStopped() {
  const bool idle = handshakes_.empty() && upstreams_.empty() && closing_ == 0;
  if (idle || ++stopChecks_ > 200) {
    g_main_loop_quit(loop_);
  } else {
    stopCheck_.start(context_, std::chrono::milliseconds(10), [this] { checkStopped(); });
  }
}

void Proxy::Server::finishStop() {
  stopCheck_.stop();
  // What is still in flight after the wait is left to its own callbacks, never freed under them.
  for (auto& [upstream, owned] : upstreams_) {
    (void)owned.release();
  }
  upstreams_.clear();
  handshakes_.clear();
  for (auto& [client, socket] : tunnelSockets_) {
    g_object_weak_unref(G_OBJECT(socket), tunnelSocketGone, this);
  }
  tunnelSockets_.clear();
  for (auto& [host, server] : inner_) {
    g_object_unref(server);
  }
  inner_.clear();
  for (GObject** object :
       {reinterpret_cast<GObject**>(&outer_), reinterpret_cast<GObject**>(&session_),
        reinterpret_cast<GObject**>(&loopback_)}) {
    if (*object != nullptr) {
      g_object_unref(*object);
      *object = nullptr;
    }
  }
  for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
  }
}

SoupServer* Proxy::Server::newServer(const std::string& tunnelHost) {
  // Paths as they came: a folder decodes them once itself, a dev server gets them as sent.
  SoupServer* server = soup_server_new("raw-paths", TRUE, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(requestStarted), this);
  if (tunnelHost.empty()) {
    soup_server_add_handler(server, nullptr, handleOuter, this, nullptr);
  } else {
    soup_server_add_handler(server, nullptr, handleInner, new HostBinding{this, tunnelHost},
                            [](gpointer binding) { delete static_cast<HostBinding*>(binding); });
  }
  return server;
}

// The inside of every tunnel to `host`: a server without a port of its own, which libsoup gives
// one request per connection.
SoupServer* Proxy::Server::innerServer(const std::string& host) {
  auto& server = inner_[host];
  if (server == nullptr) {
    server = newServer(host);
  }
  return server;
}

void Proxy::Server::accept(GIOStream* stream, const std::string& tunnelHost) {
  struct Accepting {
    Server* server;
    GIOStream* stream;
    std::string host;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* accepting = static_cast<Accepting*>(data);
        accepting->server->acceptNow(accepting->stream, accepting->host);
        return G_SOURCE_REMOVE;
      },
      new Accepting{this, G_IO_STREAM(g_object_ref(stream)), tunnelHost},
      [](gpointer data) {
        auto* accepting = static_cast<Accepting*>(data);
        g_object_unref(accepting->stream);
        delete accepting;
      });
}

void Proxy::Server::acceptNow(GIOStream* stream, const std::string& tunnelHost) {
  if (stopping_) {
    return;
  }
  SoupServer* server = tunnelHost.empty() ? outer_ : innerServer(tunnelHost);
  soup_server_accept_iostream(server, stream, loopback_, loopback_, nullptr);
}

void Proxy::Server::closeLater(GIOStream* stream) {
  ++closing_;
  g_io_stream_close_async(
      stream, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        g_io_stream_close_finish(G_IO_STREAM(source), result, nullptr);
        --static_cast<Server*>(self)->closing_;
      },
      this);
}

void Proxy::Server::drop(SoupServerMessage* message) {
  if (GIOStream* stream = soup_server_message_steal_connection(message)) {
    closeLater(stream);
    g_object_unref(stream);
  }
}

void Proxy::Server::resume(SoupServerMessage* message) {
  auto* exchange = exchangeOf(message);
  if (exchange != nullptr && exchange->paused && !exchange->finished) {
    exchange->paused = false;
    soup_server_message_unpause(message);
  }
}

void Proxy::Server::adopt(std::unique_ptr<proxy::Upstream> upstream) {
  auto* key = upstream.get();
  upstreams_.emplace(key, std::move(upstream));
}

void Proxy::Server::release(proxy::Upstream* upstream) {
  // Later: it may be in the middle of one of its own callbacks.
  auto found = upstreams_.find(upstream);
  if (found == upstreams_.end()) {
    return;
  }
  auto* owned = found->second.release();
  upstreams_.erase(found);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle, [](gpointer) { return G_SOURCE_REMOVE; }, owned,
      [](gpointer done) { delete static_cast<proxy::Upstream*>(done); });
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

// ---------------------------------------------------------------------------------------------
// Every request's bounds: a head in time, a body in time and within its limit.

void Proxy::Server::requestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<Server*>(data);
  auto* exchange = new Exchange;
  exchange->server = self;
  g_object_set_data_full(G_OBJECT(message), kExchangeKey, exchange,
                         [](gpointer done) { delete static_cast<Exchange*>(done); });
  // Idle or slow, a connection without a whole head in time goes.
  exchange->reading.start(self->context_, self->limits_.headTimeout,
                          [self, message] { self->drop(message); });
  g_signal_connect(message, "got-headers", G_CALLBACK(gotHeaders), exchange);
  g_signal_connect(message, "got-chunk", G_CALLBACK(gotChunk), exchange);
  g_signal_connect(message, "got-body", G_CALLBACK(gotBody), exchange);
  g_signal_connect(message, "finished", G_CALLBACK(finished), exchange);
  g_signal_connect(message, "wrote-body-data", G_CALLBACK(wroteBodyData), exchange);
}

void Proxy::Server::wroteBodyData(SoupServerMessage*, guint size, gpointer data) {
  static_cast<Exchange*>(data)->sentBytes += size;
}

void Proxy::Server::reject(SoupServerMessage* message, Exchange& exchange, guint status,
                           const char* why) {
  exchange.rejected = true;
  respond(message, status, textPage(why));
  auto* body = soup_server_message_get_request_body(message);
  soup_message_body_set_accumulate(body, FALSE);
  soup_message_body_truncate(body);
}

void Proxy::Server::gotHeaders(SoupServerMessage* message, gpointer data) {
  auto& exchange = *static_cast<Exchange*>(data);
  auto& self = *exchange.server;
  exchange.reading.stop();
  // One request a connection, whoever answers it: libsoup's own refusals too (a connection kept
  // after one of those would wait for another request with no time-out).
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
  if (soup_server_message_get_status(message) != 0) {
    return;
  }
  auto* headers = soup_server_message_get_request_headers(message);
  const char* length = soup_message_headers_get_list(headers, "Content-Length");
  const char* transfer = soup_message_headers_get_list(headers, "Transfer-Encoding");
  const auto encoding = soup_message_headers_get_encoding(headers);
  if (length != nullptr && transfer != nullptr) {
    // Read one way here and another by the next server, it would smuggle a second request.
    self.reject(message, exchange, SOUP_STATUS_BAD_REQUEST,
                "a request with both Content-Length and Transfer-Encoding");
  } else if (length != nullptr && std::strchr(length, ',') != nullptr) {
    self.reject(message, exchange, SOUP_STATUS_BAD_REQUEST, "a request with two lengths");
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
             (soup_message_headers_get_content_length(headers) < 0 ||
              static_cast<std::size_t>(soup_message_headers_get_content_length(headers)) >
                  self.limits_.maxBody)) {
    self.reject(message, exchange, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                "a request body too large");
  }
  const bool body =
      encoding == SOUP_ENCODING_CHUNKED || (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                                            soup_message_headers_get_content_length(headers) != 0);
  if (body) {
    exchange.reading.start(self.context_, self.limits_.bodyTimeout,
                           [server = &self, message] { server->drop(message); });
  }
}

void Proxy::Server::gotChunk(SoupServerMessage* message, GBytes* chunk, gpointer data) {
  auto& exchange = *static_cast<Exchange*>(data);
  auto& self = *exchange.server;
  exchange.bodyBytes += g_bytes_get_size(chunk);
  if (exchange.bodyBytes > self.limits_.maxBody) {
    if (!exchange.rejected) {
      self.reject(message, exchange, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                  "a request body too large");
    } else {
      // Past the limit once more after its refusal: nothing more is read, and the connection goes
      // (from outside libsoup's reading).
      soup_server_message_pause(message);
      exchange.paused = true;
      exchange.reading.stop();
      exchange.later.start(self.context_, std::chrono::milliseconds(0),
                           [server = &self, message] { server->drop(message); });
      return;
    }
  }
  exchange.reading.start(self.context_, self.limits_.bodyTimeout,
                         [server = &self, message] { server->drop(message); });
}

void Proxy::Server::gotBody(SoupServerMessage*, gpointer data) {
  static_cast<Exchange*>(data)->reading.stop();
}

void Proxy::Server::finished(SoupServerMessage* message, gpointer data) {
  auto& exchange = *static_cast<Exchange*>(data);
  exchange.server->noteRequest(message, exchange);
  exchange.finished = true;
  exchange.reading.stop();
  exchange.later.stop();
  exchange.server->endFlight(exchange);
}

Proxy::Server::Exchange::~Exchange() {
  unwatchClient(*this);
  if (server != nullptr) {
    server->endFlight(*this);
  }
}

void Proxy::Server::noteRequest(SoupServerMessage* message, const Exchange& exchange) {
  const auto status = soup_server_message_get_status(message);
  // A tunnel is the way to requests, not one of them; a request never answered has no line.
  if (soup_server_message_get_method(message) == SOUP_METHOD_CONNECT || status == 0) {
    return;
  }
  char* url = g_uri_to_string(soup_server_message_get_uri(message));
  Request request{soup_server_message_get_method(message), url != nullptr ? url : "", status,
                  exchange.sentBytes};
  g_free(url);
  std::lock_guard lock(shared_->mutex);
  if (!shared_->noteRequests) {
    return;
  }
  if (shared_->requests.size() >= kMaxNotedRequests) {
    shared_->requests.pop_front();
    ++shared_->requestsDropped;
  }
  shared_->requests.push_back(std::move(request));
}

void Proxy::noteRequests(bool on) {
  std::lock_guard lock(shared_->mutex);
  shared_->noteRequests = on;
  if (!on) {
    shared_->requests.clear();
    shared_->requestsDropped = 0;
  }
}

std::vector<Request> Proxy::takeRequests(std::uint64_t* dropped) {
  std::lock_guard lock(shared_->mutex);
  std::vector<Request> out(std::make_move_iterator(shared_->requests.begin()),
                           std::make_move_iterator(shared_->requests.end()));
  shared_->requests.clear();
  *dropped = std::exchange(shared_->requestsDropped, 0);
  return out;
}

void Proxy::Server::beginFlight(Exchange& exchange) {
  if (!exchange.flying) {
    exchange.flying = true;
    std::lock_guard lock(shared_->mutex);
    ++shared_->inFlight;
  }
}

void Proxy::Server::endFlight(Exchange& exchange) {
  unwatchClient(exchange);
  if (exchange.number != 0) {
    waiting_.erase(exchange.number);
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->waiting,
                  [&](const auto& entry) { return entry.second == exchange.number; });
    exchange.number = 0;
  }
  if (exchange.flying) {
    exchange.flying = false;
    std::lock_guard lock(shared_->mutex);
    --shared_->inFlight;
    ++shared_->answered;
  }
}

void Proxy::Server::admitWaiting(const std::vector<std::uint64_t>& numbers) {
  for (const auto number : numbers) {
    auto found = waiting_.find(number);
    if (found == waiting_.end()) {
      continue;
    }
    auto admit = std::move(found->second.second);
    if (auto* exchange = exchangeOf(found->second.first)) {
      exchange->number = 0;
      unwatchClient(*exchange);
    }
    waiting_.erase(found);
    admit();
  }
}

namespace {

std::string addressKey(GSocketAddress* address) {
  if (address == nullptr) {
    return {};
  }
  gchar* text = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
  std::string key = text != nullptr ? text : "";
  g_free(text);
  return key;
}

}  // namespace

void Proxy::Server::noteTunnelSocket(GSocketAddress* client, GSocket* socket) {
  const auto key = addressKey(client);
  if (key.empty() || socket == nullptr) {
    return;
  }
  auto& held = tunnelSockets_[key];
  if (held == socket) {
    return;
  }
  if (held != nullptr) {
    g_object_weak_unref(G_OBJECT(held), tunnelSocketGone, this);
  }
  held = socket;
  g_object_weak_ref(G_OBJECT(socket), tunnelSocketGone, this);
}

void Proxy::Server::tunnelSocketGone(gpointer data, GObject* socket) {
  auto& self = *static_cast<Server*>(data);
  std::erase_if(self.tunnelSockets_,
                [socket](const auto& entry) { return G_OBJECT(entry.second) == socket; });
}

GSocket* Proxy::Server::socketOf(SoupServerMessage* message) {
  if (GSocket* own = soup_server_message_get_socket(message)) {
    return own;
  }
  const auto found =
      tunnelSockets_.find(addressKey(soup_server_message_get_remote_address(message)));
  return found != tunnelSockets_.end() ? found->second : nullptr;
}

void Proxy::Server::watchClient(SoupServerMessage* message, Exchange& exchange) {
  GSocket* socket = socketOf(message);
  if (socket == nullptr || exchange.clientWatch != nullptr) {
    return;
  }
  exchange.clientWatch =
      g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(exchange.clientWatch,
                        G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
                          auto* gaveUp = static_cast<SoupServerMessage*>(data);
                          if (auto* waiting = exchangeOf(gaveUp)) {
                            // The request ends here, unanswered, as at a server whose client went.
                            waiting->later.stop();
                            waiting->server->endFlight(*waiting);
                            waiting->server->drop(gaveUp);
                          }
                          return G_SOURCE_REMOVE;
                        }),
                        message, nullptr);
  g_source_attach(exchange.clientWatch, context_);
}

void Proxy::Server::unwatchClient(Exchange& exchange) {
  if (exchange.clientWatch != nullptr) {
    g_source_destroy(exchange.clientWatch);
    g_source_unref(exchange.clientWatch);
    exchange.clientWatch = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests: CONNECT and plain http on the port, the requests inside the tunnels.

void Proxy::Server::handleOuter(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                gpointer data) {
  auto& self = *static_cast<Server*>(data);
  auto* exchange = exchangeOf(message);
  const char* host = g_uri_get_host(soup_server_message_get_uri(message));
  if (exchange == nullptr || host == nullptr) {
    respond(message, SOUP_STATUS_BAD_REQUEST, textPage("no host"));
  } else if (soup_server_message_get_method(message) == SOUP_METHOD_CONNECT) {
    self.openTunnel(message, host);
  } else {
    // A plain http load through the proxy names its whole URL: http://HOST[:PORT]/PATH.
    self.serveRequest(message, *exchange, host, true);
  }
}

void Proxy::Server::handleInner(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                gpointer data) {
  auto& binding = *static_cast<HostBinding*>(data);
  if (auto* exchange = exchangeOf(message)) {
    binding.server->serveRequest(message, *exchange, binding.host, false);
  }
}

// WebKit opens tunnels ahead of the loads that use them (it connects early), so the network's
// conditions and its delay are applied again when the request comes through the tunnel: a request
// the network now refuses gets no answer, and the engine reads the recorded refusal.
void Proxy::Server::openTunnel(SoupServerMessage* message, const std::string& host) {
  GTlsCertificate* certificate = nullptr;
  if (shared_->reachable(host, false)) {
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->certificates.find(host); found != shared_->certificates.end()) {
      certificate = G_TLS_CERTIFICATE(g_object_ref(found->second));
    }
  }
  if (certificate == nullptr) {
    respond(message, SOUP_STATUS_BAD_GATEWAY, {});
    return;
  }
  auto* tunnel = new Tunnel;
  tunnel->server = this;
  tunnel->host = host;
  tunnel->certificate = certificate;
  tunnel->local = G_SOCKET_ADDRESS(g_object_ref(soup_server_message_get_local_address(message)));
  tunnel->remote = G_SOCKET_ADDRESS(g_object_ref(soup_server_message_get_remote_address(message)));
  g_object_set_data_full(G_OBJECT(message), kTunnelKey, tunnel,
                         [](gpointer done) { delete static_cast<Tunnel*>(done); });
  soup_server_message_set_status(message, SOUP_STATUS_OK, "Connection established");
  g_signal_connect(message, "wrote-body", G_CALLBACK(tunnelOpen), this);
}

// CONNECT's answer is out: the connection becomes the tunnel, and TLS begins.
void Proxy::Server::tunnelOpen(SoupServerMessage* message, gpointer data) {
  auto& self = *static_cast<Server*>(data);
  auto* tunnel = static_cast<Tunnel*>(g_object_steal_data(G_OBJECT(message), kTunnelKey));
  if (tunnel != nullptr) {
    self.noteTunnelSocket(tunnel->remote, soup_server_message_get_socket(message));
  }
  GIOStream* stream = tunnel != nullptr ? soup_server_message_steal_connection(message) : nullptr;
  if (stream == nullptr) {
    delete tunnel;
    return;
  }
  tunnel->tls = g_tls_server_connection_new(stream, tunnel->certificate, nullptr);
  if (tunnel->tls == nullptr) {
    self.closeLater(stream);
    g_object_unref(stream);
    delete tunnel;
    return;
  }
  g_object_unref(stream);
  tunnel->cancellable = g_cancellable_new();
  tunnel->timer.start(self.context_, self.limits_.handshakeTimeout,
                      [tunnel] { g_cancellable_cancel(tunnel->cancellable); });
  self.handshakes_.insert(tunnel);
  g_tls_connection_handshake_async(G_TLS_CONNECTION(tunnel->tls), G_PRIORITY_DEFAULT,
                                   tunnel->cancellable, handshaken, tunnel);
}

void Proxy::Server::handshaken(GObject* source, GAsyncResult* result, gpointer data) {
  auto* tunnel = static_cast<Tunnel*>(data);
  auto& self = *tunnel->server;
  const bool shaken = g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, nullptr);
  self.handshakes_.erase(tunnel);
  if (shaken && !self.stopping_) {
    soup_server_accept_iostream(self.innerServer(tunnel->host), tunnel->tls, tunnel->local,
                                tunnel->remote, nullptr);
  } else {
    self.closeLater(tunnel->tls);
  }
  delete tunnel;
}

// After the network's delay, the request is admitted or refused.
void Proxy::Server::serveRequest(SoupServerMessage* message, Exchange& exchange,
                                 const std::string& host, bool plain) {
  std::chrono::milliseconds latency;
  std::optional<VirtualTime> virtualNow;
  {
    std::lock_guard lock(shared_->mutex);
    latency = shared_->conditions.latency;
    virtualNow = shared_->virtualNow;
    ++shared_->arrived;
    if (const auto site = shared_->sites.find(host); site != shared_->sites.end()) {
      const auto page =
          site->second.pages.find(g_uri_get_path(soup_server_message_get_uri(message)));
      if (page != site->second.pages.end() && page->second.partOfPage) {
        latency = std::chrono::milliseconds{0};
      }
    }
  }
  soup_server_message_pause(message);
  exchange.paused = true;
  beginFlight(exchange);
  // Its answer's head out, the rest of it is the page's to read: the request is no longer in
  // flight (an event stream or a WebSocket stays open).
  g_signal_connect(message, "wrote-headers", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                     auto& done = *static_cast<Exchange*>(data);
                     done.server->endFlight(done);
                   }),
                   &exchange);
  auto admit = [this, message, host, plain] { admitted(message, host, plain); };
  if (latency.count() > 0) {
    watchClient(message, exchange);
  }
  if (virtualNow && latency.count() > 0) {
    // The delay passes on the phone's time; meanwhile the request is not in flight.
    exchange.number = nextExchange_++;
    waiting_[exchange.number] = {message, std::move(admit)};
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.emplace(*virtualNow + latency, exchange.number);
    --shared_->inFlight;
    exchange.flying = false;
    return;
  }
  exchange.later.start(context_, latency, std::move(admit));
}

void Proxy::Server::admitted(SoupServerMessage* message, const std::string& host, bool plain) {
  if (auto* exchange = exchangeOf(message)) {
    unwatchClient(*exchange);
    beginFlight(*exchange);
  }
  const auto site = shared_->reachable(host, true);
  if (!site && !plain) {
    drop(message);
    return;
  }
  if (site) {
    const auto page = site->pages.find(g_uri_get_path(soup_server_message_get_uri(message)));
    if (page != site->pages.end() && page->second.serial != 0) {
      std::lock_guard lock(shared_->mutex);
      shared_->pagesRequested.insert(page->second.serial);
    }
  }
  if (!site) {
    respond(message, SOUP_STATUS_BAD_GATEWAY, {});
  } else if (!answerFromSite(message, *site)) {
    forward(*this, message, host, *site->upstream);
    return;
  }
  resume(message);
}

// ---------------------------------------------------------------------------------------------
// The proxy.

Proxy::Proxy(ProxyLimits limits)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<Server>(shared_, limits)) {}

Proxy::~Proxy() {
  server_.reset();
}

bool Proxy::start(std::string* error) {
  return server_->start(error);
}

int Proxy::port() const {
  return server_->port();
}

void Proxy::accept(GIOStream* stream, const std::string& tunnelHost) {
  server_->accept(stream, tunnelHost);
}

GTlsCertificate* Proxy::serve(const std::string& host, const Site& site, std::string* error) {
  std::lock_guard lock(shared_->mutex);
  auto& certificate = shared_->certificates[host];
  if (certificate == nullptr) {
    certificate = makeCertificate(host, error);
    if (certificate == nullptr) {
      shared_->certificates.erase(host);
      return nullptr;
    }
  }
  shared_->sites[host] = site;
  return certificate;
}

void Proxy::servePage(const std::string& host, const std::string& path, Page page) {
  std::lock_guard lock(shared_->mutex);
  shared_->sites[host].pages[path] = std::move(page);
}

bool Proxy::serves(const std::string& host) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sites.contains(host);
}

bool Proxy::requested(const std::string& host) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requested.contains(host);
}

void Proxy::reset() {
  std::vector<std::uint64_t> left;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sites.clear();
    shared_->conditions = Conditions{};
    shared_->failNext.reset();
    shared_->refusals.clear();
    shared_->requested.clear();
    shared_->pagesRequested.clear();
    shared_->requests.clear();
    shared_->requestsDropped = 0;
    shared_->virtualNow.reset();
    // Another run's clock: what waits for it goes on now.
    for (const auto& [due, number] : shared_->waiting) {
      left.push_back(number);
      ++shared_->inFlight;
    }
    shared_->waiting.clear();
  }
  admit(std::move(left));
}

void Proxy::useVirtualTime(VirtualTime now) {
  std::lock_guard lock(shared_->mutex);
  shared_->virtualNow = now;
}

void Proxy::timeIs(VirtualTime now) {
  std::vector<std::uint64_t> due;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->virtualNow) {
      return;
    }
    shared_->virtualNow = std::max(*shared_->virtualNow, now);
    while (!shared_->waiting.empty() && shared_->waiting.begin()->first <= now) {
      due.push_back(shared_->waiting.begin()->second);
      shared_->waiting.erase(shared_->waiting.begin());
      // In flight again from now, before the proxy's thread takes it up.
      ++shared_->inFlight;
    }
  }
  admit(std::move(due));
}

void Proxy::admit(std::vector<std::uint64_t> numbers) {
  if (numbers.empty()) {
    return;
  }
  struct Admitting {
    Server* server;
    std::vector<std::uint64_t> numbers;
    std::shared_ptr<Shared> shared;
  };
  g_main_context_invoke_full(
      server_->context(), G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* admitting = static_cast<Admitting*>(data);
        {
          // Counted again by the exchange itself as it is admitted.
          std::lock_guard lock(admitting->shared->mutex);
          admitting->shared->inFlight -= static_cast<int>(admitting->numbers.size());
        }
        admitting->server->admitWaiting(admitting->numbers);
        return G_SOURCE_REMOVE;
      },
      new Admitting{server_.get(), std::move(numbers), shared_},
      [](gpointer data) { delete static_cast<Admitting*>(data); });
}

std::optional<Proxy::VirtualTime> Proxy::nextDue() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->waiting.empty()) {
    return std::nullopt;
  }
  return shared_->waiting.begin()->first;
}

int Proxy::inFlight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inFlight;
}

std::uint64_t Proxy::answered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answered;
}

std::uint64_t Proxy::arrived() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->arrived;
}

bool Proxy::pageRequested(std::uint64_t serial) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pagesRequested.contains(serial);
}

void Proxy::setConditions(const Conditions& conditions) {
  std::lock_guard lock(shared_->mutex);
  shared_->conditions = conditions;
}

void Proxy::failNextLoad(platform::Error error) {
  std::lock_guard lock(shared_->mutex);
  shared_->failNext = std::move(error);
}

std::optional<platform::Error> Proxy::takeRefusal(const std::string& host) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->refusals.find(host);
  if (found == shared_->refusals.end()) {
    return std::nullopt;
  }
  auto error = std::move(found->second);
  shared_->refusals.erase(found);
  return error;
}

std::optional<std::string> fileInFolder(const std::string& folder, const std::string& path) {
  bool malformed = false;
  const auto found = fileFromFolder(folder, path, &malformed);
  return found ? std::optional(found->file.string()) : std::nullopt;
}

std::string contentTypeOf(const std::string& path) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    if (auto found = types.find(path.substr(dot)); found != types.end()) {
      return found->second;
    }
  }
  return "application/octet-stream";
}

}  // namespace velto::sim::webkit
