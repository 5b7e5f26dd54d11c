#include "receiver/tokens.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/payload/payload.h"

namespace harrowlark::receiver {
namespace {

// Equality that takes the same time wherever the first difference lies.
template <std::size_t N>
bool ConstantTimeEquals(const std::array<unsigned char, N>& a,
                        const std::array<unsigned char, N>& b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < N; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits line into blank-separated words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool Printable(std::string_view token) {
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::size_t Tokens::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Tokens::Digest Tokens::Hash(std::string_view token) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

Tokens Tokens::Shared(std::string_view token) {
  Tokens t;
  t.shared_ = true;
  t.shared_digest_ = Hash(token);
  t.known_.insert(t.shared_digest_);
  return t;
}

base::Result<Tokens> Tokens::Parse(std::string_view text) {
  Tokens t;
  int number = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++number;
    const auto words = Words(line);
    if (words.empty() || words[0].starts_with('#')) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (words.size() != 2) return base::Fail(where + "want NODE TOKEN");
    if (auto why = payload::CheckNodeName(words[0])) return base::Fail(where + "node " + *why);
    if (!Printable(words[1])) return base::Fail(where + "the token holds a control character");
    const auto [_, added] = t.by_node_.emplace(std::string(words[0]), Hash(words[1]));
    if (!added) return base::Fail(where + "node " + base::Quote(words[0]) + " is listed twice");
    t.known_.insert(Hash(words[1]));
  }
  if (t.by_node_.empty()) return base::Fail("no NODE TOKEN line");
  return t;
}

bool Tokens::Known(std::string_view token) const { return known_.contains(Hash(token)); }

Tokens::Verdict Tokens::Check(std::string_view token, std::string_view node) const {
  const Digest got = Hash(token);
  if (shared_)
    return ConstantTimeEquals(got, shared_digest_) ? Verdict::kAccepted : Verdict::kUnknownToken;
  const auto it = by_node_.find(std::string(node));
  if (it != by_node_.end() && ConstantTimeEquals(got, it->second)) return Verdict::kAccepted;
  return known_.contains(got) ? Verdict::kOtherNode : Verdict::kUnknownToken;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno("stat " + path, err));
  }
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Fail(path + " may be read or written by group or others (mode " + mode +
                      "): chmod 600 it");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return base::Fail(base::Error::FromErrno("read " + path, err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace harrowlark::receiver
