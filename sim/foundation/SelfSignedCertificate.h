// Certificates made at run time for the simulator's local TLS servers, so that no key is ever
// stored: an ECDSA P-256 key and a certificate it signs itself, valid from an hour ago for a week,
// for a server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::sim {

struct CertificateAndKey {
  std::string certificatePem;
  std::string keyPem;  // PKCS #8, unencrypted: it lives in memory only
};

// A new key and its certificate for the DNS names and IP addresses (text, IPv4 or IPv6) given; its
// common name is the first DNS name, or the first address when there is none. Empty with `*error`
// set when it cannot be made.
std::optional<CertificateAndKey> makeSelfSignedCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::string* error);

}  // namespace velto::sim
