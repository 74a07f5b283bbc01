#include "tests/support/DevServer.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

namespace velto::testing {

namespace {

const char* header(SoupServerMessage* message, const char* name) {
  const char* value =
      soup_message_headers_get_list(soup_server_message_get_request_headers(message), name);
  return value != nullptr ? value : "";
}

std::string targetOf(SoupServerMessage* message) {
  GUri* uri = soup_server_message_get_uri(message);
  std::string target = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) {
    target += std::string("?") + query;
  }
  return target;
}

void respond(SoupServerMessage* message, guint status, const char* type, const std::string& body) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void sendEvent(SoupServerMessage* message, const char* text) {
  soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY, text,
                           strlen(text));
  soup_server_message_unpause(message);
}

}  // namespace

DevServer::DevServer(std::string folder) : folder_(std::move(folder)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<int> listening;
  auto port = listening.get_future();
  thread_ = std::thread([this, &listening] {
    g_main_context_push_thread_default(context_);
    server_ = soup_server_new("raw-paths", TRUE, nullptr);
    const char* protocols[] = {"velto-echo", nullptr};
    soup_server_add_websocket_handler(server_, "/ws", nullptr, const_cast<char**>(protocols), echo,
                                      this, nullptr);
    soup_server_add_handler(server_, nullptr, handle, this, nullptr);
    GError* error = nullptr;
    int bound = 0;
    if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      GSList* uris = soup_server_get_uris(server_);
      bound = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
      g_error_free(error);
    }
    listening.set_value(bound);
    if (bound != 0) {
      g_main_loop_run(loop_);
    }
    for (auto* socket : sockets_) {
      g_object_unref(socket);
    }
    for (auto* message : streams_) {
      g_object_unref(message);
    }
    for (auto* message : held_) {
      g_object_unref(message);
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  port_ = port.get();
}

DevServer::~DevServer() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<DevServer::Seen> DevServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void DevServer::record(SoupServerMessage* message) {
  Seen seen;
  seen.method = soup_server_message_get_method(message);
  seen.target = targetOf(message);
  seen.host = header(message, "Host");
  seen.bodyBytes = static_cast<std::size_t>(soup_server_message_get_request_body(message)->length);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

void DevServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer data) {
  auto& self = *static_cast<DevServer*>(data);
  self.record(message);
  self.answer(message, path);
}

void DevServer::answer(SoupServerMessage* message, const std::string& path) {
  if (path.starts_with("/api/")) {
    boost::json::object echo{
        {"method", soup_server_message_get_method(message)},
        {"target", targetOf(message)},
        {"host", header(message, "Host")},
        {"bodyBytes", soup_server_message_get_request_body(message)->length},
        {"contentLength", header(message, "Content-Length")},
        {"transferEncoding", header(message, "Transfer-Encoding")},
    };
    respond(message, 200, "application/json", boost::json::serialize(echo));
  } else if (path == "/events") {
    soup_server_message_set_status(message, 200, nullptr);
    auto* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    streams_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
    sendEvent(message, "data: one\n\n");
  } else if (path == "/events/next") {
    for (auto* stream : streams_) {
      sendEvent(stream, "data: two\n\n");
      soup_message_body_complete(soup_server_message_get_response_body(stream));
      soup_server_message_unpause(stream);
      g_object_unref(stream);
    }
    streams_.clear();
    respond(message, 200, "text/plain", "sent\n");
  } else if (path == "/hold") {
    soup_server_message_pause(message);
    held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
  } else {
    namespace fs = std::filesystem;
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (const auto& file : {fs::path(folder_) / name, fs::path(folder_) / (name + ".html")}) {
      std::ifstream in(file, std::ios::binary);
      if (!folder_.empty() && in && fs::is_regular_file(file)) {
        std::ostringstream body;
        body << in.rdbuf();
        const bool html = file.extension() == ".html";
        respond(message, 200, html ? "text/html; charset=utf-8" : "text/plain", body.str());
        return;
      }
    }
    respond(message, 404, "text/plain", "no such file\n");
  }
}

void DevServer::echo(SoupServer*, SoupServerMessage* message, const char*,
                     SoupWebsocketConnection* socket, gpointer data) {
  auto& self = *static_cast<DevServer*>(data);
  self.record(message);
  self.sockets_.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(socket)));
  g_signal_connect(
      socket, "message",
      G_CALLBACK(+[](SoupWebsocketConnection* connection, gint type, GBytes* text, gpointer) {
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(text, &size));
        if (std::string(bytes, size) == "close") {
          soup_websocket_connection_close(connection, 4001, "done");
        } else {
          soup_websocket_connection_send_message(connection,
                                                 static_cast<SoupWebsocketDataType>(type), text);
        }
      }),
      nullptr);
}

}  // namespace velto::testing
