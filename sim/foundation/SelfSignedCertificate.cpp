#include "sim/foundation/SelfSignedCertificate.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

namespace velto::sim {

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

// The address's bytes in network order, as a subjectAltName holds them; empty if it is none.
std::string addressBytes(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  return {};
}

int addAltName(gnutls_x509_crt_t crt, gnutls_x509_subject_alt_name_t type, const std::string& data,
               bool first) {
  return gnutls_x509_crt_set_subject_alt_name(crt, type, data.data(),
                                              static_cast<unsigned>(data.size()),
                                              first ? GNUTLS_FSAN_SET : GNUTLS_FSAN_APPEND);
}

int describe(Parts& parts, const std::vector<std::string>& dnsNames,
             const std::vector<std::string>& ipAddresses) {
  unsigned char serial[16];
  int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  const auto now = std::time(nullptr);
  const std::string& commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
  if (rc == 0)
    rc = gnutls_x509_crt_set_version(parts.crt, 3);
  if (rc == 0)
    rc = gnutls_x509_crt_set_serial(parts.crt, serial, sizeof serial);
  if (rc == 0)
    rc = gnutls_x509_crt_set_activation_time(parts.crt, now - 3600);
  if (rc == 0)
    rc = gnutls_x509_crt_set_expiration_time(parts.crt, now + 7 * 24 * 3600);
  if (rc == 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(parts.crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                       static_cast<unsigned>(commonName.size()));
  }
  bool first = true;
  for (const auto& name : dnsNames) {
    if (rc == 0)
      rc = addAltName(parts.crt, GNUTLS_SAN_DNSNAME, name, first);
    first = false;
  }
  for (const auto& address : ipAddresses) {
    const std::string bytes = addressBytes(address);
    if (rc == 0)
      rc = bytes.empty() ? GNUTLS_E_INVALID_REQUEST
                         : addAltName(parts.crt, GNUTLS_SAN_IPADDRESS, bytes, first);
    first = false;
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

std::string text(const gnutls_datum_t& datum) {
  return std::string(reinterpret_cast<const char*>(datum.data), datum.size);
}

}  // namespace

std::optional<CertificateAndKey> makeSelfSignedCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::string* error) {
  if (dnsNames.empty() && ipAddresses.empty()) {
    *error = "cannot make a certificate: it names no host";
    return std::nullopt;
  }
  Parts parts;
  int rc = gnutls_x509_privkey_init(&parts.key);
  if (rc == 0) {
    rc = gnutls_x509_privkey_generate(parts.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rc == 0)
    rc = gnutls_x509_crt_init(&parts.crt);
  if (rc == 0)
    rc = describe(parts, dnsNames, ipAddresses);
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
    return std::nullopt;
  }
  return CertificateAndKey{text(parts.certPem), text(parts.keyPem)};
}

}  // namespace velto::sim
