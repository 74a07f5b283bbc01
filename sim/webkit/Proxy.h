// The real engine's network: a local proxy the web context sends every load through. For https it
// answers CONNECT and speaks TLS as the server with a certificate made at run time for the host;
// inside, it serves the host's site: pages held in memory, a folder of static files, or a
// developer's own server it forwards to. It stands in for the network's conditions too: offline,
// hosts that do not resolve (every host it does not serve), latency and a failure injected for the
// next load. A refused load leaves the platform error it stands for, which the engine takes to
// report the failure as the phone would.
//
// Threads: each connection is handled on a thread of its own (blocking I/O); the rest is for the
// main thread. The state they share is behind one mutex.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation.h"

namespace velto::sim::webkit {

struct Page {
  std::string contentType;
  std::string body;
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

class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Listens on a free port of 127.0.0.1; false with `*error` set when it cannot.
  bool start(std::string* error);
  int port() const { return port_; }

  // The site of `host`, made (with its certificate) when new; changes apply to the next load.
  // Null with `*error` set when no certificate can be made.
  GTlsCertificate* serve(const std::string& host, const Site& site, std::string* error);
  void servePage(const std::string& host, const std::string& path, Page page);
  bool serves(const std::string& host) const;

  void setConditions(const Conditions& conditions);
  void failNextLoad(platform::Error error);
  // The error the last refused load of `host` stands for, once.
  std::optional<platform::Error> takeRefusal(const std::string& host);

  struct State;

 private:
  std::shared_ptr<State> state_;
  GSocketService* service_ = nullptr;
  int port_ = 0;
};

// The MIME type a static file is served with, by its name.
std::string contentTypeOf(const std::string& path);

}  // namespace velto::sim::webkit
