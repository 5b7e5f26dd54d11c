#include "internal/httpclient/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace harrowlark::httpclient {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

class Gatherer {
 public:
  explicit Gatherer(TrustStore& store) : store_(store) {}

  // Adds the certificates in the regular file at path; false when it could
  // not be read (noted). Anything that is not a regular file is passed over.
  bool ReadFile(const std::string& path, bool* any = nullptr);
  void ReadDirectory(const std::string& dir);

 private:
  // Adds each certificate block of text that decodes and is new; the count
  // of those that decode, new or not.
  std::size_t AddBlocks(std::string_view text);
  void Unreadable(const std::string& what, int err) {
    store_.unreadable.push_back(base::Error::FromErrno(what, err).Text());
  }

  TrustStore& store_;
  // The blocks already taken, as their text; a hashed directory holds each
  // certificate two or three times over (the file, its hash link, the bundle).
  std::unordered_set<std::string> seen_;
};

bool Gatherer::ReadFile(const std::string& path, bool* any) {
  // Not blocking on a FIFO that no one writes: only regular files are read.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    Unreadable("open " + path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    Unreadable("stat " + path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;
  std::string text;
  if (const int err = base::ReadAll(fd.get(), text); err != 0) {
    Unreadable("read " + path, err);
    return false;
  }
  const std::size_t n = AddBlocks(text);
  if (any != nullptr) *any = n > 0;
  return true;
}

std::size_t Gatherer::AddBlocks(std::string_view text) {
  std::size_t decoded = 0;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string block(text.substr(at, end + kEnd.size() - at));
    block += '\n';
    at = end + kEnd.size();
    if (seen_.contains(block)) {
      ++decoded;
      continue;
    }
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    X509Ptr cert(bio == nullptr ? nullptr
                                : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) {
      ERR_clear_error();  // libcurl reads this thread's queue after its own calls
      continue;
    }
    ++decoded;
    ++store_.certificates;
    store_.pem += block;
    store_.certs.push_back(std::move(cert));
    seen_.insert(std::move(block));
  }
  return decoded;
}

void Gatherer::ReadDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (d == nullptr) {
    Unreadable("open " + dir, errno);
    return;
  }
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (errno = 0; const dirent* e = ::readdir(d.get()); errno = 0) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + std::string(name);
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0 && std::memchr(target, '/', static_cast<std::size_t>(n)) == nullptr) continue;
    }
    ReadFile(path);
  }
  if (errno != 0) Unreadable("read " + dir, errno);
}

}  // namespace

std::string TrustStore::Note() const {
  if (unreadable.empty()) return "";
  std::string note = "not trusted, as it could not be read: " + unreadable.front();
  if (unreadable.size() > 1) note += ", and " + std::to_string(unreadable.size() - 1) + " more";
  return note;
}

TrustStore ReadTrustStore(const std::string& bundle, std::string_view dirs) {
  TrustStore store;
  Gatherer g(store);
  if (!bundle.empty()) g.ReadFile(bundle, &store.bundle_read);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (!dir.empty()) g.ReadDirectory(std::string(dir));
  }
  return store;
}

std::shared_ptr<const TrustStore> SharedTrustStore(const std::string& bundle, std::string_view dirs,
                                                   bool decoded) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, bool>, std::shared_ptr<const TrustStore>>
      read;
  // Held while reading, so that clients made at the same time wait for the
  // one read rather than each doing it.
  const std::lock_guard lock(mu);
  auto& shared = read[{bundle, std::string(dirs), decoded}];
  if (shared == nullptr) {
    TrustStore store = ReadTrustStore(bundle, dirs);
    if (decoded) {
      std::string().swap(store.pem);
    } else {
      std::vector<X509Ptr>().swap(store.certs);
    }
    shared = std::make_shared<const TrustStore>(std::move(store));
  }
  return shared;
}

}  // namespace harrowlark::httpclient
