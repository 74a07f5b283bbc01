// Provider requests of any shape judged as the push endpoint judges them: whatever the method,
// path, headers, provider token and body, the judge answers with one of the service's statuses and
// a JSON reason, and what it accepts is a VoIP push for the app's topic within the payload limit.
//
// The input: the method on the first line, the path on the second, then "name: value" header lines
// up to an empty line, then the body.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz/FuzzApp.h"
#include "sim/push/provider/ProviderProtocol.h"
#include "sim/push/provider/ProviderToken.h"

namespace {

namespace pv = velto::sim::provider;

constexpr std::string_view kBundle = "example.velto.vavo";

// A P-256 key made once, so that half of the inputs meet signature checks.
const pv::ProviderKey& key() {
  static const pv::ProviderKey made = [] {
    gnutls_x509_privkey_t privateKey = nullptr;
    gnutls_x509_privkey_init(&privateKey);
    gnutls_x509_privkey_generate(privateKey, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_datum_t pem{};
    gnutls_x509_privkey_export2_pkcs8(privateKey, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                      &pem);
    std::string text(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    gnutls_x509_privkey_deinit(privateKey);
    std::string error;
    auto loaded = pv::ProviderKey::fromPem(text, "KEY1234567", &error);
    if (!loaded) {
      velto::fuzz::broken("cannot make the fuzz target's key: " + error);
    }
    return *loaded;
  }();
  return made;
}

std::string_view line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto taken = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return taken;
}

pv::ProviderRequest request(std::string_view input) {
  pv::ProviderRequest request;
  request.method = std::string(line(input));
  request.path = std::string(line(input));
  while (!input.empty()) {
    const auto header = line(input);
    if (header.empty()) {
      break;
    }
    const auto colon = header.find(':');
    const auto value =
        colon == std::string_view::npos ? std::string_view{} : header.substr(colon + 1);
    request.headers.push_back({std::string(header.substr(0, colon)),
                               std::string(value.substr(value.starts_with(' ') ? 1 : 0))});
  }
  request.body = std::string(input);
  request.bodyTooLarge = request.body.size() > pv::kMaxVoIPPayload && input.ends_with('!');
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto made = request(input);
  pv::ProviderRules rules;
  rules.bundleIdentifier = std::string(kBundle);
  rules.key = size % 2 == 0 ? &key() : nullptr;
  const auto standing = [](const std::vector<std::uint8_t>& token) {
    pv::TokenStanding s;
    if (!token.empty() && token[0] % 3 != 0) {
      s.kind = token[0] % 3 == 1 ? pv::TokenStanding::Kind::current
                                 : pv::TokenStanding::Kind::invalidated;
    }
    return s;
  };
  const auto verdict = pv::judge(made, rules, std::chrono::system_clock::now(), standing, [] {
    return std::string("00000000-0000-4000-8000-000000000000");
  });
  const auto answer = pv::answerFor(verdict);
  static const std::set<int> statuses{200, 400, 403, 404, 405, 410, 413, 429};
  if (!statuses.contains(answer.status)) {
    velto::fuzz::broken("an answer with status " + std::to_string(answer.status));
  }
  if (const auto* push = std::get_if<pv::ProviderPush>(&verdict)) {
    if (push->topic != std::string(kBundle) + ".voip" || push->pushType != "voip" ||
        made.body.size() > pv::kMaxVoIPPayload || made.method != "POST") {
      velto::fuzz::broken("accepted a push the app cannot take: " + push->topic);
    }
    return 0;
  }
  boost::system::error_code ec;
  const auto body = boost::json::parse(answer.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("reason")) {
    velto::fuzz::broken("a refusal without a JSON reason: " + answer.body);
  }
  return 0;
}
