// The proxy's inside, shared by its two sources: Proxy.cpp (the servers, tunnels, bounds, the
// network's conditions and what a site answers itself) and ProxyUpstream.cpp (forwarding to a dev
// server: requests, streamed answers, WebSocket).
//
// Threads: everything here but `Proxy::Shared` and the Server's start, stop and accept belongs to
// the proxy's own thread and main context.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/webkit/Proxy.h"

namespace velto::sim::webkit {

struct Proxy::Shared {
  mutable std::mutex mutex;
  std::map<std::string, Site> sites;
  std::map<std::string, GTlsCertificate*> certificates;
  Conditions conditions;
  std::optional<platform::Error> failNext;
  std::map<std::string, platform::Error> refusals;
  // The served hosts a request came to (tunnels opened ahead do not count).
  std::set<std::string> requested;
  // Requests from their head to their answer's head, of which `waiting` wait for the phone's
  // virtual time (by the exchange's number, until when); `answered` counts the ends.
  int inFlight = 0;
  std::uint64_t answered = 0;
  // Requests that ever reached the proxy.
  std::uint64_t arrived = 0;
  std::optional<Proxy::VirtualTime> virtualNow;
  std::multimap<Proxy::VirtualTime, std::uint64_t> waiting;
  // The pages a request was answered with, by serial.
  std::set<std::uint64_t> pagesRequested;
  // With --network: the requests answered, not yet taken, and how many went past the bound.
  bool noteRequests = false;
  std::deque<Request> requests;
  std::uint64_t requestsDropped = 0;

  ~Shared();
  void refuse(const std::string& host, platform::Error error);
  // The site a load may reach now; none when the network refuses it (then the refusal is recorded
  // for the engine). A failure asked for is taken only by a request, not by a tunnel opened ahead.
  std::optional<Site> reachable(const std::string& host, bool takesFailure);
};

namespace proxy {

// A one-shot timer on a main context; stopped when it goes.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }
  void start(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> fire);
  void stop();
  bool running() const { return source_ != nullptr; }

 private:
  static gboolean ring(gpointer data);
  GSource* source_ = nullptr;
  std::function<void()> fire_;
};

// An operation on a dev server that outlives the handler that began it: a forwarded request or a
// WebSocket relay. The server cancels the ones left when it stops.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual void begin() = 0;
  virtual void cancel() = 0;
};

}  // namespace proxy

class Proxy::Server {
 public:
  Server(std::shared_ptr<Shared> shared, ProxyLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool start(std::string* error);
  int port() const { return port_; }
  void accept(GIOStream* stream, const std::string& tunnelHost);

  // On the proxy's thread.
  Shared& shared() { return *shared_; }
  const ProxyLimits& limits() const { return limits_; }
  GMainContext* context() { return context_; }
  SoupSession* session() { return session_; }
  bool stopping() const { return stopping_; }
  // Ends the request's connection without an answer.
  void drop(SoupServerMessage* message);
  // Lets a paused request go on.
  void resume(SoupServerMessage* message);
  void closeLater(GIOStream* stream);
  void adopt(std::unique_ptr<proxy::Upstream> upstream);
  // Lets the requests numbered go on, their virtual delay over.
  void admitWaiting(const std::vector<std::uint64_t>& numbers);
  // The request counts as in flight until its answer's head is out (or it ends).
  struct Exchange;
  void beginFlight(Exchange& exchange);
  // With --network, `message`'s method, URL, status and size, as it finishes.
  void noteRequest(SoupServerMessage* message, const Exchange& exchange);
  void endFlight(Exchange& exchange);
  void release(proxy::Upstream* upstream);
  // While a request waits for the network's delay libsoup reads nothing of its connection, so a
  // client that gives up on it (a load cancelled or superseded) would go unseen and the request
  // would wait on: its connection is watched meanwhile, and the request ends once the client
  // speaks or hangs up (an HTTP/1.1 client says nothing more while it waits for an answer).
  void watchClient(SoupServerMessage* message, Exchange& exchange);
  static void unwatchClient(Exchange& exchange);

  struct Tunnel;

 private:
  void run(std::promise<std::string>* started);
  bool listen(std::string* error);
  void beginStop();
  void checkStopped();
  void finishStop();
  SoupServer* newServer(const std::string& tunnelHost);
  SoupServer* innerServer(const std::string& host);
  void acceptNow(GIOStream* stream, const std::string& tunnelHost);
  // The socket a request came on: its own, or its tunnel's (found by the client's address).
  GSocket* socketOf(SoupServerMessage* message);
  void noteTunnelSocket(GSocketAddress* client, GSocket* socket);
  static void tunnelSocketGone(gpointer data, GObject* socket);

  static void requestStarted(SoupServer* server, SoupServerMessage* message, gpointer data);
  static void gotHeaders(SoupServerMessage* message, gpointer data);
  static void gotChunk(SoupServerMessage* message, GBytes* chunk, gpointer data);
  static void gotBody(SoupServerMessage* message, gpointer data);
  static void wroteBodyData(SoupServerMessage* message, guint size, gpointer data);
  static void finished(SoupServerMessage* message, gpointer data);
  static void handleOuter(SoupServer* server, SoupServerMessage* message, const char* path,
                          GHashTable* query, gpointer data);
  static void handleInner(SoupServer* server, SoupServerMessage* message, const char* path,
                          GHashTable* query, gpointer data);
  static void tunnelOpen(SoupServerMessage* message, gpointer data);
  static void handshaken(GObject* source, GAsyncResult* result, gpointer data);

  void reject(SoupServerMessage* message, Exchange& exchange, guint status, const char* why);
  void openTunnel(SoupServerMessage* message, const std::string& host);
  void serveRequest(SoupServerMessage* message, Exchange& exchange, const std::string& host,
                    bool plain);
  void admitted(SoupServerMessage* message, const std::string& host, bool plain);

  std::shared_ptr<Shared> shared_;
  ProxyLimits limits_;
  std::thread thread_;
  int port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* outer_ = nullptr;
  std::map<std::string, SoupServer*> inner_;
  SoupSession* session_ = nullptr;
  GSocketAddress* loopback_ = nullptr;
  bool stopping_ = false;
  int closing_ = 0;
  std::set<Tunnel*> handshakes_;
  std::map<proxy::Upstream*, std::unique_ptr<proxy::Upstream>> upstreams_;
  // The raw socket under each open tunnel, by the client's address (held weakly).
  std::map<std::string, GSocket*> tunnelSockets_;
  // Requests waiting for the virtual time, by number.
  std::map<std::uint64_t, std::pair<SoupServerMessage*, std::function<void()>>> waiting_;
  std::uint64_t nextExchange_ = 1;
  proxy::Timer stopCheck_;
  int stopChecks_ = 0;
};

// What one request on one of the proxy's servers has come to; it lives with the request.
struct Proxy::Server::Exchange {
  Server* server = nullptr;
  proxy::Timer reading;  // the head's, then the body's time-out
  proxy::Timer later;    // the network's delay, or a drop outside libsoup's own reading
  std::size_t bodyBytes = 0;
  std::uint64_t sentBytes = 0;  // of the answer's body
  bool rejected = false;        // answered with an error already; the rest of its body is dropped
  bool paused = false;
  bool finished = false;
  // Counted in flight; its number while it waits for the virtual time (0: it does not).
  bool flying = false;
  std::uint64_t number = 0;
  // The watch on its client while it waits for the network's delay.
  GSource* clientWatch = nullptr;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();
};

// Answers with `page` (never kept, and the connection ends with it).
void respond(SoupServerMessage* message, guint status, const Page& page);
Page textPage(const std::string& text);

// Sends the request on to the developer's server at `upstream` ("127.0.0.1:PORT") and its answer
// back as it comes (WebSocket relayed). A server that cannot be reached or sends nothing in time
// fails the load without an answer, leaving the refusal for `host`.
void forward(Proxy::Server& server, SoupServerMessage* message, const std::string& host,
             const std::string& upstream);

// Whether a header belongs to one connection only (RFC 9110 7.6.1), or is set by libsoup itself.
bool hopByHop(const char* name, SoupMessageHeaders* headers);

}  // namespace velto::sim::webkit
