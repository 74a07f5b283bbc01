// Provider tokens and requests for the push endpoint's tests: an unsigned-looking but well-formed
// ES256 token (the endpoint takes any such token when it has no provider key).
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

namespace velto::testing {

inline std::string base64url(std::string_view bytes) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                    static_cast<unsigned>(bytes.size())};
  gnutls_datum_t out{};
  std::string text;
  if (gnutls_base64_encode2(&in, &out) == 0) {
    text.assign(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
  }
  std::string url;
  for (char c : text) {
    if (c == '+') {
      url += '-';
    } else if (c == '/') {
      url += '_';
    } else if (c != '=' && c != '\n' && c != '\r') {
      url += c;
    }
  }
  return url;
}

// "bearer …" with a token issued `age` ago; its signature is not a real one.
inline std::string bearerToken(std::chrono::seconds age = std::chrono::seconds(0),
                               std::string_view keyId = "KEY1234567") {
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()) -
                      age;
  const auto header = boost::json::serialize(boost::json::object{{"alg", "ES256"}, {"kid", keyId}});
  const auto claims =
      boost::json::serialize(boost::json::object{{"iss", "TEAM123456"}, {"iat", issued.count()}});
  return "bearer " + base64url(header) + "." + base64url(claims) + "." +
         base64url(std::string(64, '\x5a'));
}

}  // namespace velto::testing
