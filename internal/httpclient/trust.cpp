#include "internal/httpclient/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

std::vector<std::string> SplitDirs(std::string_view dirs) {
  std::vector<std::string> out;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (!dir.empty()) out.emplace_back(dir);
  }
  return out;
}

// Calls each(block) for each certificate block of text, from its first line
// to its last, newline included.
template <typename F>
void ForEachBlock(std::string_view text, F each) {
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string block(text.substr(at, end + kEnd.size() - at));
    block += '\n';
    at = end + kEnd.size();
    each(std::move(block));
  }
}

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bytes = std::unique_ptr<unsigned char, OpenSslFree>;

// The DER bytes of a certificate block, with their length; null when its
// base64 does not decode.
std::pair<Bytes, long> Der(const std::string& block) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = bio != nullptr && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  Bytes der(data);
  if (!ok) {
    ERR_clear_error();  // libcurl reads this thread's queue after its own calls
    return {nullptr, 0};
  }
  return {std::move(der), len};
}

// How a file is told from another whatever name it is reached by.
struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

// "<8 lower-case hex digits>.<N>", as OpenSSL names a certificate by its
// subject's hash; N is written as %d writes it. Gives the part before the dot
// and N.
std::optional<std::pair<std::string_view, unsigned>> HashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view suffix = name.substr(9);
  if (suffix.size() > 1 && suffix[0] == '0') return std::nullopt;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
  if (ec != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return std::pair(name.substr(0, 8), n);
}

// Opens path for reading without blocking on a FIFO that no one writes;
// false, with the reason noted, when it cannot be opened or stat'd.
bool OpenForReading(const std::string& path, base::Fd& fd, struct stat& st,
                    std::vector<std::string>& unreadable) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    unreadable.push_back(base::Error::FromErrno("open " + path, errno).Text());
    return false;
  }
  if (::fstat(fd.get(), &st) != 0) {
    unreadable.push_back(base::Error::FromErrno("stat " + path, errno).Text());
    return false;
  }
  return true;
}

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
  base::Fd fd;
  struct stat st {};
  if (!OpenForReading(path, fd, st, store_.unreadable)) return false;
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
  ForEachBlock(text, [&](std::string block) {
    if (seen_.contains(block)) {
      ++decoded;
      return;
    }
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    X509Ptr cert(bio == nullptr ? nullptr
                                : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) {
      ERR_clear_error();  // libcurl reads this thread's queue after its own calls
      return;
    }
    ++decoded;
    ++store_.certificates;
    store_.pem += block;
    seen_.insert(std::move(block));
  });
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

// Gathers the lookup form (see trust.h).
class LookupReader {
 public:
  explicit LookupReader(TrustStore& store) : store_(store) {}
  void Read(std::string_view dirs, const std::string& bundle);

 private:
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

  // The names of dir, sorted; nullopt (noted) when it cannot be listed.
  std::optional<std::vector<std::string>> List(const std::string& dir);
  // Keeps the certificate of block unless it is kept already or a hash name
  // holds it.
  void Keep(const std::string& block);
  // The certificates that the hash names hold, by digest: read only once a
  // file without one holds a certificate, as Debian's bundle file does.
  const std::set<Digest>& Hashed();
  static Digest DigestOf(const unsigned char* der, long len) {
    Digest d;
    SHA256(der, static_cast<std::size_t>(len), d.data());
    return d;
  }

  TrustStore& store_;
  std::vector<std::string> hash_paths_;
  std::set<FileId> hash_files_;  // the files that hash names lead to
  std::optional<std::set<Digest>> hashed_;
  std::set<Digest> kept_;
};

std::optional<std::vector<std::string>> LookupReader::List(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (d == nullptr) {
    store_.unreadable.push_back(base::Error::FromErrno("open " + dir, errno).Text());
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (errno = 0; const dirent* e = ::readdir(d.get()); errno = 0) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && e->d_type != DT_DIR) names.emplace_back(name);
  }
  if (errno != 0) {
    store_.unreadable.push_back(base::Error::FromErrno("read " + dir, errno).Text());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void LookupReader::Read(std::string_view dirs, const std::string& bundle) {
  // The bundle is in the store already, whether or not a directory holds it
  // too, as Debian's does.
  std::set<FileId> read;
  if (struct stat st{}; !bundle.empty() && ::stat(bundle.c_str(), &st) == 0) {
    read.insert({st.st_dev, st.st_ino});
  }
  // First every hash name of every directory, as the lookup spans them all:
  // a file in one directory may be held by a hash name in another.
  std::vector<std::string> others;
  for (const std::string& dir : SplitDirs(dirs)) {
    const std::optional<std::vector<std::string>> names = List(dir);
    if (!names) continue;
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    for (const std::string& name : *names) {
      const auto hash = HashName(name);
      // The lookup tries "<hash>.0", "<hash>.1", ... and stops at the first
      // name that is missing: one past a gap is never reached.
      bool reached = hash.has_value();
      for (unsigned k = 0; reached && k < hash->second; ++k) {
        reached = std::binary_search(names->begin(), names->end(),
                                     std::string(hash->first) + "." + std::to_string(k));
      }
      if (!reached) {
        others.push_back(prefix + name);
        continue;
      }
      struct stat st {};
      if (::stat((prefix + name).c_str(), &st) != 0) {
        store_.unreadable.push_back(base::Error::FromErrno("stat " + prefix + name, errno).Text());
      } else if (S_ISREG(st.st_mode)) {
        ++store_.hash_names;
        hash_paths_.push_back(prefix + name);
        hash_files_.insert({st.st_dev, st.st_ino});
      }
    }
  }
  for (const std::string& path : others) {
    base::Fd fd;
    struct stat st {};
    if (!OpenForReading(path, fd, st, store_.unreadable) || !S_ISREG(st.st_mode)) continue;
    const FileId id{st.st_dev, st.st_ino};
    if (hash_files_.contains(id) || !read.insert(id).second) continue;
    std::string text;
    if (const int err = base::ReadAll(fd.get(), text); err != 0) {
      store_.unreadable.push_back(base::Error::FromErrno("read " + path, err).Text());
      continue;
    }
    ForEachBlock(text, [&](std::string block) { Keep(block); });
  }
}

void LookupReader::Keep(const std::string& block) {
  const auto [der, len] = Der(block);
  if (der == nullptr) return;
  const Digest digest = DigestOf(der.get(), len);
  if (kept_.contains(digest) || Hashed().contains(digest)) return;
  const unsigned char* p = der.get();
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (cert == nullptr) {
    ERR_clear_error();
    return;
  }
  kept_.insert(digest);
  ++store_.certificates;
  store_.certs.push_back(std::move(cert));
}

const std::set<LookupReader::Digest>& LookupReader::Hashed() {
  if (hashed_) return *hashed_;
  hashed_.emplace();
  for (const std::string& path : hash_paths_) {
    base::Fd fd;
    struct stat st {};
    if (!OpenForReading(path, fd, st, store_.unreadable)) continue;
    std::string text;
    if (const int err = base::ReadAll(fd.get(), text); err != 0) {
      store_.unreadable.push_back(base::Error::FromErrno("read " + path, err).Text());
      continue;
    }
    ForEachBlock(text, [&](const std::string& block) {
      if (const auto [der, len] = Der(block); der != nullptr) {
        hashed_->insert(DigestOf(der.get(), len));
      }
    });
  }
  return *hashed_;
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
  for (const std::string& dir : SplitDirs(dirs)) g.ReadDirectory(dir);
  return store;
}

TrustStore ReadForLookup(std::string_view dirs, const std::string& bundle) {
  TrustStore store;
  LookupReader(store).Read(dirs, bundle);
  return store;
}

std::shared_ptr<const TrustStore> SharedTrustStore(const std::string& bundle, std::string_view dirs,
                                                   TrustForm form) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, TrustForm>,
                  std::shared_ptr<const TrustStore>>
      read;
  // Held while reading, so that clients that need it at the same time wait
  // for the one read rather than each doing it.
  const std::lock_guard lock(mu);
  auto& shared = read[{bundle, std::string(dirs), form}];
  if (shared == nullptr) {
    shared = std::make_shared<const TrustStore>(
        form == TrustForm::kText ? ReadTrustStore(bundle, dirs) : ReadForLookup(dirs, bundle));
  }
  return shared;
}

}  // namespace harrowlark::httpclient
