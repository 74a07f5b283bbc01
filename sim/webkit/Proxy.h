// The real engine's network: a local proxy the web context sends every load through. For https it
// answers CONNECT and speaks TLS as the server with a certificate made at run time for the host;
// inside, it serves the host's site: pages held in memory, a folder of static files, or a
// developer's own server it forwards to (WebSocket and event streams included). It stands in for
// the network's conditions too: offline, hosts that do not resolve (every host it does not serve),
// latency and a failure injected for the next load. A refused load leaves the platform error it
// stands for, which the engine takes to report the failure as the phone would. It lives as long as
// the tool: each run starts it afresh (`reset`), keeping the certificates the web context trusts.
//
// On the phone's virtual time the latency is virtual too: a request waits until the engine says
// the phone's time has passed it (`timeIs`), and meanwhile does not count as in flight. The engine
// asks how many requests are in flight (head in, answer's head not yet out) to know it is quiet.
//
// HTTP is libsoup's (its server for the proxy and the tunnels' insides, its client towards a dev
// server), TLS is GIO's. Every request is bounded: libsoup's own limit on a head (64 KiB), a limit
// on bodies, and time-outs for a head, a body, a TLS handshake and a dev server's answer.
//
// Threads: the proxy runs on a GLib main context of its own, on a thread of its own, so a busy
// main thread never stalls a load and no connection holds a thread. Its other functions are for
// any thread; the state they share with the proxy's thread is behind one mutex.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation.h"

namespace velto::sim::webkit {

struct Page {
  std::string contentType;
  std::string body;
  // Which serving this is, when someone wants to know whether a request reached it (0: nobody).
  std::uint64_t serial = 0;
  // 204 answers a load with no document: the frame keeps the one it shows.
  unsigned status = 200;
  // Part of another page's one load (the script of a page served as HTML that loads it): the
  // network's delay is the page's, paid once, as a page is one load on the simulated engine.
  bool partOfPage = false;
};

// What one host serves. A path found in `pages` wins; then the folder, then the upstream server;
// a host with none of these answers every path with an empty page when `blank`, else 404.
struct Site {
  std::map<std::string, Page> pages;
  std::optional<std::string> folder;
  // An http server on this machine, "127.0.0.1:PORT".
  std::optional<std::string> upstream;
  bool blank = false;
};

struct Conditions {
  bool online = true;
  std::chrono::milliseconds latency{0};
  std::set<std::string> unresolvable;
};

// A request the proxy answered, as --network shows it.
struct Request {
  std::string method;
  std::string url;
  unsigned status = 0;
  // The answer's body as sent, bytes.
  std::uint64_t size = 0;
};

// What one connection may take. A request over a bound is answered 400 or 413; one whose body
// goes on past the limit, or stops coming in time, has its connection closed without an answer.
struct ProxyLimits {
  // A request's body, bytes; also a WebSocket message's.
  std::size_t maxBody = 64 * 1024 * 1024;
  // From a connection's start (or a tunnel's TLS handshake) to a whole request head.
  std::chrono::milliseconds headTimeout{30'000};
  // Between two pieces of a request's body.
  std::chrono::milliseconds bodyTimeout{30'000};
  // From the answer to CONNECT to a finished TLS handshake.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // For a dev server's answer to begin (its status and headers); its body may take its time.
  std::chrono::milliseconds upstreamTimeout{10'000};
};

class Proxy {
 public:
  explicit Proxy(ProxyLimits limits = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Listens on a free port of 127.0.0.1; false with `*error` set when it cannot.
  bool start(std::string* error);
  int port() const;

  // The site of `host`, made (with its certificate) when new; changes apply to the next load.
  // Null with `*error` set when no certificate can be made.
  GTlsCertificate* serve(const std::string& host, const Site& site, std::string* error);
  void servePage(const std::string& host, const std::string& path, Page page);
  bool serves(const std::string& host) const;
  // Whether a request (not only a tunnel opened ahead) came to the served `host`; whether one was
  // answered with the page served as `serial`.
  bool requested(const std::string& host) const;
  bool pageRequested(std::uint64_t serial) const;

  void setConditions(const Conditions& conditions);
  // A new run: no sites, pages, conditions, failures or requests noted; requests still waiting
  // for the virtual time go on. Certificates stay, as the web context trusts them.
  void reset();

  using VirtualTime = std::chrono::system_clock::time_point;
  // From now on the network's delay is counted on the phone's time, which is `now`.
  void useVirtualTime(VirtualTime now);
  // The phone's time is `now`: requests whose delay has passed go on.
  void timeIs(VirtualTime now);
  // When the next waiting request's delay ends; none: none waits.
  std::optional<VirtualTime> nextDue() const;
  // Requests under way (not waiting for the phone's time), and how many were ever answered.
  int inFlight() const;
  std::uint64_t answered() const;
  // How many requests ever reached the proxy.
  std::uint64_t arrived() const;
  void failNextLoad(platform::Error error);
  // Notes each request answered from now on (or stops, dropping those noted), for `takeRequests`:
  // the ones answered since it was last asked, in order. At most kMaxNotedRequests wait; past it
  // the oldest go, counted in `dropped`.
  void noteRequests(bool on);
  std::vector<Request> takeRequests(std::uint64_t* dropped);
  static constexpr std::size_t kMaxNotedRequests = 10'000;
  // The error the last refused load of `host` stands for, once.
  std::optional<platform::Error> takeRefusal(const std::string& host);

  // For tests and the fuzz target, after start: serves `stream` as a connection accepted on the
  // port or, with `tunnelHost`, as the inside of a tunnel to that host after its TLS handshake.
  void accept(GIOStream* stream, const std::string& tunnelHost = {});

  struct Shared;
  class Server;

 private:
  // Lets the waiting requests numbered go on (counted in flight already).
  void admit(std::vector<std::uint64_t> numbers);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Server> server_;
};

// The file a served folder answers `path` (an address's path, as it came) with, as the proxy
// finds it; none when the folder has no file there.
std::optional<std::string> fileInFolder(const std::string& folder, const std::string& path);

// The MIME type a static file is served with, by its name.
std::string contentTypeOf(const std::string& path);

}  // namespace velto::sim::webkit
