#include "sim/webkit/Certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace velto::sim::webkit {

namespace {

struct Parts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t certPem{};
  gnutls_datum_t keyPem{};
  ~Parts() {
    gnutls_free(certPem.data);
    gnutls_free(keyPem.data);
    if (crt != nullptr) {
      gnutls_x509_crt_deinit(crt);
    }
    if (key != nullptr) {
      gnutls_x509_privkey_deinit(key);
    }
  }
};

int describe(Parts& parts, const std::string& host) {
  unsigned char serial[16];
  int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  const auto now = std::time(nullptr);
  const auto length = static_cast<unsigned>(host.size());
  if (rc == 0)
    rc = gnutls_x509_crt_set_version(parts.crt, 3);
  if (rc == 0)
    rc = gnutls_x509_crt_set_serial(parts.crt, serial, sizeof serial);
  if (rc == 0)
    rc = gnutls_x509_crt_set_activation_time(parts.crt, now - 3600);
  if (rc == 0)
    rc = gnutls_x509_crt_set_expiration_time(parts.crt, now + 7 * 24 * 3600);
  if (rc == 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(parts.crt, GNUTLS_OID_X520_COMMON_NAME, 0, host.data(),
                                       length);
  }
  if (rc == 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(parts.crt, GNUTLS_SAN_DNSNAME, host.data(), length,
                                              GNUTLS_FSAN_SET);
  }
  if (rc == 0)
    rc = gnutls_x509_crt_set_key(parts.crt, parts.key);
  if (rc == 0)
    rc = gnutls_x509_crt_set_basic_constraints(parts.crt, 0, -1);
  if (rc == 0)
    rc = gnutls_x509_crt_set_key_usage(parts.crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rc == 0)
    rc = gnutls_x509_crt_set_key_purpose_oid(parts.crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  return rc;
}

}  // namespace

GTlsCertificate* makeCertificate(const std::string& host, std::string* error) {
  Parts parts;
  int rc = gnutls_x509_privkey_init(&parts.key);
  if (rc == 0) {
    rc = gnutls_x509_privkey_generate(parts.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rc == 0)
    rc = gnutls_x509_crt_init(&parts.crt);
  if (rc == 0)
    rc = describe(parts, host);
  if (rc == 0)
    rc = gnutls_x509_crt_sign2(parts.crt, parts.crt, parts.key, GNUTLS_DIG_SHA256, 0);
  if (rc == 0)
    rc = gnutls_x509_crt_export2(parts.crt, GNUTLS_X509_FMT_PEM, &parts.certPem);
  if (rc == 0) {
    rc = gnutls_x509_privkey_export2_pkcs8(parts.key, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN, &parts.keyPem);
  }
  if (rc != 0) {
    *error = std::string("cannot make a certificate: ") + gnutls_strerror(rc);
    return nullptr;
  }
  std::string pem(reinterpret_cast<const char*>(parts.certPem.data), parts.certPem.size);
  pem.append(reinterpret_cast<const char*>(parts.keyPem.data), parts.keyPem.size);
  GError* failure = nullptr;
  auto* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &failure);
  if (certificate == nullptr) {
    *error = std::string("cannot use the certificate: ") + failure->message;
    g_error_free(failure);
  }
  return certificate;
}

}  // namespace velto::sim::webkit
