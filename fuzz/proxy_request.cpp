// Any bytes as a connection to the real engine's local proxy, against a folder site and a blank
// site: the proxy answers or closes the connection in time, never crashes, and never shows a byte
// of a file outside the folder (the files beside it, and those its links lead to, hold a marker no
// answer may carry).
//
// The input's first byte says where the rest goes: the proxy's port (as WebKit's plain requests
// and CONNECTs come), or the inside of a tunnel to the folder's host or to the blank host (as the
// requests come after TLS). The bytes are sent whole, then the sending side is shut.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/FuzzApp.h"
#include "sim/webkit/Proxy.h"

namespace {

namespace fs = std::filesystem;
namespace wk = velto::sim::webkit;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "VELTO-FUZZ-OUTSIDE";
constexpr const char* kFolderHost = "app.velto.example";
constexpr const char* kBlankHost = "blank.velto.example";

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The folder, the files around it and the proxy, made once. Time-outs are short so that a request
// cut short ends quickly.
wk::Proxy& proxy() {
  static wk::Proxy* made = [] {
    std::string pattern = (fs::temp_directory_path() / "velto-fuzz-proxy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      velto::fuzz::broken("cannot make the fuzz target's folder");
    }
    static const fs::path root = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    });
    const auto site = root / "site";
    write(site / "index.html", "<p>index</p>");
    write(site / "app.html", "<p>app</p>");
    write(site / "sub" / "index.html", "<p>sub</p>");
    write(root / "site-notes.txt", kMarker);
    write(root / "outside" / "secret.txt", kMarker);
    fs::create_symlink("../site-notes.txt", site / "link-out.txt");
    fs::create_symlink(root / "outside" / "secret.txt", site / "absolute-out.txt");
    fs::create_directory_symlink(root / "outside", site / "outside-dir");
    fs::create_symlink("app.html", site / "alias.html");

    wk::ProxyLimits limits;
    limits.maxBody = 16 * 1024;
    limits.headTimeout = 200ms;
    limits.bodyTimeout = 200ms;
    limits.handshakeTimeout = 200ms;
    auto* proxy = new wk::Proxy(limits);
    std::string error;
    if (!proxy->start(&error)) {
      velto::fuzz::broken("the proxy does not start: " + error);
    }
    wk::Site folder;
    folder.folder = site.string();
    wk::Site blank;
    blank.blank = true;
    if (proxy->serve(kFolderHost, folder, &error) == nullptr ||
        proxy->serve(kBlankHost, blank, &error) == nullptr) {
      velto::fuzz::broken("the proxy serves no site: " + error);
    }
    return proxy;
  }();
  return *made;
}

// What comes back until the proxy closes the connection; false when it neither answers nor closes
// within a few seconds.
bool readToEnd(int fd, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return true;
    }
    got->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  auto& served = proxy();
  static const char* const kWhere[] = {"", kFolderHost, kBlankHost};
  const std::string where = kWhere[data[0] % 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    velto::fuzz::broken("no socket pair");
  }
  GSocket* socket = g_socket_new_from_fd(ends[0], nullptr);
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  served.accept(G_IO_STREAM(connection), where);
  g_object_unref(connection);

  for (std::size_t sent = 0; sent < bytes.size();) {
    const auto n = ::send(ends[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the proxy closed its side already
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(ends[1], SHUT_WR);
  std::string answer;
  const bool ended = readToEnd(ends[1], &answer);
  ::close(ends[1]);
  if (!ended) {
    velto::fuzz::broken("the proxy neither answered nor closed the connection (" +
                        std::to_string(answer.size()) + " bytes came)");
  }
  if (answer.find(kMarker) != std::string::npos) {
    velto::fuzz::broken("an answer shows a file outside the folder");
  }
  return 0;
}

// Under the leak checker: libsoup 3.2's own reading of a malformed head leaks the request's path
// on some of its error paths, and GLib's libraries carry no frame pointers, so what they allocate
// shows only g_malloc as its caller. The proxy's own objects are C++ ones and stay checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libgnutls.so\n";
}
