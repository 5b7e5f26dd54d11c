// A throwaway certificate authority for tests, made with the openssl command
// in a temporary directory, and server certificates signed by it.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/tempdir.h"

namespace harrowlark::testing {

// The path of a program found in the usual system directories or on PATH;
// "" when there is none.
std::string FindProgram(std::string_view name);

class TestCA {
 public:
  // Makes the CA's key and certificate, with cn as its subject's common
  // name; throws when openssl fails.
  explicit TestCA(std::string_view cn = "Harrowlark test CA");

  // The CA certificate (PEM): a bundle file for SSL_CERT_FILE.
  const std::string& cert_file() const { return cert_; }
  // A directory holding the CA certificate under its hash name, as an
  // SSL_CERT_DIR entry must.
  std::string HashedDir() const;
  // The hash of the certificate's subject, as OpenSSL names the file that
  // holds it: "<hash>.0" for the first of that subject in a directory.
  std::string SubjectHash() const;

  struct Issued {
    std::string cert;  // PEM certificate file
    std::string key;   // PEM private key file
  };
  // A server certificate for the subject alternative names in san, e.g.
  // "DNS:localhost,IP:127.0.0.1"; name names its files.
  Issued Issue(std::string_view name, std::string_view san) const;
  // Like Issue, but valid only for one day in 2020, so long expired.
  Issued IssueExpired(std::string_view name, std::string_view san) const;
  // A certificate for san that signs itself, not issued by this CA.
  Issued SelfSigned(std::string_view name, std::string_view san) const;

 private:
  TempDir dir_;
  std::string cert_;
  std::string key_;
};

}  // namespace harrowlark::testing
