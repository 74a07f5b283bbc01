// The push endpoint's network server: real HTTP/2 clients (curl, and nghttp2 over GnuTLS for what
// curl will not send) against a server in this process, whose requests a second thread answers as
// the phone's main thread does.
#include "sim/push/provider/ProviderServer.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velto::sim::provider {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Plays the phone: takes each request on a thread of its own, as the phone's main thread does,
// and answers it as the test says (or drops the reply).
class Phone {
 public:
  using Policy = std::function<void(const ProviderRequest&, std::shared_ptr<Reply>)>;

  Phone() : thread_([this] { run(); }) {}
  ~Phone() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void setPolicy(Policy policy) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
  }
  RequestHandler handler() {
    return [this](ProviderRequest request, std::shared_ptr<Reply> reply) {
      {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(request), std::move(reply));
      }
      changed_.notify_all();
    };
  }
  std::vector<ProviderRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool waitForRequests(std::size_t count, milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      auto [request, reply] = std::move(queue_.front());
      queue_.pop_front();
      seen_.push_back(request);
      const Policy policy = policy_;
      lock.unlock();
      changed_.notify_all();
      if (policy) {
        policy(request, std::move(reply));
      }
      reply = nullptr;  // a dropped reply answers as it goes, off the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Policy policy_;
  std::deque<std::pair<ProviderRequest, std::shared_ptr<Reply>>> queue_;
  std::vector<ProviderRequest> seen_;
  std::thread thread_;
};

ProviderAnswer accepted(std::string id = "4c5f8a2e-6a1b-4f0e-9d3c-2b7e1a9f0c11") {
  return {200, {{"apns-id", std::move(id)}}, ""};
}

// ---- curl, the real client ----

bool haveCurl() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((std::filesystem::path(dir) / "curl").c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

#define SKIP_WITHOUT_CURL()                                                                   \
  do {                                                                                        \
    if (!haveCurl())                                                                          \
      GTEST_SKIP() << "curl is not installed (scripts/install-deps installs it): the HTTP/2 " \
                      "client cases need it";                                                 \
  } while (false)

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program args…`, with what it prints; standard error goes through a file, so that neither
// stream can block the other.
ProgramRun runProgram(const std::vector<std::string>& args, const std::filesystem::path& errFile) {
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) {
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errFile);
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  return run;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- a TLS client for what curl will not do ----

class TlsClient {
 public:
  // Connects over TCP; `receiveBuffer` (bytes, 0: the system's) bounds what the kernel takes for
  // a client that does not read.
  explicit TlsClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~TlsClient() {
    if (session_ != nullptr) {
      gnutls_deinit(session_);
    }
    if (credentials_ != nullptr) {
      gnutls_certificate_free_credentials(credentials_);
    }
    close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // TLS that trusts only the server's certificate, for "localhost"; ALPN offers h2 unless told
  // not to. False if the handshake fails or the server does not choose h2.
  bool handshake(const std::string& certificatePem, bool offerH2 = true) {
    gnutls_certificate_allocate_credentials(&credentials_);
    const gnutls_datum_t ca{
        reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
        static_cast<unsigned>(certificatePem.size())};
    gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_PEM);
    gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_session_set_verify_cert(session_, "localhost", 0);
    if (offerH2) {
      const gnutls_datum_t h2{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
      gnutls_alpn_set_protocols(session_, &h2, 1, 0);
    }
    gnutls_transport_set_int(session_, fd_);
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      const int rc = gnutls_handshake(session_);
      if (rc == 0) {
        break;
      }
      if (rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc) != 0) {
        return false;
      }
      if (!await(gnutls_record_get_direction(session_) == 0 ? POLLIN : POLLOUT, deadline)) {
        return false;
      }
    }
    gnutls_datum_t protocol{};
    return !offerH2 ||
           (gnutls_alpn_get_selected_protocol(session_, &protocol) == 0 &&
            std::string_view(reinterpret_cast<char*>(protocol.data), protocol.size) == "h2");
  }

  bool send(std::string_view data) {
    const auto deadline = Clock::now() + 5s;
    while (!data.empty()) {
      const ssize_t sent = gnutls_record_send(session_, data.data(), data.size());
      if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) {
        if (!await(POLLOUT, deadline)) {
          return false;
        }
        continue;
      }
      if (sent < 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  enum class Received { data, nothing, ended };
  // Appends to `out` what came, waiting up to `limit` for something.
  Received receive(std::string* out, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[16384];
    for (;;) {
      const ssize_t count = gnutls_record_recv(session_, buffer, sizeof buffer);
      if (count > 0) {
        out->append(buffer, static_cast<std::size_t>(count));
        return Received::data;
      }
      if (count == 0 || (count != GNUTLS_E_AGAIN && gnutls_error_is_fatal(count) != 0)) {
        return Received::ended;
      }
      if (count == GNUTLS_E_AGAIN && !await(POLLIN, deadline)) {
        return Received::nothing;
      }
    }
  }

  // Whether the server ends the connection within `limit`, reading and dropping what it sends
  // (TLS records once the handshake is done, bytes before).
  bool endsWithin(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (session_ != nullptr) {
        std::string ignored;
        const auto got = receive(&ignored, std::chrono::duration_cast<milliseconds>(std::max(
                                               deadline - Clock::now(), Clock::duration{})));
        if (got == Received::ended) {
          return true;
        }
        if (got == Received::nothing) {
          return false;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
        return true;
      }
      if (count < 0 && !await(POLLIN, deadline)) {
        return false;
      }
    }
  }

  // Whether the server resets the connection within `limit`, read or not.
  bool resetWithin(milliseconds limit) {
    pollfd polled{fd_, 0, 0};
    return poll(&polled, 1, static_cast<int>(limit.count())) == 1 &&
           (polled.revents & (POLLERR | POLLHUP)) != 0;
  }

  gnutls_session_t session() const { return session_; }

  bool await(short events, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd polled{fd_, events, 0};
    return poll(&polled, 1, static_cast<int>(left)) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// An HTTP/2 client session (nghttp2) over TlsClient.
class H2Client {
 public:
  struct Response {
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the RST_STREAM code, if reset
  };

  // `wideWindow`: the client takes up to 2 GiB unread, so only its socket holds the server back.
  H2Client(std::uint16_t port, const std::string& certificatePem, bool wideWindow = false,
           int receiveBuffer = 0)
      : tls_(port, receiveBuffer) {
    if (!tls_.connected() || !tls_.handshake(certificatePem)) {
      return;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const std::int32_t most = (1u << 31) - 1;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, wideWindow ? std::uint32_t(most) : 65535u}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    if (wideWindow) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, most);
    }
    ready_ = flush();
  }
  ~H2Client() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  bool ready() const { return ready_; }
  TlsClient& tls() { return tls_; }

  // A POST to `path` with `body`; with `end` false the body never ends.
  std::int32_t request(const std::string& path, std::string body, std::vector<Header> headers = {},
                       bool end = true) {
    std::vector<Header> fields{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(f.name.data()),
                     reinterpret_cast<std::uint8_t*>(f.value.data()), f.name.size(), f.value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto source = std::make_unique<Body>(Body{std::move(body), 0, end});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = readBody;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    bodies_.push_back(std::move(source));
    flush();
    return id;
  }

  // Bytes straight onto the connection, past nghttp2: frames it would never send.
  bool sendRaw(std::string_view bytes) { return flush() && tls_.send(bytes); }

  // Sends what is due and reads until `done` holds, the connection ends, or `limit` passes.
  bool runUntil(const std::function<bool()>& done, milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (ended_ || !flush()) {
        return done();
      }
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        return false;
      }
      // A short wait at a time: `done` may hang on another thread, not on what comes.
      std::string input;
      const auto got = tls_.receive(&input, std::min(left, milliseconds(10)));
      if (got == TlsClient::Received::ended) {
        ended_ = true;
      } else if (got == TlsClient::Received::data &&
                 nghttp2_session_mem_recv(session_,
                                          reinterpret_cast<const std::uint8_t*>(input.data()),
                                          input.size()) < 0) {
        ended_ = true;
      }
    }
    return true;
  }
  bool answered(std::int32_t id, milliseconds limit = 5s) {
    return runUntil([&] { return responses[id].closed; }, limit);
  }

  std::map<std::int32_t, Response> responses;
  std::optional<std::uint32_t> goawayError;
  std::string goawayData;
  bool ended() const { return ended_; }

 private:
  struct Body {
    std::string data;
    std::size_t sent;
    bool end;
  };

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t count = nghttp2_session_mem_send(session_, &data);
      if (count < 0) {
        return false;
      }
      if (count == 0) {
        return true;
      }
      if (!tls_.send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(count)})) {
        return false;
      }
    }
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    const std::size_t count = std::min(length, body.data.size() - body.sent);
    std::copy_n(body.data.data() + body.sent, count, buffer);
    body.sent += count;
    if (body.sent == body.data.size()) {
      if (!body.end) {
        return count > 0 ? static_cast<ssize_t>(count) : ssize_t{NGHTTP2_ERR_DEFERRED};
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
    auto& response = static_cast<H2Client*>(user)->responses[frame->hd.stream_id];
    const std::string fieldName(reinterpret_cast<const char*>(name), nameLength);
    const std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
    if (fieldName == ":status") {
      response.status = std::stoi(fieldValue);
    } else {
      response.headers.push_back({fieldName, fieldValue});
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t length, void* user) {
    static_cast<H2Client*>(user)->responses[id].body.append(reinterpret_cast<const char*>(data),
                                                            length);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& client = *static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      client.goawayError = frame->goaway.error_code;
      client.goawayData.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                               frame->goaway.opaque_data_len);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& response = static_cast<H2Client*>(user)->responses[id];
    response.closed = true;
    response.error = error;
    return 0;
  }

  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  std::vector<std::unique_ptr<Body>> bodies_;
};

// ---- the fixture ----

constexpr const char* kToken = "5d2f5c0ab0e8a6b1e2d4f3a9c8b7e6d5c4b3a29180706f5e4d3c2b1a09f8e7d6";

class ProviderServerTest : public ::testing::Test {
 protected:
  // Small bounds and generous time limits, so that no case waits on one it does not test.
  static ServerLimits limits() {
    ServerLimits limits;
    limits.maxBody = 256;
    limits.maxHeaderListBytes = 1024;
    limits.maxConnections = 8;
    limits.maxConcurrentStreams = 16;
    limits.handshakeTimeout = 10s;
    limits.idleTimeout = 60s;
    limits.requestTimeout = 10s;
    limits.sendTimeout = 10s;
    return limits;
  }

  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("velto-provider-") + test->name() + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    phone.setPolicy(
        [](const ProviderRequest&, std::shared_ptr<Reply> reply) { reply->answer(accepted()); });
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(ServerLimits bounds = limits(), const std::string& address = "127.0.0.1") {
    std::string error;
    server = ProviderServer::start(address, 0, phone.handler(), bounds, &error);
    ASSERT_NE(server, nullptr) << error;
    std::ofstream(dir_ / "server.pem") << server->certificatePem();
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server->port()) + path;
  }

  struct Answer {
    int exitCode = -1;
    std::string writeOut;  // "STATUS VERSION"
    std::string headers;   // as curl dumps them
    std::string body;
    std::string err;
  };
  // curl with HTTP/2, trusting the server's certificate, within ten seconds.
  Answer curl(std::vector<std::string> args, bool trust = true) {
    std::vector<std::string> command{"curl",
                                     "-q",
                                     "-sS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "10",
                                     "-o",
                                     (dir_ / "body").string(),
                                     "-D",
                                     (dir_ / "headers").string(),
                                     "-w",
                                     "%{http_code} %{http_version}"};
    if (trust) {
      command.insert(command.end(), {"--cacert", (dir_ / "server.pem").string()});
    }
    command.insert(command.end(), args.begin(), args.end());
    std::filesystem::remove(dir_ / "body");
    std::filesystem::remove(dir_ / "headers");
    const ProgramRun run = runProgram(command, dir_ / "curl.err");
    return {run.exitCode, run.out, readFile(dir_ / "headers"), readFile(dir_ / "body"), run.err};
  }
  // A POST of `body` to `path`, with the headers given as curl's -H takes them.
  Answer post(const std::string& path, const std::string& body,
              const std::vector<std::string>& headers = {}) {
    std::ofstream(dir_ / "request", std::ios::binary) << body;
    std::vector<std::string> args{"--http2", "--data-binary", "@" + (dir_ / "request").string()};
    for (const auto& header : headers) {
      args.insert(args.end(), {"-H", header});
    }
    args.push_back(url(path));
    return curl(args);
  }

  Phone phone;  // before the server: it outlives it
  std::unique_ptr<ProviderServer> server;
  std::filesystem::path dir_;
};

std::vector<std::string> names(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const auto& header : headers) {
    out.push_back(header.name);
  }
  return out;
}

// ---- with curl ----

TEST_F(ProviderServerTest, APostReachesTheHandlerWholeAndItsAnswerReachesTheClient) {
  SKIP_WITHOUT_CURL();
  start();
  struct Case {
    ProviderAnswer answer;
    std::string status;
  };
  const std::vector<Case> cases{
      {accepted("0a1b2c3d-0000-4000-8000-00000000000a"), "200 2"},
      {{400,
        {{"apns-id", "0a1b2c3d-0000-4000-8000-00000000000b"}},
        R"({"reason":"BadDeviceToken"})"},
       "400 2"},
  };
  const std::string body = R"({"aps":{"alert":"hi"},"caller":"Ada"})";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    phone.setPolicy([answer = cases[i].answer](const ProviderRequest&,
                                               std::shared_ptr<Reply> reply) {
      reply->answer(answer);
      reply->answer({500, {}, R"({"reason":"InternalServerError"})"});  // a second answer: ignored
    });
    const auto before = std::chrono::system_clock::now();
    const Answer got = post(std::string("/3/device/") + kToken, body,
                            {"apns-topic: example.velto.vavo.voip", "apns-push-type: voip",
                             "apns-priority: 10", "apns-push-type: alert"});
    const auto after = std::chrono::system_clock::now();

    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.writeOut, cases[i].status);
    EXPECT_NE(got.headers.find("apns-id: " + cases[i].answer.headers[0].value), std::string::npos)
        << got.headers;
    EXPECT_EQ(got.body, cases[i].answer.body);
    EXPECT_EQ(got.headers.find("content-type") != std::string::npos, !cases[i].answer.body.empty())
        << got.headers;
    if (!cases[i].answer.body.empty()) {
      EXPECT_NE(got.headers.find("content-type: application/json"), std::string::npos);
    }

    ASSERT_TRUE(phone.waitForRequests(i + 1));
    const ProviderRequest request = phone.requests()[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, std::string("/3/device/") + kToken);
    EXPECT_EQ(request.body, body);
    EXPECT_FALSE(request.bodyTooLarge);
    EXPECT_GE(request.arrived, before);
    EXPECT_LE(request.arrived, after);
    // Curl's own headers come too; ours keep their order and the repeated one is there twice.
    std::vector<Header> ours;
    for (const auto& header : request.headers) {
      EXPECT_FALSE(header.name.starts_with(':')) << header.name;
      if (header.name.starts_with("apns-")) {
        ours.push_back(header);
      }
    }
    const std::vector<Header> expected{{"apns-topic", "example.velto.vavo.voip"},
                                       {"apns-push-type", "voip"},
                                       {"apns-priority", "10"},
                                       {"apns-push-type", "alert"}};
    EXPECT_EQ(ours, expected) << testing::PrintToString(names(request.headers));
  }
}

TEST_F(ProviderServerTest, ABodyOverTheLimitIsMarkedAndNotKept) {
  SKIP_WITHOUT_CURL();
  start();  // maxBody 256
  phone.setPolicy([](const ProviderRequest& request, std::shared_ptr<Reply> reply) {
    reply->answer(request.bodyTooLarge ? ProviderAnswer{413, {}, R"({"reason":"PayloadTooLarge"})"}
                                       : accepted());
  });
  struct Case {
    std::size_t size;
    bool tooLarge;
    std::string status;
  };
  const std::vector<Case> cases{{256, false, "200 2"}, {257, true, "413 2"}, {6000, true, "413 2"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    const std::string body(cases[i].size, 'x');
    const Answer got = post(std::string("/3/device/") + kToken, body);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.writeOut, cases[i].status);
    ASSERT_TRUE(phone.waitForRequests(i + 1));
    const ProviderRequest request = phone.requests()[i];
    EXPECT_EQ(request.bodyTooLarge, cases[i].tooLarge);
    EXPECT_EQ(request.body, cases[i].tooLarge ? "" : body);
  }
}

TEST_F(ProviderServerTest, AReplyDroppedUnansweredAnswers503) {
  SKIP_WITHOUT_CURL();
  start();
  phone.setPolicy([](const ProviderRequest&, std::shared_ptr<Reply>) {});
  const Answer got = post(std::string("/3/device/") + kToken, "{}");
  ASSERT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.writeOut, "503 2");
  EXPECT_EQ(got.body, R"({"reason":"ServiceUnavailable"})");
}

TEST_F(ProviderServerTest, SeveralRequestsOnOneConnectionAreAllAnswered) {
  SKIP_WITHOUT_CURL();
  start();
  phone.setPolicy([](const ProviderRequest& request, std::shared_ptr<Reply> reply) {
    reply->answer({200, {{"apns-id", request.path.substr(1)}}, ""});
  });
  std::vector<std::string> args{"--http2", "-w", "%{http_code} %{num_connects};"};
  for (const char* path : {"/a", "/b", "/c", "/d"}) {
    args.push_back(url(path));
  }
  const Answer got = curl(args);
  ASSERT_EQ(got.exitCode, 0) << got.err;
  // The first transfer connects; the others reuse its connection.
  EXPECT_EQ(got.writeOut, "200 1;200 0;200 0;200 0;");
  ASSERT_TRUE(phone.waitForRequests(4));
  std::vector<std::string> paths;
  for (const auto& request : phone.requests()) {
    paths.push_back(request.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

TEST_F(ProviderServerTest, AClientThatDoesNotOfferHttp2IsRefused) {
  SKIP_WITHOUT_CURL();
  start();
  const Answer http1 = curl({"--http1.1", url("/3/device/x")});
  EXPECT_NE(http1.exitCode, 0);
  EXPECT_EQ(http1.writeOut.substr(0, 3), "000");

  // Nor is a client that offers no protocol at all: its handshake fails, or the connection ends
  // right after it.
  TlsClient bare(server->port());
  ASSERT_TRUE(bare.connected());
  if (bare.handshake(server->certificatePem(), false)) {
    bare.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(bare.endsWithin(5s));
  }
  EXPECT_TRUE(phone.requests().empty());
}

TEST_F(ProviderServerTest, TheCertificateVerifiesForLoopbackNamesAndHoldsNoKey) {
  SKIP_WITHOUT_CURL();
  start();
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(server->certificatePem().find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(server->certificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
  // Either name, over TLS 1.2 or 1.3.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const std::vector<std::string>& version :
         {std::vector<std::string>{"--tlsv1.2", "--tls-max", "1.2"}, {"--tlsv1.3"}}) {
      SCOPED_TRACE(host + " " + version[0]);
      std::vector<std::string> args{"--http2", "--resolve", "localhost:" + port + ":127.0.0.1",
                                    "-w", "%{http_code} %{http_version} %{ssl_verify_result}"};
      args.insert(args.end(), version.begin(), version.end());
      args.push_back(url("/v", host));
      const Answer got = curl(args);
      EXPECT_EQ(got.exitCode, 0) << got.err;
      EXPECT_EQ(got.writeOut, "200 2 0");
    }
  }
  // Without it the client trusts nothing here: the check above can fail.
  const Answer untrusted = curl({"--http2", url("/v")}, false);
  EXPECT_EQ(untrusted.exitCode, 60) << untrusted.err;
}

TEST_F(ProviderServerTest, ListensOnIpv6Loopback) {
  SKIP_WITHOUT_CURL();
  std::string error;
  server = ProviderServer::start("::1", 0, phone.handler(), limits(), &error);
  if (server == nullptr && error.find("loopback only") == std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error;
  }
  ASSERT_NE(server, nullptr) << error;
  std::ofstream(dir_ / "server.pem") << server->certificatePem();
  const Answer got = curl({"--http2", url("/v", "[::1]")});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.writeOut, "200 2");
}

// ---- bad input, with clients of our own ----

TEST_F(ProviderServerTest, AClientThatSaysNothingIsClosedAfterTheHandshakeTimeout) {
  auto bounds = limits();
  bounds.handshakeTimeout = 200ms;
  start(bounds);
  TlsClient silent(server->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.endsWithin(5s));
}

TEST_F(ProviderServerTest, GarbageAfterTheHandshakeClosesOnlyThatConnection) {
  start();
  H2Client good(server->port(), server->certificatePem());
  ASSERT_TRUE(good.ready());

  TlsClient garbage(server->port());
  ASSERT_TRUE(garbage.connected());
  ASSERT_TRUE(garbage.handshake(server->certificatePem()));
  garbage.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(garbage.endsWithin(5s));

  const auto id = good.request("/3/device/x", "{}");
  ASSERT_TRUE(good.answered(id));
  EXPECT_EQ(good.responses[id].status, 200);
}

TEST_F(ProviderServerTest, AMalformedFrameEndsTheConnectionWithGoaway) {
  start();
  H2Client bad(server->port(), server->certificatePem());
  ASSERT_TRUE(bad.ready());
  H2Client good(server->port(), server->certificatePem());
  ASSERT_TRUE(good.ready());
  // DATA on stream 0, which HTTP/2 forbids: a connection error.
  bad.sendRaw(std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10));
  EXPECT_TRUE(bad.runUntil([&] { return bad.ended(); }));
  ASSERT_TRUE(bad.goawayError.has_value());
  EXPECT_EQ(*bad.goawayError, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));

  const auto id = good.request("/3/device/x", "{}");
  ASSERT_TRUE(good.answered(id));
  EXPECT_EQ(good.responses[id].status, 200);
}

TEST_F(ProviderServerTest, ABodyThatDoesNotEndInTimeIsResetAndTheConnectionGoesOn) {
  auto bounds = limits();
  bounds.requestTimeout = 200ms;
  start(bounds);  // maxBody 256
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  const auto stalled = client.request("/3/device/x", R"({"aps":)", {}, false);
  ASSERT_TRUE(client.answered(stalled));
  EXPECT_EQ(client.responses[stalled].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(client.responses[stalled].status, 0);  // no answer, only the reset

  const auto next = client.request("/3/device/x", "{}");
  ASSERT_TRUE(client.answered(next));
  EXPECT_EQ(client.responses[next].status, 200);
  ASSERT_TRUE(phone.waitForRequests(1));
  EXPECT_EQ(phone.requests().size(), 1u);  // the reset one never reached the handler
}

// A body far past the stream's first window is read on and dropped, so the request ends and is
// answered (as too large) at once, not stalled until its time limit.
TEST_F(ProviderServerTest, ABodyFarPastTheLimitIsReadOnAndAnsweredAtOnce) {
  start();  // maxBody 256, requestTimeout 10 s
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  const auto started = std::chrono::steady_clock::now();
  const auto big = client.request("/3/device/x", std::string(200'000, 'x'));
  ASSERT_TRUE(client.answered(big, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(client.responses[big].status, 200);
  EXPECT_EQ(client.responses[big].error, 0u);
  ASSERT_TRUE(phone.waitForRequests(1));
  EXPECT_TRUE(phone.requests()[0].bodyTooLarge);
  EXPECT_EQ(phone.requests()[0].body, "");
}

TEST_F(ProviderServerTest, HeadersOverTheLimitAre431WithoutTheHandler) {
  start();  // maxHeaderListBytes 1024
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  const auto big = client.request("/3/device/x", "{}", {{"apns-topic", std::string(1100, 't')}});
  ASSERT_TRUE(client.answered(big));
  EXPECT_EQ(client.responses[big].status, 431);
  const auto fine = client.request("/3/device/x", "{}", {{"apns-topic", "example.velto.vavo"}});
  ASSERT_TRUE(client.answered(fine));
  EXPECT_EQ(client.responses[fine].status, 200);
  ASSERT_TRUE(phone.waitForRequests(1));
  EXPECT_EQ(phone.requests().size(), 1u);
}

// At the limit, busy connections are kept and a newcomer is closed at once; idle ones make room,
// so connections that do nothing cannot lock a client out.
TEST_F(ProviderServerTest, ConnectionsPastTheLimitMakeRoomOnlyFromIdleOnes) {
  auto bounds = limits();
  bounds.maxConnections = 2;
  start(bounds);
  std::mutex held;
  std::vector<std::shared_ptr<Reply>> replies;
  phone.setPolicy([&](const ProviderRequest& request, std::shared_ptr<Reply> reply) {
    if (request.path == "/hold") {
      std::lock_guard lock(held);
      replies.push_back(std::move(reply));  // a request the phone has not answered yet
      return;
    }
    reply->answer({200, {}, ""});
  });
  H2Client first(server->port(), server->certificatePem());
  H2Client second(server->port(), server->certificatePem());
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  const auto firstHeld = first.request("/hold", "{}");
  const auto secondHeld = second.request("/hold", "{}");
  ASSERT_TRUE(phone.waitForRequests(2));

  TlsClient extra(server->port());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.endsWithin(5s)) << "both connections were busy";

  // The first answers; it is idle now, so the next newcomer takes its place.
  {
    std::lock_guard lock(held);
    for (auto& reply : replies) {
      reply->answer({200, {}, ""});
    }
  }
  ASSERT_TRUE(first.answered(firstHeld));
  ASSERT_TRUE(second.answered(secondHeld));
  H2Client newcomer(server->port(), server->certificatePem());
  ASSERT_TRUE(newcomer.ready());
  const auto id = newcomer.request("/3/device/x", "{}");
  ASSERT_TRUE(newcomer.answered(id));
  EXPECT_EQ(newcomer.responses[id].status, 200);
  EXPECT_TRUE(first.runUntil([&] { return first.ended(); })) << "the idlest made room";
}

TEST_F(ProviderServerTest, AnIdleConnectionGetsGoawayThenIsClosed) {
  auto bounds = limits();
  bounds.idleTimeout = 200ms;
  start(bounds);
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  const auto id = client.request("/3/device/x", "{}");
  ASSERT_TRUE(client.answered(id));
  EXPECT_TRUE(client.runUntil([&] { return client.ended(); }));
  ASSERT_TRUE(client.goawayError.has_value());
  EXPECT_EQ(*client.goawayError, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.goawayData, "IdleTimeout");
}

// One that has never asked for anything gets no longer than a handshake, whatever the idle limit.
TEST_F(ProviderServerTest, AConnectionThatNeverAsksIsClosedAfterTheHandshakeLimit) {
  auto bounds = limits();
  bounds.handshakeTimeout = 200ms;
  start(bounds);  // idleTimeout 60 s
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  EXPECT_TRUE(client.runUntil([&] { return client.ended(); }, 3s));
  EXPECT_EQ(client.goawayData, "IdleTimeout");
}

TEST_F(ProviderServerTest, AClientThatNeverReadsIsClosedAndOthersAreServed) {
  auto bounds = limits();
  bounds.sendTimeout = 200ms;
  start(bounds);
  // Answers far larger than what the kernel holds for one connection.
  phone.setPolicy([](const ProviderRequest& request, std::shared_ptr<Reply> reply) {
    reply->answer({200, {}, request.path == "/big" ? std::string(1 << 20, ' ') : ""});
  });
  H2Client deaf(server->port(), server->certificatePem(), true, 4096);
  ASSERT_TRUE(deaf.ready());
  for (int i = 0; i < 8; ++i) {
    deaf.request("/big", "{}");
  }
  EXPECT_TRUE(deaf.tls().resetWithin(10s));

  H2Client other(server->port(), server->certificatePem());
  ASSERT_TRUE(other.ready());
  const auto id = other.request("/small", "{}");
  ASSERT_TRUE(other.answered(id));
  EXPECT_EQ(other.responses[id].status, 200);
}

TEST_F(ProviderServerTest, RefusesAddressesOffLoopbackAndABusyPort) {
  for (const std::string address :
       {"0.0.0.0", "8.8.8.8", "::", "192.168.1.1", "::ffff:127.0.0.1", "localhost"}) {
    SCOPED_TRACE(address);
    std::string error;
    EXPECT_EQ(ProviderServer::start(address, 0, phone.handler(), limits(), &error), nullptr);
    EXPECT_EQ(error, "the push endpoint listens on loopback only: " + address +
                         " is not a loopback address (127.0.0.0/8 or ::1)");
  }
  start(limits(), "127.0.0.2");  // all of 127.0.0.0/8 is loopback
  std::string error;
  EXPECT_EQ(ProviderServer::start("127.0.0.2", server->port(), phone.handler(), limits(), &error),
            nullptr);
  EXPECT_EQ(error, "the push endpoint cannot listen on 127.0.0.2:" +
                       std::to_string(server->port()) + ": the port is in use");
}

TEST_F(ProviderServerTest, RepliesThatOutliveTheServerAreIgnored) {
  std::shared_ptr<Reply> kept;
  std::mutex mutex;
  phone.setPolicy([&](const ProviderRequest&, std::shared_ptr<Reply> reply) {
    std::lock_guard lock(mutex);
    kept = std::move(reply);
  });
  start();
  H2Client client(server->port(), server->certificatePem());
  ASSERT_TRUE(client.ready());
  client.request("/3/device/x", "{}");
  ASSERT_TRUE(client.runUntil([&] {
    std::lock_guard lock(mutex);
    return kept != nullptr;
  }));
  server.reset();
  std::lock_guard lock(mutex);
  kept->answer(accepted());
  kept.reset();
  EXPECT_TRUE(client.runUntil([&] { return client.ended(); }));
}

}  // namespace
}  // namespace velto::sim::provider
