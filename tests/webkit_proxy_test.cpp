// The real engine's local proxy on its own, with local clients as WebKit's network process would
// be one (libsoup's client through the proxy, and raw sockets with GIO's TLS for what a browser
// would not send) and a dev server of the test's own (tests/support/DevServer.h) behind it: what a
// site serves, what a folder refuses to show, what reaches a dev server and what comes back, the
// network's conditions, and the bounds that keep one client from crashing or stalling the rest.
#include "sim/webkit/Proxy.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/DevServer.h"

namespace velto::sim::webkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevServer;

constexpr const char* kFolderHost = "app.velto.example";
constexpr const char* kDevHost = "dev.velto.example";
constexpr const char* kPagesHost = "pages.velto.example";
constexpr const char* kBlankHost = "blank.velto.example";
// What no answer may ever show: the files beside and outside the served folder hold it.
constexpr const char* kSecret = "SECRET";
constexpr guint kIoSeconds = 10;

// What came back on a connection, read to its end.
struct Reply {
  std::string bytes;
  bool ended = false;  // the proxy closed the connection (rather than nothing for 10 s)

  std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n")); }
  guint status() const {
    const auto at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) {
      return 0;
    }
    guint status = 0;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_headers_parse_response(bytes.c_str(), static_cast<int>(at + 4), headers, nullptr, &status,
                                nullptr);
    soup_message_headers_unref(headers);
    return status;
  }
  std::string body() const {
    const auto at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : bytes.substr(at + 4);
  }
};

// A client on a socket of its own, sending exactly the bytes a test gives, in the clear or through
// a tunnel it opens with CONNECT and TLS (trusting only the proxy's certificate for the host).
class RawClient {
 public:
  explicit RawClient(int port) {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, kIoSeconds);
    connection_ = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
    g_object_unref(client);
    if (connection_ != nullptr) {
      stream_ = G_IO_STREAM(g_object_ref(connection_));
    }
  }
  ~RawClient() {
    if (stream_ != nullptr) {
      g_object_unref(stream_);
    }
    if (connection_ != nullptr) {
      g_object_unref(connection_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // CONNECT to host:443, then the TLS handshake: the answer's status (0 when none came) and
  // whether the handshake was made.
  std::pair<guint, bool> tunnel(const std::string& host, GTlsCertificate* trusted) {
    send("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
    std::string head;
    char c = 0;
    auto* in = g_io_stream_get_input_stream(stream_);
    while (!head.ends_with("\r\n\r\n") && g_input_stream_read(in, &c, 1, nullptr, nullptr) == 1) {
      head += c;
    }
    const guint status = Reply{head, true}.status();
    if (status != 200) {
      return {status, false};
    }
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
    GIOStream* tls = g_tls_client_connection_new(stream_, identity, nullptr);
    g_object_unref(identity);
    if (tls == nullptr) {
      return {status, false};
    }
    g_signal_connect(tls, "accept-certificate",
                     G_CALLBACK(+[](GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags,
                                    gpointer expected) -> gboolean {
                       return g_tls_certificate_is_same(peer, G_TLS_CERTIFICATE(expected));
                     }),
                     trusted);
    g_object_unref(stream_);
    stream_ = tls;
    const bool shaken = g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr);
    return {status, shaken};
  }

  void send(std::string_view bytes) {
    g_output_stream_write_all(g_io_stream_get_output_stream(stream_), bytes.data(), bytes.size(),
                              nullptr, nullptr, nullptr);
  }
  // No more from this side (in the clear only): the proxy reads the end of the request.
  void finishSending() {
    g_socket_shutdown(g_socket_connection_get_socket(connection_), FALSE, TRUE, nullptr);
  }

  // Everything the proxy sends until it closes the connection, or until nothing came for 10 s.
  Reply receive() {
    Reply reply;
    char buffer[16 * 1024];
    auto* in = g_io_stream_get_input_stream(stream_);
    for (;;) {
      GError* error = nullptr;
      const auto got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
      if (got > 0) {
        reply.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // An end without TLS's closing message is an end too; only a time-out is not.
      reply.ended = got == 0 || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      if (error != nullptr) {
        g_error_free(error);
      }
      return reply;
    }
  }

 private:
  GSocketConnection* connection_ = nullptr;
  GIOStream* stream_ = nullptr;
};

// Plays WebKit's network process: libsoup's client, every load through the proxy, trusting for
// each host only the certificate the proxy made for it.
class Browser {
 public:
  Browser(int proxyPort, std::map<std::string, GTlsCertificate*> trusted)
      : trusted_(std::move(trusted)) {
    GProxyResolver* resolver = g_simple_proxy_resolver_new(
        ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), nullptr);
    session_ =
        soup_session_new_with_options("proxy-resolver", resolver, "timeout", kIoSeconds, nullptr);
    g_object_unref(resolver);
  }
  ~Browser() { g_object_unref(session_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  struct Answer {
    guint status = 0;
    std::string body;
    std::string contentType;
    std::string cacheControl;
    std::string error;
  };

  SoupMessage* message(const std::string& method, const std::string& url,
                       const std::map<std::string, std::string>& headers = {}) {
    SoupMessage* made = soup_message_new(method.c_str(), url.c_str());
    for (const auto& [name, value] : headers) {
      soup_message_headers_append(soup_message_get_request_headers(made), name.c_str(),
                                  value.c_str());
    }
    g_signal_connect(made, "accept-certificate", G_CALLBACK(acceptCertificate), this);
    return made;
  }

  Answer load(const std::string& method, const std::string& url,
              const std::map<std::string, std::string>& headers = {},
              const std::string& body = {}) {
    SoupMessage* request = message(method, url, headers);
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(request, "text/plain", bytes);
      g_bytes_unref(bytes);
    }
    Answer answer;
    GError* error = nullptr;
    if (GBytes* got = soup_session_send_and_read(session_, request, nullptr, &error)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(got, &size));
      answer.body.assign(data, size);
      g_bytes_unref(got);
      answer.status = soup_message_get_status(request);
      auto* response = soup_message_get_response_headers(request);
      const char* type = soup_message_headers_get_one(response, "Content-Type");
      const char* cache = soup_message_headers_get_one(response, "Cache-Control");
      answer.contentType = type != nullptr ? type : "";
      answer.cacheControl = cache != nullptr ? cache : "";
    } else {
      answer.error = error->message;
      g_error_free(error);
    }
    g_object_unref(request);
    return answer;
  }
  Answer get(const std::string& url) { return load("GET", url); }

  SoupSession* session() { return session_; }

 private:
  static gboolean acceptCertificate(SoupMessage* message, GTlsCertificate* peer,
                                    GTlsCertificateFlags, gpointer data) {
    auto& self = *static_cast<Browser*>(data);
    const auto trusted = self.trusted_.find(g_uri_get_host(soup_message_get_uri(message)));
    return trusted != self.trusted_.end() && g_tls_certificate_is_same(peer, trusted->second);
  }

  std::map<std::string, GTlsCertificate*> trusted_;
  SoupSession* session_ = nullptr;
};

boost::json::object json(const std::string& text) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  return error || !value.is_object() ? boost::json::object{} : value.as_object();
}

std::string field(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A folder site with files and links that lead out of it, a dev server, a site of pages in memory
// and a blank host, each served over https and http.
class ProxyTest : public ::testing::Test {
 protected:
  virtual ProxyLimits limits() const { return {}; }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-proxy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const auto site = root_ / "site";
    write(site / "index.html", "<p>INDEX</p>\n");
    write(site / "app.html", "<p>APP-PAGE</p>\n");
    write(site / "app.js", "console.log('APP-SCRIPT');\n");
    write(site / "sub" / "index.html", "<p>SUB-INDEX</p>\n");
    write(root_ / "site-notes.txt", std::string(kSecret) + " beside the folder\n");
    write(root_ / "outside" / "secret.txt", std::string(kSecret) + " outside the folder\n");
    fs::create_symlink("app.html", site / "alias.html");
    fs::create_symlink("../site-notes.txt", site / "link-out.txt");
    fs::create_symlink(root_ / "outside" / "secret.txt", site / "absolute-out.txt");
    fs::create_directory_symlink(root_ / "outside", site / "outside-dir");

    proxy_ = std::make_unique<Proxy>(limits());
    std::string error;
    ASSERT_TRUE(proxy_->start(&error)) << error;
    Site folder;
    folder.folder = site.string();
    serve(kFolderHost, folder);
    Site dev;
    dev.upstream = dev_.authority();
    serve(kDevHost, dev);
    Site pages;
    pages.pages["/app"] = {"text/html; charset=utf-8", "<p>PAGE</p>"};
    serve(kPagesHost, pages);
    Site blank;
    blank.blank = true;
    serve(kBlankHost, blank);
  }

  void TearDown() override {
    proxy_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void serve(const std::string& host, const Site& site) {
    std::string error;
    GTlsCertificate* certificate = proxy_->serve(host, site, &error);
    ASSERT_NE(certificate, nullptr) << error;
    certificates_[host] = certificate;
  }

  // One request's bytes inside a fresh tunnel to `host`.
  Reply inTunnel(const std::string& host, std::string_view request) {
    RawClient client(proxy_->port());
    const auto [status, shaken] = client.tunnel(host, certificates_[host]);
    if (status != 200 || !shaken) {
      ADD_FAILURE() << "no tunnel to " << host << " (CONNECT answered " << status << ")";
      return {};
    }
    client.send(request);
    return client.receive();
  }

  // One request's bytes sent in the clear, to the proxy as an http proxy.
  Reply inTheClear(std::string_view request) {
    RawClient client(proxy_->port());
    client.send(request);
    client.finishSending();
    return client.receive();
  }

  Browser browser() { return Browser(proxy_->port(), certificates_); }

  fs::path root_;
  DevServer dev_;
  std::unique_ptr<Proxy> proxy_;
  std::map<std::string, GTlsCertificate*> certificates_;
};

// ---------------------------------------------------------------------------------------------
// What a site serves.

TEST_F(ProxyTest, SitesServeTheirPagesFilesAndBlankPagesOverHttpsAndHttp) {
  struct Case {
    std::string url;
    guint status;
    std::string body;  // contained
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"https://pages.velto.example/app", 200, "<p>PAGE</p>", "text/html; charset=utf-8"},
      {"http://pages.velto.example/app?from=link", 200, "<p>PAGE</p>", "text/html; charset=utf-8"},
      {"https://pages.velto.example/nope", 404, "not found: /nope", "text/plain; charset=utf-8"},
      {"https://app.velto.example/app.js", 200, "APP-SCRIPT", "text/javascript; charset=utf-8"},
      {"https://app.velto.example/app", 200, "APP-PAGE", "text/html; charset=utf-8"},
      {"https://blank.velto.example/any/path", 200, "<title></title>", "text/html; charset=utf-8"},
  };
  auto client = browser();
  for (const auto& c : cases) {
    const auto answer = client.get(c.url);
    EXPECT_EQ(answer.status, c.status) << c.url << " " << answer.error;
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << c.url << ": " << answer.body;
    EXPECT_EQ(answer.contentType, c.contentType) << c.url;
    EXPECT_EQ(answer.cacheControl, "no-store") << c.url;
  }
}

// ---------------------------------------------------------------------------------------------
// A folder shows what is inside it, and nothing else.

TEST_F(ProxyTest, AFolderServesOnlyWhatLiesInsideIt) {
  struct Case {
    std::string target;
    guint status;
    std::string body;  // contained, when the status is 200
  };
  const std::vector<Case> cases = {
      {"/app.html", 200, "APP-PAGE"},
      {"/", 200, "INDEX"},
      {"/sub/", 200, "SUB-INDEX"},
      {"/sub", 200, "SUB-INDEX"},
      {"/alias.html", 200, "APP-PAGE"},       // a link that stays inside
      {"/%61pp.html", 200, "APP-PAGE"},       // decoded once
      {"/sub/../app.html", 200, "APP-PAGE"},  // normalised
      {"/%2561pp.html", 404, ""},             // and only once
      {"-notes.txt", 400, ""},                // no leading slash: not the sibling site-notes.txt
      {"/link-out.txt", 404, ""},             // links that lead out
      {"/absolute-out.txt", 404, ""},
      {"/outside-dir/secret.txt", 404, ""},
      {"/%2e%2e/site-notes.txt", 404, ""},  // dot segments, encoded
      {"/..%2fsite-notes.txt", 404, ""},
      {"/sub/%2e%2e/%2e%2e/site-notes.txt", 404, ""},
      {"/app.html%00.png", 400, ""},                  // an encoded NUL
      {std::string("/app.html\0.png", 14), 400, ""},  // a NUL
  };
  for (const auto& c : cases) {
    const auto reply =
        inTunnel(kFolderHost, "GET " + c.target + " HTTP/1.1\r\nHost: app.velto.example\r\n\r\n");
    const auto shown = ::testing::PrintToString(c.target);
    EXPECT_EQ(reply.status(), c.status) << shown << "\n" << reply.bytes;
    EXPECT_EQ(reply.bytes.find(kSecret), std::string::npos) << shown;
    if (c.status == 200) {
      EXPECT_NE(reply.body().find(c.body), std::string::npos) << shown << "\n" << reply.bytes;
    } else {
      EXPECT_EQ(reply.body().find("APP-PAGE"), std::string::npos) << shown;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A dev server gets the request as the page made it, and the page gets its answer as it comes.

TEST_F(ProxyTest, ADevServerGetsThePathQueryAndBodyWithItsOwnHost) {
  auto client = browser();
  const auto search = client.get("https://dev.velto.example/api/search?q=velto&page=2");
  ASSERT_EQ(search.status, 200u) << search.error;
  const auto echo = json(search.body);
  EXPECT_EQ(field(echo, "target"), "/api/search?q=velto&page=2");
  EXPECT_EQ(field(echo, "host"), dev_.authority());

  const auto encoded = client.get("http://dev.velto.example/api/a%20b%2Fc?x=%26");
  EXPECT_EQ(field(json(encoded.body), "target"), "/api/a%20b%2Fc?x=%26");

  const auto posted = client.load("POST", "https://dev.velto.example/api/notes", {}, "hello");
  const auto postEcho = json(posted.body);
  EXPECT_EQ(field(postEcho, "method"), "POST");
  EXPECT_EQ(postEcho.at("bodyBytes").to_number<int>(), 5);

  const auto missing = client.get("https://dev.velto.example/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "no such file\n");
}

// With --network each answered request is noted once, with the size of the body sent (a dev
// server's too); a tunnel is no request.
TEST_F(ProxyTest, AnsweredRequestsAreNotedWithTheirMethodURLStatusAndSize) {
  struct Case {
    std::string method;
    std::string url;
    std::string body;  // sent
    guint status;
  };
  const std::vector<Case> cases = {
      {"GET", "https://pages.velto.example/app", "", 200},
      {"GET", "https://pages.velto.example/nope", "", 404},
      {"GET", "http://app.velto.example/app.html", "", 200},
      {"POST", "https://dev.velto.example/api/notes", "hello", 200},
      {"GET", "https://dev.velto.example/missing", "", 404},
  };
  proxy_->noteRequests(true);
  auto client = browser();
  std::map<std::string, std::size_t> sizes;
  for (const auto& c : cases) {
    const auto answer = client.load(c.method, c.url, {}, c.body);
    ASSERT_EQ(answer.status, c.status) << c.url << " " << answer.error;
    sizes[c.url] = answer.body.size();
  }
  // A request is noted as its connection finishes, a moment after its client has the answer.
  std::map<std::string, Request> noted;
  std::uint64_t dropped = 0;
  for (int i = 0; i < 10000 && noted.size() < cases.size(); ++i) {
    for (auto& request : proxy_->takeRequests(&dropped)) {
      EXPECT_FALSE(noted.contains(request.url)) << "noted twice: " << request.url;
      noted[request.url] = request;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(noted.size(), cases.size());
  for (const auto& c : cases) {
    const auto& request = noted[c.url];
    EXPECT_EQ(request.method, c.method) << c.url;
    EXPECT_EQ(request.status, c.status) << c.url;
    EXPECT_EQ(request.size, sizes[c.url]) << c.url;
  }
  EXPECT_EQ(dropped, 0u);
}

TEST_F(ProxyTest, ARequestWithBothContentLengthAndTransferEncodingIsRefused) {
  const std::string smuggled =
      "POST http://dev.velto.example/api/smuggle HTTP/1.1\r\nHost: dev.velto.example\r\n"
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  EXPECT_EQ(inTheClear(smuggled).status(), 400u);
  const std::string inside =
      "POST /api/smuggle HTTP/1.1\r\nHost: dev.velto.example\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 4\r\n\r\n0\r\n\r\n";
  EXPECT_EQ(inTunnel(kDevHost, inside).status(), 400u);
  for (const auto& seen : dev_.seen()) {
    EXPECT_NE(seen.target, "/api/smuggle");
  }
}

// Runs the test thread's own main context until `done`, for libsoup's asynchronous client.
bool spin(GMainContext* context, const std::function<bool()>& done) {
  bool late = false;
  GSource* cap = g_timeout_source_new_seconds(kIoSeconds);
  g_source_set_callback(
      cap,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(cap, context);
  while (!done() && !late) {
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(cap);
  g_source_unref(cap);
  return done();
}

TEST_F(ProxyTest, AWebSocketIsRelayedBothWaysWithItsProtocolAndItsClose) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    auto client = browser();
    SoupMessage* request = client.message("GET", "wss://dev.velto.example/ws");
    struct Socket {
      SoupWebsocketConnection* connection = nullptr;
      bool failed = false;
      std::vector<std::string> messages;
      bool closed = false;
    } socket;
    const char* protocols[] = {"velto-echo", nullptr};
    soup_session_websocket_connect_async(
        client.session(), request, "https://dev.velto.example", const_cast<char**>(protocols),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* session, GAsyncResult* result, gpointer data) {
          auto& made = *static_cast<Socket*>(data);
          made.connection =
              soup_session_websocket_connect_finish(SOUP_SESSION(session), result, nullptr);
          made.failed = made.connection == nullptr;
        },
        &socket);
    ASSERT_TRUE(spin(context, [&] { return socket.connection != nullptr || socket.failed; }));
    ASSERT_NE(socket.connection, nullptr) << "status " << soup_message_get_status(request);
    EXPECT_STREQ(soup_websocket_connection_get_protocol(socket.connection), "velto-echo");
    g_signal_connect(socket.connection, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                       gsize size = 0;
                       const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                       static_cast<Socket*>(data)->messages.emplace_back(text, size);
                     }),
                     &socket);
    g_signal_connect(socket.connection, "closed",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                       static_cast<Socket*>(data)->closed = true;
                     }),
                     &socket);
    soup_websocket_connection_send_text(socket.connection, "hello");
    ASSERT_TRUE(spin(context, [&] { return !socket.messages.empty(); }));
    EXPECT_EQ(socket.messages.front(), "hello");
    // The dev server's own close reaches the page with its code and reason.
    soup_websocket_connection_send_text(socket.connection, "close");
    ASSERT_TRUE(spin(context, [&] { return socket.closed; }));
    EXPECT_EQ(soup_websocket_connection_get_close_code(socket.connection), 4001);
    EXPECT_STREQ(soup_websocket_connection_get_close_data(socket.connection), "done");
    g_object_unref(socket.connection);
    g_object_unref(request);
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

TEST_F(ProxyTest, AnEventStreamComesEventByEvent) {
  auto client = browser();
  SoupMessage* request = client.message("GET", "https://dev.velto.example/events");
  GError* error = nullptr;
  GInputStream* stream = soup_session_send(client.session(), request, nullptr, &error);
  ASSERT_NE(stream, nullptr) << error->message;
  EXPECT_EQ(soup_message_get_status(request), 200u);
  EXPECT_STREQ(
      soup_message_headers_get_content_type(soup_message_get_response_headers(request), nullptr),
      "text/event-stream");
  std::string events;
  auto readUntil = [&](const std::string& text) {
    char buffer[256];
    while (events.find(text) == std::string::npos) {
      const auto got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
      if (got <= 0) {
        return false;
      }
      events.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  // The second event is sent only once the first has come through.
  ASSERT_TRUE(readUntil("data: one\n\n")) << events;
  auto other = browser();
  EXPECT_EQ(other.get("https://dev.velto.example/events/next").status, 200u);
  ASSERT_TRUE(readUntil("data: two\n\n")) << events;
  g_object_unref(stream);
  g_object_unref(request);
}

// ---------------------------------------------------------------------------------------------
// Bounds: a request cannot crash the proxy, make it take memory it was not given, or stall it.

TEST_F(ProxyTest, ALengthTooLargeIsRefusedAndLengthsInOtherHeadersAreOnlyHeaders) {
  struct Case {
    std::string header;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 18446744073709551615", false},
      {"Content-Length: 5000000000", false},
      {"Content-Length: 5\r\nContent-Length: 6", false},
      {"X-Note: content-length: 18446744073709551615", true},
      {"X-Upload-Content-Length: 5000000000", true},
  };
  for (const auto& c : cases) {
    const auto target = "/api/bounds-" + std::to_string(&c - cases.data());
    const auto reply =
        inTheClear("POST http://dev.velto.example" + target +
                   " HTTP/1.1\r\nHost: dev.velto.example\r\n" + c.header + "\r\n\r\n");
    EXPECT_TRUE(reply.ended) << c.header;
    if (c.forwarded) {
      EXPECT_EQ(reply.status(), 200u) << c.header << "\n" << reply.bytes;
    } else {
      // Refused as too large (or malformed), or closed unanswered as its body never came.
      EXPECT_TRUE(reply.status() == 413 || reply.status() == 400 || reply.bytes.empty())
          << c.header << "\n"
          << reply.bytes;
    }
    bool seen = false;
    for (const auto& request : dev_.seen()) {
      seen = seen || request.target == target;
    }
    EXPECT_EQ(seen, c.forwarded) << c.header;
    // And the proxy goes on serving.
    EXPECT_EQ(browser().get("https://pages.velto.example/app").status, 200u) << c.header;
  }
}

// Each connection carries one request, whoever answers it (a kept one would wait for another
// request with no time-out).
TEST_F(ProxyTest, EveryAnswerEndsItsConnection) {
  const std::vector<std::string> requests = {
      "GET http://pages.velto.example/app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n",
      "GET htt+p://pages.velto.example/app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n",
      "GET http://pages.velto.example/app HTTP/1.1\r\nHost: pages.velto.example\r\n"
      "Connection: keep-alive\r\n\r\n",
  };
  for (const auto& request : requests) {
    RawClient client(proxy_->port());
    client.send(request);
    const auto reply = client.receive();
    EXPECT_TRUE(reply.ended) << request;
    EXPECT_NE(reply.status(), 0u) << request;
  }
}

TEST_F(ProxyTest, IdleConnectionsAndBodiesThatNeverComeStallNoOtherLoad) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(proxy_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 8; ++i) {
    auto promising = std::make_unique<RawClient>(proxy_->port());
    promising->send(
        "POST http://dev.velto.example/api/upload HTTP/1.1\r\nHost: dev.velto.example\r\n"
        "Content-Length: 10\r\n\r\n");
    idle.push_back(std::move(promising));
  }
  auto client = browser();
  EXPECT_EQ(client.get("http://pages.velto.example/app").status, 200u);
  EXPECT_EQ(client.get("https://pages.velto.example/app").status, 200u);
  EXPECT_EQ(client.get("https://dev.velto.example/api/ping").status, 200u);
}

// ---------------------------------------------------------------------------------------------
// The network's conditions.

TEST_F(ProxyTest, ARefusedLoadLeavesTheErrorItStandsFor) {
  struct Case {
    std::string what;
    std::function<void(Proxy&)> condition;
    std::string host;
    platform::URLError code;
  };
  const std::vector<Case> cases = {
      {"offline",
       [](Proxy& proxy) {
         Conditions offline;
         offline.online = false;
         proxy.setConditions(offline);
       },
       kPagesHost, platform::URLError::notConnectedToInternet},
      {"unresolvable",
       [](Proxy& proxy) {
         Conditions conditions;
         conditions.unresolvable = {kPagesHost};
         proxy.setConditions(conditions);
       },
       kPagesHost, platform::URLError::cannotFindHost},
      {"not served", [](Proxy&) {}, "elsewhere.example", platform::URLError::cannotFindHost},
  };
  for (const auto& c : cases) {
    c.condition(*proxy_);
    RawClient tunnel(proxy_->port());
    EXPECT_EQ(tunnel.tunnel(c.host, nullptr).first, 502u) << c.what;
    auto refusal = proxy_->takeRefusal(c.host);
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->code, static_cast<long>(c.code)) << c.what;
    EXPECT_FALSE(proxy_->takeRefusal(c.host)) << c.what << ": taken once";
    // In the clear, too.
    const auto plain =
        inTheClear("GET http://" + c.host + "/app HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(plain.status(), 502u) << c.what;
    EXPECT_EQ(proxy_->takeRefusal(c.host)->code, static_cast<long>(c.code)) << c.what;
    proxy_->setConditions({});
  }
}

TEST_F(ProxyTest, AnInjectedFailureIsTakenByTheNextRequestNotByATunnel) {
  const platform::Error injected{std::string(platform::URLErrorDomain),
                                 static_cast<long>(platform::URLError::timedOut), "injected"};
  proxy_->failNextLoad(injected);
  const auto refused =
      inTunnel(kPagesHost, "GET /app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n");
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.bytes, "") << "no answer";
  EXPECT_EQ(proxy_->takeRefusal(kPagesHost), injected);
  const auto next = inTunnel(kPagesHost, "GET /app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n");
  EXPECT_EQ(next.status(), 200u);
  EXPECT_FALSE(proxy_->takeRefusal(kPagesHost));
}

TEST_F(ProxyTest, ADevServerThatIsGoneFailsTheLoadUnanswered) {
  int port = 0;
  {
    DevServer gone;
    port = gone.port();
  }
  Site site;
  site.upstream = "127.0.0.1:" + std::to_string(port);
  serve(kDevHost, site);
  const auto reply = inTunnel(kDevHost, "GET /app HTTP/1.1\r\nHost: dev.velto.example\r\n\r\n");
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.bytes, "");
  const auto refusal = proxy_->takeRefusal(kDevHost);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, static_cast<long>(platform::URLError::cannotConnectToHost));
  EXPECT_EQ(refusal->localizedDescription,
            "the dev server at http://" + *site.upstream + " does not answer");
}

// On the phone's time a request waits for the network's delay unread. A client that gives up on
// it meanwhile (a load cancelled or superseded) ends it, in the clear and in a tunnel alike, so
// nothing is left waiting that no one will read; one that stays is answered once the time comes.
TEST_F(ProxyTest, ARequestWaitingForThePhonesTimeEndsWhenItsClientGoes) {
  // Bounded waits for the proxy's thread, which sees the client go on its own.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  const Proxy::VirtualTime start{std::chrono::hours(1)};
  proxy_->useVirtualTime(start);
  Conditions slow;
  slow.latency = 60s;
  proxy_->setConditions(slow);
  const std::string request = "GET /app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n";
  const auto open = [&](RawClient& client, bool tunnelled) {
    if (tunnelled) {
      EXPECT_EQ(client.tunnel(kPagesHost, certificates_[kPagesHost]), std::make_pair(200u, true));
      client.send(request);
    } else {
      client.send(
          "GET http://pages.velto.example/app HTTP/1.1\r\nHost: pages.velto.example\r\n\r\n");
    }
  };
  auto now = start;
  for (const bool tunnelled : {false, true}) {
    SCOPED_TRACE(tunnelled ? "in a tunnel" : "in the clear");
    auto leaving = std::make_unique<RawClient>(proxy_->port());
    open(*leaving, tunnelled);
    ASSERT_TRUE(eventually([&] { return proxy_->nextDue().has_value(); }));
    EXPECT_EQ(proxy_->nextDue(), now + 60s);
    leaving.reset();
    EXPECT_TRUE(eventually([&] { return !proxy_->nextDue().has_value(); }))
        << "still waits for a client that went";
    EXPECT_EQ(proxy_->inFlight(), 0);

    RawClient staying(proxy_->port());
    open(staying, tunnelled);
    ASSERT_TRUE(eventually([&] { return proxy_->nextDue().has_value(); }));
    now += 60s;
    proxy_->timeIs(now);
    const auto reply = staying.receive();
    EXPECT_EQ(reply.status(), 200u);
    EXPECT_EQ(reply.body(), "<p>PAGE</p>");
    EXPECT_TRUE(eventually([&] { return proxy_->inFlight() == 0; }));
  }
}

// ---------------------------------------------------------------------------------------------
// Limits set low: time-outs in milliseconds, bodies of a few KiB.

class ProxyLimitTest : public ProxyTest {
 protected:
  static constexpr std::size_t kMaxBody = 4096;
  ProxyLimits limits() const override {
    ProxyLimits low;
    low.maxBody = kMaxBody;
    low.headTimeout = 50ms;
    low.bodyTimeout = 50ms;
    // Not as short as the others: a TLS handshake on a loaded machine under the sanitizers takes
    // tens of milliseconds, and a cut one would fail the tests that need a tunnel.
    low.handshakeTimeout = 500ms;
    low.upstreamTimeout = 100ms;
    return low;
  }
  bool forwarded(const std::string& target) const {
    const auto seen = dev_.seen();
    return std::any_of(seen.begin(), seen.end(),
                       [&](const DevServer::Seen& request) { return request.target == target; });
  }
};

TEST_F(ProxyLimitTest, ABodyOverTheLimitIsNeverForwarded) {
  std::string chunked;
  for (int i = 0; i < 8; ++i) {
    chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const auto head = [](const std::string& target, const std::string& framing) {
    return "POST http://dev.velto.example" + target + " HTTP/1.1\r\nHost: dev.velto.example\r\n" +
           framing + "\r\n\r\n";
  };
  struct Case {
    std::string target;
    std::string request;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"/api/chunked", head("/api/chunked", "Transfer-Encoding: chunked") + chunked, false},
      {"/api/long", head("/api/long", "Content-Length: 8192") + std::string(8192, 'x'), false},
      {"/api/within", head("/api/within", "Content-Length: 4000") + std::string(4000, 'x'), true},
  };
  for (const auto& c : cases) {
    const auto reply = inTheClear(c.request);
    EXPECT_TRUE(reply.ended) << c.target;
    EXPECT_EQ(forwarded(c.target), c.forwarded) << c.target;
    if (c.forwarded) {
      EXPECT_EQ(reply.status(), 200u) << reply.bytes;
      EXPECT_EQ(json(reply.body()).at("bodyBytes").to_number<int>(), 4000);
    } else {
      EXPECT_TRUE(reply.status() == 413 || reply.bytes.empty()) << c.target << "\n" << reply.bytes;
    }
  }
}

TEST_F(ProxyLimitTest, AConnectionThatStopsSendingIsClosedUnanswered) {
  const std::vector<std::string> stalls = {
      "",                                                         // nothing at all
      "GET http://pages.velto.example/app HTTP/1.1\r\nHost: pa",  // half a head
      "POST http://dev.velto.example/api/x HTTP/1.1\r\nHost: dev.velto.example\r\n"
      "Content-Length: 10\r\n\r\nabc",  // part of a body
      "CONNECT pages.velto.example:443 HTTP/1.1\r\nHost: pages.velto.example:443\r\n\r\n",  // no
                                                                                            // TLS
  };
  for (const auto& stall : stalls) {
    RawClient client(proxy_->port());
    client.send(stall);
    const auto reply = client.receive();
    EXPECT_TRUE(reply.ended) << stall;
    // Nothing but CONNECT's own answer.
    EXPECT_EQ(reply.status(), stall.starts_with("CONNECT") ? 200u : 0u) << stall << "\n"
                                                                        << reply.bytes;
  }
  EXPECT_FALSE(forwarded("/api/x"));
}

TEST_F(ProxyLimitTest, ADevServerThatSendsNothingFailsTheLoadInTime) {
  const auto reply = inTunnel(kDevHost, "GET /hold HTTP/1.1\r\nHost: dev.velto.example\r\n\r\n");
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.bytes, "");
  const auto refusal = proxy_->takeRefusal(kDevHost);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, static_cast<long>(platform::URLError::timedOut));
  EXPECT_EQ(refusal->localizedDescription,
            "the dev server at http://" + dev_.authority() + " sent no answer");
}

// ---------------------------------------------------------------------------------------------
// Load: many connections at once, bounded in count; every request answered.

TEST_F(ProxyTest, AHundredIdleConnectionsLeaveRoomForALoad) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(proxy_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 1) {
      idle.back()->send("GET http://pages.velto.example/app HTTP/1.1\r\n");
    }
  }
  auto client = browser();
  EXPECT_EQ(client.get("https://pages.velto.example/app").status, 200u);
  EXPECT_EQ(client.get("http://app.velto.example/app.html").status, 200u);
}

TEST_F(ProxyTest, AFloodOfRequestsIsAnsweredInFull) {
  constexpr int kThreads = 5;
  constexpr int kEach = 100;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Browser client(proxy_->port(), certificates_);
      for (int i = 0; i < kEach; ++i) {
        // One in ten through a tunnel, the rest in the clear; a page, a file, a blank host.
        const bool tunnelled = i % 10 == 0;
        const std::string scheme = tunnelled ? "https://" : "http://";
        const auto answer = i % 3 == 0 ? client.get(scheme + kPagesHost + "/app")
                            : i % 3 == 1
                                ? client.get(scheme + kFolderHost + "/app.html")
                                : client.get(scheme + kBlankHost + "/t" + std::to_string(t));
        (answer.status == 200 && !answer.body.empty() ? answered : wrong)++;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::sim::webkit
