#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/httpclient/transfer.h"

namespace harrowlark::httpclient {

using base::Error;
using Clock = std::chrono::steady_clock;

namespace {

// The index under which an SSL_CTX made by libcurl points to its transfer.
int TlsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

CURLcode Client::Transfer::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* transfer = static_cast<Transfer*>(self);
  if (!transfer->options.environment.ca_dir.empty() && !transfer->TrustDirectories(ctx)) {
    return CURLE_OUT_OF_MEMORY;
  }
  if (TlsIndex() < 0 || SSL_CTX_set_ex_data(ctx, TlsIndex(), self) != 1) return CURLE_OK;
  SSL_CTX_set_info_callback(ctx, &Transfer::OnTlsInfo);
  return CURLE_OK;
}

std::string Client::Transfer::Bundle() const {
  if (!options.environment.ca_file.empty()) return options.environment.ca_file;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  return version != nullptr && version->cainfo != nullptr ? version->cainfo : "";
}

bool Client::Transfer::TrustDirectories(SSL_CTX* ctx) {
  const std::string& dirs = options.environment.ca_dir;
  if (trust == nullptr) {
    trust = SharedTrustStore(Bundle(), dirs, TrustForm::kLookup);
    trust_note = trust->Note();
  }
  // The context's own store: libcurl either loads the bundle into it or,
  // where it kept an earlier connection's store (see SetUp), puts that one
  // in its place, which went through here too; the lookup then has the
  // directories already and takes them once.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return false;
  for (const X509Ptr& cert : trust->certs) X509_STORE_add_cert(store, cert.get());
  // Every directory, listed or not: a hash name in one that cannot be
  // listed may still be opened.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  const bool added =
      lookup != nullptr && X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM) == 1;
  ERR_clear_error();  // a certificate the store holds already is no fault
  return added;
}

std::optional<Error> Client::Transfer::TrustDirectoriesAsText(const Hop& hop,
                                                              const ProxyRoute& route) {
  const Environment& env = options.environment;
  if (openssl || env.ca_dir.empty() || trust != nullptr) return std::nullopt;
  if (hop.url.scheme() != "https" && !route.url.starts_with("https:")) return std::nullopt;
  // The text takes the bundle's place and so holds the bundle too; a bundle
  // named by SSL_CERT_FILE that gives nothing then stays libcurl's to read,
  // so that every exchange fails naming it, as it does without SSL_CERT_DIR.
  trust = SharedTrustStore(Bundle(), env.ca_dir, TrustForm::kText);
  trust_note = trust->Note();
  if (!env.ca_file.empty() && !trust->bundle_read) return std::nullopt;
  // libcurl copies a blob at every request, whether or not the connection
  // is new; without OpenSSL there is no other way in.
  curl_blob blob{.data = const_cast<char*>(trust->pem.data()),
                 .len = trust->pem.size(),
                 .flags = CURL_BLOB_NOCOPY};
  CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_CAINFO_BLOB, &blob);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_PROXY_CAINFO_BLOB, &blob);
  if (rc != CURLE_OK) return CurlError("set up request: ", rc);
  return std::nullopt;
}

void Client::Transfer::OnTlsInfo(const SSL* ssl, int where, int) {
  auto* self = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsIndex()));
  if (self == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !self->handshake_started) {
    self->handshake_started = Clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) self->handshake_started.reset();
}

}  // namespace harrowlark::httpclient
