// The certificate authorities a client trusts when SSL_CERT_DIR names
// directories, gathered once: as one PEM text for libcurl, and decoded for a
// connection's store.
//
// SSL_CERT_DIR is a colon-separated list of directories, and every
// certificate in every file of each is trusted, whatever the file's name: a
// plain "my-ca.pem" as much as a hashed directory's "5ed36f99.0" links. Files
// are followed through symbolic links; a link to another name in the same
// directory is skipped, as that name is read anyway. A file holds
// certificates as PEM "CERTIFICATE" blocks, any number of them; whatever else
// it holds (keys, CRLs, text, a block that does not decode) is passed over, so
// a file without a certificate adds nothing. Subdirectories, devices and
// FIFOs are not read, nor are directories or files that cannot be read, which
// are noted for the error of a failed verification. Each certificate is kept
// once, however many files hold it.
//
// The bundle (SSL_CERT_FILE, or the system's bundle) is trusted beside the
// directories; where the text takes the bundle's place in libcurl, it is read
// into the same text.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlark::httpclient {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct TrustStore {
  std::string pem;             // every certificate once, PEM blocks one after another
  std::vector<X509Ptr> certs;  // the same certificates, decoded, in the same order
  std::size_t certificates = 0;
  bool bundle_read = false;  // the bundle was read and held at least one certificate
  // "PATH: reason" for each directory or file that could not be read.
  std::vector<std::string> unreadable;

  // What a failed verification adds to its error: the first of unreadable
  // and how many more; "" when everything could be read.
  std::string Note() const;
};

// Reads bundle ("" for none) and then each directory named in dirs.
TrustStore ReadTrustStore(const std::string& bundle, std::string_view dirs);

// The same, read once per process for each pair of values and shared from
// then on: a program that makes many clients (the gateway's fleet page makes
// one per query) reads and decodes its trust material once. Only the form a
// client uses is kept: the decoded certificates (decoded) or the PEM text,
// as a client made alone would keep. Thread-safe. A later change to the
// files is not seen, as it would not be by a client already made.
std::shared_ptr<const TrustStore> SharedTrustStore(const std::string& bundle, std::string_view dirs,
                                                   bool decoded);

}  // namespace harrowlark::httpclient
