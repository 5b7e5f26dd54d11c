// The certificate authorities a client trusts when SSL_CERT_DIR names
// directories, gathered when the first TLS connection needs them, in one of
// two forms.
//
// SSL_CERT_DIR is a colon-separated list of directories, and every
// certificate in every file of each is trusted, whatever the file's name: a
// plain "my-ca.pem" as much as a hashed directory's "5ed36f99.0" links. A file
// holds certificates as PEM "CERTIFICATE" blocks, any number of them; whatever
// else it holds (keys, CRLs, text, a block that does not decode) is passed
// over, so a file without a certificate adds nothing. Files are followed
// through symbolic links. Subdirectories, devices and FIFOs are not read, nor
// are directories or files that cannot be read, which are noted for the error
// of a failed verification. Each certificate is kept once, however many files
// hold it.
//
// The lookup form, for OpenSSL: a hashed directory (as `openssl rehash` makes
// it, and as Debian's /etc/ssl/certs is) already lets OpenSSL find an issuer
// by its subject's hash when a chain is built, reading only the files that
// chain needs. So the names "<8 hex digits>.N" that such a lookup reaches
// (N = 0, or with "<hash>.0" .. "<hash>.N-1" beside it) are left to it, and so
// are the other names of the same files; a hash name is taken at its word, as
// OpenSSL takes it. Only certificates that no such name holds are decoded and
// kept: a plain "my-ca.pem", or one of a bundle file whose other certificates
// have hash names of their own. The bundle that libcurl loads itself is not
// read either, in whichever directory it lies (Debian's is
// /etc/ssl/certs/ca-certificates.crt). Every directory of the list is handed
// to the lookup as well (see Client), even one that cannot be listed.
//
// The text form, for a libcurl built on another TLS library, which looks up
// nothing by hash: every certificate once, as PEM text that takes the place
// of libcurl's bundle, so the bundle (SSL_CERT_FILE, or the system's) is read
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

enum class TrustForm { kText, kLookup };

struct TrustStore {
  std::string pem;               // text form: every certificate once, PEM blocks one after another
  std::vector<X509Ptr> certs;    // lookup form: the certificates no hash name holds, decoded
  std::size_t certificates = 0;  // in pem or in certs
  std::size_t hash_names = 0;    // lookup form: the names left to the lookup by hash
  bool bundle_read = false;      // text form: the bundle was read and held a certificate
  // "PATH: reason" for each directory or file that could not be read.
  std::vector<std::string> unreadable;

  // What a failed verification adds to its error: the first of unreadable
  // and how many more; "" when everything could be read.
  std::string Note() const;
};

// The text form: bundle ("" for none), then each directory named in dirs.
TrustStore ReadTrustStore(const std::string& bundle, std::string_view dirs);

// The lookup form of the directories named in dirs, beside bundle, the file
// that libcurl loads ("" for none).
TrustStore ReadForLookup(std::string_view dirs, const std::string& bundle);

// ReadTrustStore or ReadForLookup, read once per process for each setting and
// form and shared from then on: a program that makes many clients (the
// gateway's fleet page makes one per query) reads its trust material once.
// Thread-safe. A later change to the files
// is not seen, as it would not be by a client already made; the lookup by
// hash, though, reads the hashed files as it finds them.
std::shared_ptr<const TrustStore> SharedTrustStore(const std::string& bundle, std::string_view dirs,
                                                   TrustForm form);

}  // namespace harrowlark::httpclient
