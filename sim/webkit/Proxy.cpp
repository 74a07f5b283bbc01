#include "sim/webkit/Proxy.h"

#include "sim/webkit/Certificate.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace velto::sim::webkit {

struct Proxy::State {
  mutable std::mutex mutex;
  std::map<std::string, Site> sites;
  std::map<std::string, GTlsCertificate*> certificates;
  Conditions conditions;
  std::optional<platform::Error> failNext;
  std::map<std::string, platform::Error> refusals;
  bool stopping = false;

  ~State() {
    for (auto& [host, certificate] : certificates) {
      g_object_unref(certificate);
    }
  }
};

namespace {

using State = Proxy::State;

constexpr std::size_t kMaxHead = 64 * 1024;

struct Request {
  std::string method;
  std::string target;
  std::string head;  // the header lines after the request line, each ending in CRLF
  std::size_t contentLength = 0;
};

bool writeAll(GOutputStream* out, const std::string& bytes) {
  return g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr) !=
         FALSE;
}

std::optional<std::string> readHead(GInputStream* in) {
  std::string head;
  char c = 0;
  while (head.size() < kMaxHead) {
    if (g_input_stream_read(in, &c, 1, nullptr, nullptr) != 1) {
      return std::nullopt;
    }
    head += c;
    if (head.ends_with("\r\n\r\n")) {
      return head;
    }
  }
  return std::nullopt;
}

std::optional<Request> readRequest(GInputStream* in) {
  auto head = readHead(in);
  if (!head) {
    return std::nullopt;
  }
  Request request;
  const auto lineEnd = head->find("\r\n");
  std::istringstream line(head->substr(0, lineEnd));
  line >> request.method >> request.target;
  request.head = head->substr(lineEnd + 2, head->size() - lineEnd - 4);
  std::string lower = request.head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    request.contentLength = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
  }
  return request;
}

std::string response(int status, const std::string& reason, const Page& page) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, page.contentType, page.body.size(), page.body);
}

Page textPage(const std::string& text) {
  return {"text/plain; charset=utf-8", text + "\n"};
}

std::optional<Page> readPage(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file)) {
    return std::nullopt;
  }
  std::ostringstream body;
  body << in.rdbuf();
  return Page{contentTypeOf(file), body.str()};
}

// As a static host does: "/" is index.html, an address without an extension may name NAME.html
// or a folder's index.html.
std::optional<Page> fromFolder(const std::string& folder, std::string path) {
  if (path.find("..") != std::string::npos) {
    return std::nullopt;
  }
  if (path.empty() || path.back() == '/') {
    path += "index.html";
  }
  if (auto page = readPage(folder + path)) {
    return page;
  }
  if (std::filesystem::path(path).extension().empty()) {
    if (auto page = readPage(folder + path + ".html")) {
      return page;
    }
    return readPage(folder + path + "/index.html");
  }
  return std::nullopt;
}

platform::Error devServerError(platform::URLError code, const std::string& upstream,
                               const char* what) {
  return {std::string(platform::URLErrorDomain), static_cast<long>(code),
          "the dev server at http://" + upstream + " " + what};
}

// Sends the request on to the developer's server and its answer back, as it comes. A server that
// cannot be reached or sends nothing (within the client's timeout) fails the load, without an
// answer of the proxy's own that the page would show.
std::optional<platform::Error> forward(GIOStream* client, const std::string& upstream,
                                       const Request& request, const std::string& path) {
  GSocketClient* connector = g_socket_client_new();
  g_socket_client_set_timeout(connector, 10);
  GSocketConnection* server =
      g_socket_client_connect_to_host(connector, upstream.c_str(), 80, nullptr, nullptr);
  g_object_unref(connector);
  auto* out = g_io_stream_get_output_stream(client);
  if (server == nullptr) {
    return devServerError(platform::URLError::cannotConnectToHost, upstream, "does not answer");
  }
  std::string head = request.method + " " + path + " HTTP/1.1\r\n";
  std::istringstream lines(request.head);
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (!lower.starts_with("connection:") && !lower.starts_with("proxy-") && !line.empty()) {
      head += line + "\n";
    }
  }
  head += "Connection: close\r\n\r\n";
  auto* serverOut = g_io_stream_get_output_stream(G_IO_STREAM(server));
  writeAll(serverOut, head);
  // The request's body, as long as it says.
  std::string body(request.contentLength, '\0');
  gsize got = 0;
  if (!body.empty()) {
    g_input_stream_read_all(g_io_stream_get_input_stream(client), body.data(), body.size(), &got,
                            nullptr, nullptr);
    body.resize(got);
    writeAll(serverOut, body);
  }
  const auto sent = g_output_stream_splice(out, g_io_stream_get_input_stream(G_IO_STREAM(server)),
                                           G_OUTPUT_STREAM_SPLICE_NONE, nullptr, nullptr);
  g_object_unref(server);
  if (sent <= 0) {
    return devServerError(platform::URLError::timedOut, upstream, "sent no answer");
  }
  return std::nullopt;
}

// Answers the request; the error of a load that gets no answer.
std::optional<platform::Error> answer(GIOStream* io, const Site& site, const Request& request,
                                      std::string path) {
  if (const auto query = path.find_first_of("?#"); query != std::string::npos) {
    path.resize(query);
  }
  auto* out = g_io_stream_get_output_stream(io);
  if (auto page = site.pages.find(path); page != site.pages.end()) {
    writeAll(out, response(200, "OK", page->second));
  } else if (auto file = site.folder ? fromFolder(*site.folder, path) : std::nullopt) {
    writeAll(out, response(200, "OK", *file));
  } else if (site.upstream) {
    return forward(io, *site.upstream, request, path);
  } else if (site.blank) {
    writeAll(out,
             response(200, "OK", {"text/html; charset=utf-8", "<!doctype html><title></title>"}));
  } else {
    writeAll(out, response(404, "Not Found", textPage("not found: " + path)));
  }
  return std::nullopt;
}

void recordRefusal(State& state, const std::string& host, std::optional<platform::Error> error) {
  if (error) {
    std::lock_guard lock(state.mutex);
    state.refusals[host] = std::move(*error);
  }
}

// The site a load may reach now; none when the network refuses it (then the refusal is recorded
// for the engine). A failure asked for is taken only by a request, not by a tunnel opened ahead.
std::optional<Site> reachable(State& state, const std::string& host, bool takesFailure) {
  std::lock_guard lock(state.mutex);
  auto refuse = [&](platform::URLError code, std::string text) {
    state.refusals[host] = {std::string(platform::URLErrorDomain), static_cast<long>(code),
                            std::move(text)};
    return std::nullopt;
  };
  if (state.stopping) {
    return std::nullopt;
  }
  if (!state.conditions.online) {
    return refuse(platform::URLError::notConnectedToInternet,
                  "The Internet connection appears to be offline.");
  }
  const auto site = state.sites.find(host);
  if (site == state.sites.end() || state.conditions.unresolvable.contains(host)) {
    return refuse(platform::URLError::cannotFindHost,
                  "A server with the specified hostname could not be found.");
  }
  if (takesFailure && state.failNext) {
    state.refusals[host] = *std::exchange(state.failNext, std::nullopt);
    return std::nullopt;
  }
  return site->second;
}

// The site a request may reach, after the network's delay.
std::optional<Site> admit(State& state, const std::string& host) {
  std::chrono::milliseconds latency;
  {
    std::lock_guard lock(state.mutex);
    latency = state.conditions.latency;
  }
  for (auto waited = std::chrono::milliseconds(0); waited < latency;
       waited += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reachable(state, host, true);
}

// WebKit opens tunnels ahead of the loads that use them (it connects early), so the network's
// conditions and its delay are applied again when the request comes through the tunnel: a request
// the network now refuses gets no answer, and the engine reads the recorded refusal.
void serveTunnel(State& state, GSocketConnection* connection, const std::string& host) {
  auto* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  if (!reachable(state, host, false)) {
    writeAll(out, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  GTlsCertificate* certificate = nullptr;
  {
    std::lock_guard lock(state.mutex);
    certificate = G_TLS_CERTIFICATE(g_object_ref(state.certificates.at(host)));
  }
  writeAll(out, "HTTP/1.1 200 Connection established\r\n\r\n");
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, nullptr);
  g_object_unref(certificate);
  if (tls == nullptr) {
    return;
  }
  if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) {
    if (auto request = readRequest(g_io_stream_get_input_stream(tls))) {
      if (auto site = admit(state, host)) {
        recordRefusal(state, host, answer(tls, *site, *request, request->target));
      }
    }
    g_io_stream_close(tls, nullptr, nullptr);
  }
  g_object_unref(tls);
}

// A plain http load through the proxy names its whole URL: http://HOST[:PORT]/PATH.
void servePlain(State& state, GSocketConnection* connection, const Request& request) {
  const auto rest = request.target.substr(7);
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto host = authority.substr(0, authority.find(':'));
  auto site = admit(state, host);
  if (!site) {
    writeAll(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
             "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  recordRefusal(state, host,
                answer(G_IO_STREAM(connection), *site, request,
                       slash == std::string::npos ? "/" : rest.substr(slash)));
}

gboolean run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<State>*>(data);
  auto request = readRequest(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  if (!request) {
    return TRUE;
  }
  if (request->method == "CONNECT") {
    serveTunnel(state, connection, request->target.substr(0, request->target.rfind(':')));
  } else if (request->target.starts_with("http://")) {
    servePlain(state, connection, *request);
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

void releaseState(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<State>*>(data);
}

}  // namespace

Proxy::Proxy() : state_(std::make_shared<State>()) {}

Proxy::~Proxy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  if (service_ != nullptr) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
}

bool Proxy::start(std::string* error) {
  service_ = g_threaded_socket_service_new(8);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  GSocketAddress* bound = nullptr;
  GError* failure = nullptr;
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &failure);
  g_object_unref(address);
  if (!listening) {
    *error = std::string("the local proxy cannot listen: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  // Each connection's thread holds the state through the service's closure.
  g_signal_connect_data(service_, "run", G_CALLBACK(run), new std::shared_ptr<State>(state_),
                        releaseState, GConnectFlags(0));
  g_socket_service_start(service_);
  return true;
}

GTlsCertificate* Proxy::serve(const std::string& host, const Site& site, std::string* error) {
  std::lock_guard lock(state_->mutex);
  auto& certificate = state_->certificates[host];
  if (certificate == nullptr) {
    certificate = makeCertificate(host, error);
    if (certificate == nullptr) {
      state_->certificates.erase(host);
      return nullptr;
    }
  }
  state_->sites[host] = site;
  return certificate;
}

void Proxy::servePage(const std::string& host, const std::string& path, Page page) {
  std::lock_guard lock(state_->mutex);
  state_->sites[host].pages[path] = std::move(page);
}

bool Proxy::serves(const std::string& host) const {
  std::lock_guard lock(state_->mutex);
  return state_->sites.contains(host);
}

void Proxy::setConditions(const Conditions& conditions) {
  std::lock_guard lock(state_->mutex);
  state_->conditions = conditions;
}

void Proxy::failNextLoad(platform::Error error) {
  std::lock_guard lock(state_->mutex);
  state_->failNext = std::move(error);
}

std::optional<platform::Error> Proxy::takeRefusal(const std::string& host) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->refusals.find(host);
  if (found == state_->refusals.end()) {
    return std::nullopt;
  }
  auto error = std::move(found->second);
  state_->refusals.erase(found);
  return error;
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
