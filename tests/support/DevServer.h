// A developer's http server, as the proxy forwards to one: libsoup's server on a loopback port, on
// a thread of its own. It answers what a web app's dev server would, and says what it was sent:
//   /api/...       any method: JSON {method, target (path?query, as sent), host, bodyBytes,
//                  contentLength, transferEncoding}
//   /ws            a WebSocket (subprotocol "velto-echo") that echoes each message; the text
//                  "close" makes it close with 4001 "done"
//   /events        an event stream: "one" at once, "two" (and the end) only once /events/next is
//                  asked for, so a proxy that holds the stream back never passes the first
//   /hold          never answers
//   anything else  GET of a file in the folder given (NAME, NAME.html or index.html)
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

class DevServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path?query as it came, still encoded
    std::string host;    // the Host header
    std::size_t bodyBytes = 0;
  };

  explicit DevServer(std::string folder = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every request that reached a handler, in order.
  std::vector<Seen> seen() const;

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer data);
  static void echo(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* socket,
                   gpointer data);
  void answer(SoupServerMessage* message, const std::string& path);
  void record(SoupServerMessage* message);

  std::string folder_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // On the server's thread only.
  std::vector<SoupServerMessage*> streams_;
  std::vector<SoupServerMessage*> held_;
  std::vector<SoupWebsocketConnection*> sockets_;
};

}  // namespace velto::testing
