#include "sim/webkit/Certificate.h"

#include <string>

#include "sim/foundation/SelfSignedCertificate.h"

namespace velto::sim::webkit {

GTlsCertificate* makeCertificate(const std::string& host, std::string* error) {
  const auto made = makeSelfSignedCertificate({host}, {}, error);
  if (!made) {
    return nullptr;
  }
  const std::string pem = made->certificatePem + made->keyPem;
  GError* failure = nullptr;
  auto* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &failure);
  if (certificate == nullptr) {
    *error = std::string("cannot use the certificate: ") + failure->message;
    g_error_free(failure);
  }
  return certificate;
}

}  // namespace velto::sim::webkit
