// Forwarding to a developer's own server with libsoup's client: the request as the page made it
// (path and query as sent, the body, the headers but the connection's own, the Host the server's),
// its answer back piece by piece as it comes (so an event stream streams), and WebSocket relayed
// message by message both ways, closes included.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/webkit/ProxyServer.h"

namespace velto::sim::webkit {

namespace {

constexpr gsize kPiece = 64 * 1024;

platform::Error devServerError(platform::URLError code, const std::string& upstream,
                               const char* what) {
  return {std::string(platform::URLErrorDomain), static_cast<long>(code),
          "the dev server at http://" + upstream + " " + what};
}

bool unreachable(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
         (error != nullptr && error->domain == G_RESOLVER_ERROR);
}

// The dev server's address for what the page asked: the path and query exactly as they came.
GUri* upstreamUri(const char* scheme, const std::string& upstream, SoupServerMessage* message) {
  GUri* asked = soup_server_message_get_uri(message);
  std::string text = std::string(scheme) + "://" + upstream + g_uri_get_path(asked);
  if (const char* query = g_uri_get_query(asked)) {
    text += std::string("?") + query;
  }
  return g_uri_parse(text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr);
}

void copyHeaders(SoupMessageHeaders* from, SoupMessageHeaders* to,
                 bool (*skip)(const char*, SoupMessageHeaders*)) {
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, from);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (!skip(name, from)) {
      soup_message_headers_append(to, name, value);
    }
  }
}

bool webSocketOwn(const char* name, SoupMessageHeaders* headers) {
  return hopByHop(name, headers) || g_ascii_strncasecmp(name, "Sec-WebSocket-", 14) == 0 ||
         g_ascii_strcasecmp(name, "Origin") == 0;
}

// What every exchange with a dev server holds, whatever comes of it: the page's message, the
// request to the server and the time its answer may take; it ends once, and is let go once
// nothing of it is in flight.
class Exchange : public proxy::Upstream {
 protected:
  Exchange(Proxy::Server& server, SoupServerMessage* client, std::string upstream)
      : server_(server),
        client_(SOUP_SERVER_MESSAGE(g_object_ref(client))),
        upstream_(std::move(upstream)),
        cancellable_(g_cancellable_new()) {}

  ~Exchange() override {
    for (GObject* object : {G_OBJECT(request_), G_OBJECT(client_), G_OBJECT(cancellable_)}) {
      if (object != nullptr) {
        g_object_unref(object);
      }
    }
  }

  // The page's request names an address the dev server cannot be asked for.
  void refuseAddress() {
    respond(client_, SOUP_STATUS_BAD_REQUEST, textPage("an address the dev server cannot take"));
    server_.resume(client_);
    end();
  }

  void end() {
    if (!ended_) {
      ended_ = true;
      answerTimer_.stop();
      g_cancellable_cancel(cancellable_);
      g_signal_handlers_disconnect_by_data(client_, this);
    }
    if (inFlight_ == 0) {
      server_.release(this);
    }
  }

  Proxy::Server& server_;
  SoupServerMessage* client_;
  std::string upstream_;
  GCancellable* cancellable_;
  SoupMessage* request_ = nullptr;
  proxy::Timer answerTimer_;
  int inFlight_ = 0;
  bool ended_ = false;
};

// A request and its answer.
class Forward final : public Exchange {
 public:
  Forward(Proxy::Server& server, SoupServerMessage* client, std::string host, std::string upstream)
      : Exchange(server, client, std::move(upstream)), host_(std::move(host)) {}

  ~Forward() override {
    if (body_ != nullptr) {
      g_object_unref(body_);
    }
  }

  void begin() override {
    GUri* uri = upstreamUri("http", upstream_, client_);
    if (uri == nullptr) {
      refuseAddress();
      return;
    }
    request_ = soup_message_new_from_uri(soup_server_message_get_method(client_), uri);
    g_uri_unref(uri);
    // Redirects are the page's to follow.
    soup_message_add_flags(request_, SOUP_MESSAGE_NO_REDIRECT);
    auto* asked = soup_server_message_get_request_headers(client_);
    copyHeaders(asked, soup_message_get_request_headers(request_), hopByHop);
    auto* body = soup_server_message_get_request_body(client_);
    const std::string method = soup_server_message_get_method(client_);
    if (body->length > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
      GBytes* bytes = soup_message_body_flatten(body);
      soup_message_set_request_body_from_bytes(
          request_, soup_message_headers_get_one(asked, "Content-Type"), bytes);
      g_bytes_unref(bytes);
    }
    g_signal_connect(client_, "finished", G_CALLBACK(clientFinished), this);
    answerTimer_.start(server_.context(), server_.limits().upstreamTimeout, [this] {
      timedOut_ = true;
      g_cancellable_cancel(cancellable_);
    });
    ++inFlight_;
    soup_session_send_async(server_.session(), request_, G_PRIORITY_DEFAULT, cancellable_, sent,
                            this);
  }

  void cancel() override { end(); }

 private:
  static void sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto& self = *static_cast<Forward*>(data);
    --self.inFlight_;
    self.answerTimer_.stop();
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (self.ended_ || stream == nullptr) {
      if (!self.ended_) {
        // No answer of the proxy's own that the page would show: the load fails as the network's.
        self.server_.shared().refuse(
            self.host_,
            !self.timedOut_ && unreachable(error)
                ? devServerError(platform::URLError::cannotConnectToHost, self.upstream_,
                                 "does not answer")
                : devServerError(platform::URLError::timedOut, self.upstream_, "sent no answer"));
        self.server_.drop(self.client_);
      }
      g_clear_error(&error);
      if (stream != nullptr) {
        g_object_unref(stream);
      }
      self.end();
      return;
    }
    self.body_ = stream;
    self.answer();
  }

  // The dev server's status and headers, then its body as it comes.
  void answer() {
    soup_server_message_set_status(client_, soup_message_get_status(request_),
                                   soup_message_get_reason_phrase(request_));
    auto* from = soup_message_get_response_headers(request_);
    auto* to = soup_server_message_get_response_headers(client_);
    soup_message_headers_clear(to);
    copyHeaders(from, to, hopByHop);
    if (soup_message_headers_get_encoding(from) == SOUP_ENCODING_CONTENT_LENGTH) {
      soup_message_headers_set_content_length(to, soup_message_headers_get_content_length(from));
    } else {
      soup_message_headers_set_encoding(
          to, soup_server_message_get_http_version(client_) == SOUP_HTTP_1_0
                  ? SOUP_ENCODING_EOF
                  : SOUP_ENCODING_CHUNKED);
    }
    soup_message_headers_replace(to, "Connection", "close");
    // What was written is let go: a stream may go on for as long as the page reads it.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(client_), FALSE);
    g_signal_connect(client_, "wrote-chunk", G_CALLBACK(wroteChunk), this);
    server_.resume(client_);
    readPiece();
  }

  // One piece at a time: the next is read once the page has taken this one.
  void readPiece() {
    ++inFlight_;
    g_input_stream_read_bytes_async(body_, kPiece, G_PRIORITY_DEFAULT, cancellable_, read, this);
  }

  static void read(GObject* source, GAsyncResult* result, gpointer data) {
    auto& self = *static_cast<Forward*>(data);
    --self.inFlight_;
    GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    if (self.ended_) {
      if (piece != nullptr) {
        g_bytes_unref(piece);
      }
      self.end();
      return;
    }
    auto* body = soup_server_message_get_response_body(self.client_);
    if (piece == nullptr) {
      // Cut off midway: so is the page's answer.
      self.server_.drop(self.client_);
      self.end();
    } else if (g_bytes_get_size(piece) == 0) {
      soup_message_body_complete(body);
      soup_server_message_unpause(self.client_);
      g_bytes_unref(piece);
      self.end();
    } else {
      soup_message_body_append_bytes(body, piece);
      g_bytes_unref(piece);
      soup_server_message_unpause(self.client_);
    }
  }

  static void wroteChunk(SoupServerMessage*, gpointer data) {
    auto& self = *static_cast<Forward*>(data);
    if (!self.ended_ && self.inFlight_ == 0) {
      self.readPiece();
    }
  }

  static void clientFinished(SoupServerMessage*, gpointer data) {
    static_cast<Forward*>(data)->end();
  }

  std::string host_;
  GInputStream* body_ = nullptr;
  bool timedOut_ = false;
};

// A WebSocket: the dev server's is opened first, then the page's handshake is answered with the
// subprotocol the server chose, and each message and the close go across.
class Relay final : public Exchange {
 public:
  Relay(Proxy::Server& server, SoupServerMessage* client, std::string upstream)
      : Exchange(server, client, std::move(upstream)) {}

  ~Relay() override {
    for (auto* socket : {pageSocket_, serverSocket_}) {
      if (socket != nullptr) {
        g_signal_handlers_disconnect_by_data(socket, this);
        g_object_unref(socket);
      }
    }
  }

  void begin() override {
    GUri* uri = upstreamUri("ws", upstream_, client_);
    if (uri == nullptr) {
      refuseAddress();
      return;
    }
    request_ = soup_message_new_from_uri("GET", uri);
    g_uri_unref(uri);
    auto* asked = soup_server_message_get_request_headers(client_);
    copyHeaders(asked, soup_message_get_request_headers(request_), webSocketOwn);
    if (const char* origin = soup_message_headers_get_one(asked, "Origin")) {
      origin_ = origin;
    }
    std::vector<std::string> offered;
    if (const char* list = soup_message_headers_get_list(asked, "Sec-WebSocket-Protocol")) {
      gchar** parts = g_strsplit(list, ",", -1);
      for (gchar** part = parts; *part != nullptr; ++part) {
        if (auto* token = g_strstrip(*part); *token != '\0') {
          offered.emplace_back(token);
        }
      }
      g_strfreev(parts);
    }
    std::vector<char*> protocols;
    for (auto& protocol : offered) {
      protocols.push_back(protocol.data());
    }
    protocols.push_back(nullptr);
    g_signal_connect(client_, "finished", G_CALLBACK(clientFinished), this);
    answerTimer_.start(server_.context(), server_.limits().upstreamTimeout,
                       [this] { g_cancellable_cancel(cancellable_); });
    ++inFlight_;
    soup_session_websocket_connect_async(server_.session(), request_,
                                         origin_.empty() ? nullptr : origin_.c_str(),
                                         offered.empty() ? nullptr : protocols.data(),
                                         G_PRIORITY_DEFAULT, cancellable_, connected, this);
  }

  void cancel() override {
    for (auto* socket : {pageSocket_, serverSocket_}) {
      if (socket != nullptr &&
          soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
    }
    end();
  }

 private:
  static void connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto& self = *static_cast<Relay*>(data);
    --self.inFlight_;
    self.answerTimer_.stop();
    self.serverSocket_ =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
    if (self.ended_) {
      self.end();
      return;
    }
    if (self.serverSocket_ == nullptr) {
      // The server's own refusal when it gave one, else the proxy's.
      const guint status = soup_message_get_status(self.request_);
      respond(
          self.client_, status >= SOUP_STATUS_BAD_REQUEST ? status : guint(SOUP_STATUS_BAD_GATEWAY),
          textPage("the dev server at http://" + self.upstream_ + " did not take the WebSocket"));
      self.server_.resume(self.client_);
      self.end();
      return;
    }
    const char* protocol = soup_websocket_connection_get_protocol(self.serverSocket_);
    if (protocol != nullptr) {
      self.protocol_ = protocol;
    }
    char* chosen[] = {self.protocol_.data(), nullptr};
    soup_message_headers_remove(soup_server_message_get_response_headers(self.client_),
                                "Connection");
    if (!soup_websocket_server_process_handshake(
            self.client_, nullptr, protocol != nullptr ? chosen : nullptr, nullptr, nullptr)) {
      respond(self.client_, SOUP_STATUS_BAD_REQUEST, textPage("not a WebSocket handshake"));
      self.server_.resume(self.client_);
      soup_websocket_connection_close(self.serverSocket_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      self.end();
      return;
    }
    g_signal_connect(self.client_, "wrote-informational", G_CALLBACK(upgraded), data);
    self.server_.resume(self.client_);
  }

  // The page's 101 is out: its connection is the page's side of the WebSocket now.
  static void upgraded(SoupServerMessage* message, gpointer data) {
    auto& self = *static_cast<Relay*>(data);
    g_signal_handlers_disconnect_by_data(message, data);
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (stream == nullptr) {
      soup_websocket_connection_close(self.serverSocket_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      self.end();
      return;
    }
    self.pageSocket_ = soup_websocket_connection_new(
        stream, soup_server_message_get_uri(message), SOUP_WEBSOCKET_CONNECTION_SERVER,
        self.origin_.empty() ? nullptr : self.origin_.c_str(),
        self.protocol_.empty() ? nullptr : self.protocol_.c_str(), nullptr);
    g_object_unref(stream);
    for (auto* socket : {self.pageSocket_, self.serverSocket_}) {
      soup_websocket_connection_set_max_incoming_payload_size(socket,
                                                              self.server_.limits().maxBody);
      g_signal_connect(socket, "message", G_CALLBACK(relayMessage), data);
      g_signal_connect(socket, "closed", G_CALLBACK(relayClose), data);
    }
  }

  SoupWebsocketConnection* other(SoupWebsocketConnection* socket) const {
    return socket == pageSocket_ ? serverSocket_ : pageSocket_;
  }

  static void relayMessage(SoupWebsocketConnection* socket, gint type, GBytes* bytes,
                           gpointer data) {
    auto* to = static_cast<Relay*>(data)->other(socket);
    if (soup_websocket_connection_get_state(to) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_message(to, static_cast<SoupWebsocketDataType>(type), bytes);
    }
  }

  // One side closed: the other is closed with its code and reason (or none, when it gave none
  // that may be sent); once both are, the relay ends.
  static void relayClose(SoupWebsocketConnection* socket, gpointer data) {
    auto& self = *static_cast<Relay*>(data);
    auto* to = self.other(socket);
    if (soup_websocket_connection_get_state(to) == SOUP_WEBSOCKET_STATE_OPEN) {
      const gushort code = soup_websocket_connection_get_close_code(socket);
      const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                            (code >= 3000 && code <= 4999);
      soup_websocket_connection_close(
          to, sendable ? code : gushort(SOUP_WEBSOCKET_CLOSE_NO_STATUS),
          sendable ? soup_websocket_connection_get_close_data(socket) : nullptr);
    }
    if (soup_websocket_connection_get_state(self.pageSocket_) == SOUP_WEBSOCKET_STATE_CLOSED &&
        soup_websocket_connection_get_state(self.serverSocket_) == SOUP_WEBSOCKET_STATE_CLOSED) {
      self.end();
    }
  }

  static void clientFinished(SoupServerMessage*, gpointer data) {
    auto& self = *static_cast<Relay*>(data);
    if (self.serverSocket_ != nullptr &&
        soup_websocket_connection_get_state(self.serverSocket_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(self.serverSocket_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    self.end();
  }

  std::string origin_;
  std::string protocol_;
  SoupWebsocketConnection* pageSocket_ = nullptr;
  SoupWebsocketConnection* serverSocket_ = nullptr;
};

}  // namespace

bool hopByHop(const char* name, SoupMessageHeaders* headers) {
  static constexpr const char* kOwn[] = {
      "Connection",
      "Keep-Alive",
      "Proxy-Connection",
      "Proxy-Authorization",
      "Proxy-Authenticate",
      "TE",
      "Trailer",
      "Transfer-Encoding",
      "Upgrade",
      "Host",
      "Content-Length",
      "Expect",
  };
  for (const char* own : kOwn) {
    if (g_ascii_strcasecmp(name, own) == 0) {
      return true;
    }
  }
  // And those the Connection header names as its own.
  return soup_message_headers_header_contains(headers, "Connection", name);
}

void forward(Proxy::Server& server, SoupServerMessage* message, const std::string& host,
             const std::string& upstream) {
  std::unique_ptr<proxy::Upstream> made;
  if (soup_websocket_server_check_handshake(message, nullptr, nullptr, nullptr, nullptr)) {
    made = std::make_unique<Relay>(server, message, upstream);
  } else {
    made = std::make_unique<Forward>(server, message, host, upstream);
  }
  auto* started = made.get();
  server.adopt(std::move(made));
  started->begin();
}

}  // namespace velto::sim::webkit
