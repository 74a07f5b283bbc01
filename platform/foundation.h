// Foundation values and services the app relies on: UUIDs, URLs, dates, one-shot timers, the main
// queue, the main bundle and JSON reading.
//
// Threads: the values here (errors, UUIDs, URLs, dates, JSON) and the free functions hold no shared
// state and serve any thread. The services say which thread they take; `DispatchQueue::async` is
// the one entry point safe from every thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

namespace velto::platform {

// JSON values as the platform hands them over (page message bodies, push payloads, bundle values).
using JSONValue = boost::json::value;
using JSONObject = boost::json::object;

// An error as the platform reports it: a domain, a code and a description for people.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view URLErrorDomain = "NSURLErrorDomain";

// Codes of URL-loading errors (domain `URLErrorDomain`).
enum class URLError : int {
  cancelled = -999,
  timedOut = -1001,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  notConnectedToInternet = -1009,
  secureConnectionFailed = -1200,
};

// A 128-bit identifier. Parsing accepts only the 36-character text form (hyphens after 8, 12, 16
// and 20 digits), letters in either case; equality is by value.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  static std::optional<UUID> fromString(std::string_view text);

  // Canonical text with lowercase letters, the form the page always receives.
  std::string lowercaseString() const;
  // Canonical text with uppercase letters, the form the phone platform itself prints.
  std::string uuidString() const;

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_;
};

// A parsed absolute URL. Only what callers read is offered; parsing is RFC 3986 as a URL parser
// sees it, without any browser normalisation (that is the web engine's job).
class URL {
 public:
  static std::optional<URL> fromString(std::string_view text);

  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;
  // The port written in the URL, if any.
  std::optional<int> port() const;
  std::string path() const;
  std::string absoluteString() const;

  friend bool operator==(const URL& a, const URL& b) {
    return a.absoluteString() == b.absoluteString();
  }

 private:
  explicit URL(boost::urls::url url) : url_(std::move(url)) {}
  boost::urls::url url_;
};

// A moment in time. The clock behind it is the platform's (virtual on the simulated phone).
using Date = std::chrono::system_clock::time_point;

// Seconds since 1970-01-01 00:00:00 UTC, with the fraction.
double timeIntervalSince1970(Date date);

// A scheduled timer. Its block runs on the run loop of the thread that scheduled it (only the main
// thread has one), each time as a run-loop task of its own. It stops once invalidated and once its
// last reference is gone (the app's go with its process). Use it on the thread that scheduled it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps a pending block from running. Calling it again has no effect.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

// A serial queue: work runs one item at a time, in the order queued, on the queue's thread (the
// main queue's is the main thread).
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  // Safe from any thread. `work` runs later, never inside this call.
  virtual void async(std::function<void()> work) = 0;
};

// The application bundle: its identifier and its information-property-list values. Read it on the
// main thread; it makes no callbacks.
class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  virtual std::optional<JSONValue> objectForInfoDictionaryKey(std::string_view key) const = 0;
};

// JSON reading, strict RFC 8259. Nesting depth is bounded only by the length of the text, so every
// valid JSON text parses, however deeply nested. Absent when the text is not valid JSON.
std::optional<JSONValue> JSONObjectWithData(std::string_view bytes);

}  // namespace velto::platform
