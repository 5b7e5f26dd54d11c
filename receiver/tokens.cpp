#include "receiver/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/payload/payload.h"

namespace harrowlark::receiver {
namespace {

// Equality that takes the same time wherever the first difference lies.
// Only digests of one fixed size are compared, so the time tells nothing of
// a token's length either.
template <std::size_t N>
bool ConstantTimeEquals(const std::array<unsigned char, N>& a,
                        const std::array<unsigned char, N>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), N) == 0;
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

// A token file is a few lines per node; anything this large is the wrong
// file, and is refused rather than read into memory.
constexpr std::size_t kMaxSecretFileBytes = 16 * 1024 * 1024;

// The kernel's form of a POSIX access ACL, as the extended attribute
// "system.posix_acl_access" holds it (linux/posix_acl_xattr.h): a
// little-endian 32-bit version, then 8-byte entries of a 16-bit tag, 16-bit
// permissions and a 32-bit user or group id. A format this small and fixed
// by the kernel's ABI is read here rather than through libacl, which would
// be one more library to install and load for the same eight bytes a line.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kMaxXattrBytes = 64 * 1024;  // the kernel's limit on any one value
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclRead = 4;
constexpr std::uint16_t kAclWrite = 2;

std::uint32_t LittleEndian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// "read", "written" or "read and written" for the read and write bits of
// perm; "" for neither.
std::string_view Access(std::uint16_t perm) {
  switch (perm & (kAclRead | kAclWrite)) {
    case kAclRead:
      return "read";
    case kAclWrite:
      return "written";
    case kAclRead | kAclWrite:
      return "read and written";
    default:
      return "";
  }
}

constexpr std::string_view kReservedLabelNames[] = {
    "node", "job", "instance", "db", "alertname", "severity", "reason",
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

std::span<const std::string_view> ReservedLabelNames() { return kReservedLabelNames; }

std::optional<std::string> CheckLabel(std::string_view word, Label& label) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return std::string("want NAME=VALUE");
  const std::string_view name = word.substr(0, eq);
  const std::string_view value = word.substr(eq + 1);
  if (name.empty() || !IsNameStart(name[0]) ||
      !std::ranges::all_of(name, [](char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); })) {
    return std::string("a name is a letter or _, then letters, digits or _");
  }
  if (name.size() > kMaxLabelNameBytes) {
    return "a name is at most " + std::to_string(kMaxLabelNameBytes) + " bytes";
  }
  if (name.starts_with("__")) return base::Quote(name) + ": names starting with __ are reserved";
  if (std::ranges::find(kReservedLabelNames, name) != std::end(kReservedLabelNames)) {
    return base::Quote(name) + " is a label of the gateway's own";
  }
  const std::string named = base::Quote(name) + ": ";
  if (value.empty()) return named + "the value is empty (leave the label out instead)";
  if (value.size() > kMaxLabelValueBytes) {
    return named + "the value is longer than " + std::to_string(kMaxLabelValueBytes) + " bytes";
  }
  if (auto why = payload::CheckNodeName(value)) return named + "the value " + *why;
  if (value[0] == '"' || value[0] == '\'') {
    return named +
           "the value begins with a quote (quotes are not taken off; a value holds no "
           "blank)";
  }
  if (value[0] == '=') return named + "the value begins with '='";
  if (value.back() == '\\') return named + "the value ends in a backslash";
  label = {std::string(name), std::string(value)};
  return std::nullopt;
}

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
    if (words.size() < 2) return base::Fail(where + "want NODE TOKEN");
    if (auto why = payload::CheckNodeName(words[0])) return base::Fail(where + "node " + *why);
    if (!Printable(words[1])) return base::Fail(where + "the token holds a control character");
    const Digest digest = Hash(words[1]);
    const auto [_, added] = t.by_node_.emplace(std::string(words[0]), digest);
    if (!added) return base::Fail(where + "node " + base::Quote(words[0]) + " is listed twice");
    t.known_.insert(digest);
    if (words.size() - 2 > kMaxLabelsPerNode) {
      return base::Fail(where + "more than " + std::to_string(kMaxLabelsPerNode) + " labels");
    }
    std::vector<Label> labels;
    for (std::size_t i = 2; i < words.size(); ++i) {
      const std::string label_at = where + "label " + std::to_string(i - 1) + ": ";
      Label label;
      if (auto why = CheckLabel(words[i], label)) return base::Fail(label_at + *why);
      if (std::ranges::any_of(labels, [&](const Label& l) { return l.name == label.name; })) {
        return base::Fail(label_at + base::Quote(label.name) + " is given twice");
      }
      labels.push_back(std::move(label));
    }
    std::ranges::sort(labels, {}, &Label::name);
    if (!labels.empty()) t.labels_.emplace(std::string(words[0]), std::move(labels));
  }
  if (t.by_node_.empty()) return base::Fail("no NODE TOKEN line");
  return t;
}

bool Tokens::Known(const Presented& token) const { return known_.contains(token.digest_); }

std::vector<std::string> Tokens::NodeNames() const {
  std::vector<std::string> names;
  names.reserve(by_node_.size());
  for (const auto& [node, _] : by_node_) names.push_back(node);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<FleetNode> Tokens::Fleet() const {
  std::vector<FleetNode> fleet;
  for (std::string& node : NodeNames()) {
    const auto it = labels_.find(node);
    fleet.push_back({std::move(node), it == labels_.end() ? std::vector<Label>() : it->second});
  }
  return fleet;
}

Tokens::Verdict Tokens::Check(const Presented& token, std::string_view node) const {
  const Digest& got = token.digest_;
  if (shared_)
    return ConstantTimeEquals(got, shared_digest_) ? Verdict::kAccepted : Verdict::kUnknownToken;
  const auto it = by_node_.find(std::string(node));
  if (it != by_node_.end() && ConstantTimeEquals(got, it->second)) return Verdict::kAccepted;
  return known_.contains(got) ? Verdict::kOtherNode : Verdict::kUnknownToken;
}

std::optional<std::string> AclExposure(std::string_view xattr) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0 ||
      LittleEndian(xattr.substr(0, 4)) != kAclVersion) {
    return "has an ACL that cannot be read";
  }
  std::vector<Entry> entries;
  std::optional<std::uint16_t> mask;
  for (std::size_t at = 4; at < xattr.size(); at += 8) {
    const Entry e{static_cast<std::uint16_t>(LittleEndian(xattr.substr(at, 2))),
                  static_cast<std::uint16_t>(LittleEndian(xattr.substr(at + 2, 2))),
                  LittleEndian(xattr.substr(at + 4, 4))};
    switch (e.tag) {
      case kAclMask:
        mask = e.perm;
        break;
      case kAclUserObj:
      case kAclUser:
      case kAclGroupObj:
      case kAclGroup:
      case kAclOther:
        entries.push_back(e);
        break;
      default:
        return "has an ACL that cannot be read";
    }
  }
  for (const Entry& e : entries) {
    // The mask caps what named users and groups and the owning group get,
    // as the kernel applies it: an entry it masks off grants nothing.
    const std::uint16_t perm = mask && e.tag != kAclUserObj && e.tag != kAclOther
                                   ? static_cast<std::uint16_t>(e.perm & *mask)
                                   : e.perm;
    std::string who;
    std::uint16_t refused = 0;
    switch (e.tag) {
      case kAclUser:
        who = "user " + std::to_string(e.id);
        refused = perm & kAclWrite;
        break;
      case kAclGroupObj:
        who = "its group";
        refused = perm & (kAclRead | kAclWrite);
        break;
      case kAclGroup:
        who = "group " + std::to_string(e.id);
        refused = perm & (kAclRead | kAclWrite);
        break;
      case kAclOther:
        who = "others";
        refused = perm & (kAclRead | kAclWrite);
        break;
      default:  // the owner
        continue;
    }
    if (refused != 0) {
      return "may be " + std::string(Access(refused)) + " by " + who +
             " through its ACL: an ACL may let named users read it, nothing more";
    }
  }
  return std::nullopt;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  // Without O_NONBLOCK a FIFO's open would wait for a writer, holding up
  // start-up, a reload or a stop; O_NOCTTY keeps a terminal from becoming
  // ours. Neither changes how a regular file reads.
  base::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  const std::string too_large = path + " is larger than 16 MiB";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretFileBytes) return base::Fail(too_large);

  // With an access ACL the mode's group bits show the ACL's mask, not the
  // group's access: systemd's LoadCredential= hands a service its copy with
  // an entry for the service's user, and the mode then reads 0440.
  std::string acl(kMaxXattrBytes, '\0');
  const ssize_t acl_size = fgetxattr(fd.get(), "system.posix_acl_access", acl.data(), acl.size());
  if (acl_size >= 0) {
    acl.resize(static_cast<std::size_t>(acl_size));
    if (auto why = AclExposure(acl)) return base::Fail(path + " " + *why);
  } else if (errno != ENODATA && errno != ENOTSUP) {
    return base::Fail(base::Error::FromErrno("read the ACL of " + path, errno));
  } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Fail(path + " may be read or written by group or others (mode " + mode +
                      "): chmod 600 it");
  }

  std::string text;
  if (const int err = base::ReadAll(fd.get(), text, kMaxSecretFileBytes)) {
    // The file may have grown since fstat.
    if (err == EFBIG) return base::Fail(too_large);
    return base::Fail(base::Error::FromErrno("read " + path, err));
  }
  return text;
}

}  // namespace harrowlark::receiver
