// Certificates for the local proxy, made at run time so that no key is ever stored: self-signed,
// for one host name, valid for a week.
#pragma once

#include <gio/gio.h>

#include <string>

namespace velto::sim::webkit {

// A new certificate with its private key for `host`, or null with `*error` set.
GTlsCertificate* makeCertificate(const std::string& host, std::string* error);

}  // namespace velto::sim::webkit
