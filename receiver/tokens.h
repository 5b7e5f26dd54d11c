// Who may post records for which node.
//
// Either one shared token that any node may use, or one token per node read
// from a file of "NODE TOKEN [NAME=VALUE...]" lines, the node's labels after
// its token. Tokens are held only as SHA-256 digests,
// looked up by digest and compared in constant time, so neither the lookup
// nor the comparison tells a caller how much of a guess was right.
// Immutable once built; safe to read from any thread.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "receiver/store/points.h"

namespace harrowlark::receiver {

// The bounds of a node's labels in the tokens file. A value's bound keeps
// it well under the 255 bytes a text of the spool may hold.
inline constexpr std::size_t kMaxLabelsPerNode = 10;
inline constexpr std::size_t kMaxLabelNameBytes = 64;
inline constexpr std::size_t kMaxLabelValueBytes = 128;

// Why NAME=VALUE (one word of a tokens-file line) is not a label, or nullopt
// when it is. The name follows Prometheus' rules ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__") and is none of the names the gateway, the stores
// and the shipped alert rules give labels of their own (ReservedLabelNames).
// The value is 1 to kMaxLabelValueBytes bytes of UTF-8 without a blank or
// control character, and does not begin with a quote (quotes are not taken
// off) or '=' (a token's base64 padding on the wrong word),
// nor end in a backslash, which InfluxDB 1.x cannot store.
std::optional<std::string> CheckLabel(std::string_view word, Label& label);

// The label names a tokens file may not give: node, the stores' job,
// instance and db, the alert rules' alertname, severity and reason.
std::span<const std::string_view> ReservedLabelNames();

class Tokens {
 public:
  enum class Verdict { kAccepted, kUnknownToken, kOtherNode };

  // One token for every node. REQUIRES: token is not empty.
  static Tokens Shared(std::string_view token);
  // Reads "NODE TOKEN [NAME=VALUE...]" lines, at most kMaxLabelsPerNode
  // labels each (see CheckLabel); blank lines and lines starting with '#'
  // are skipped. Errors name the line, never its token: "line 3: want NODE
  // TOKEN", "line 4: node \"web-01\" is listed twice", "line 5: label 2:
  // \"node\" is a label of the gateway's own".
  static base::Result<Tokens> Parse(std::string_view text);

  using Digest = std::array<unsigned char, 32>;
  // A token as a request presents it, hashed once for Known and Check.
  class Presented {
   public:
    explicit Presented(std::string_view token) : digest_(Hash(token)) {}

   private:
    friend class Tokens;
    Digest digest_;
  };

  // Whether token belongs to any node (or is the shared one).
  bool Known(const Presented& token) const;
  bool Known(std::string_view token) const { return Known(Presented(token)); }
  // Whether token may post records for node.
  Verdict Check(const Presented& token, std::string_view node) const;
  Verdict Check(std::string_view token, std::string_view node) const {
    return Check(Presented(token), node);
  }
  // The number of nodes with a token of their own; 0 for a shared token.
  std::size_t nodes() const { return by_node_.size(); }
  // Their names, sorted; none for a shared token.
  std::vector<std::string> NodeNames() const;
  // The nodes with their labels, sorted by node; none for a shared token.
  std::vector<FleetNode> Fleet() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  static Digest Hash(std::string_view token);

  bool shared_ = false;
  Digest shared_digest_{};
  std::unordered_map<std::string, Digest> by_node_;
  std::unordered_map<std::string, std::vector<Label>> labels_;  // nodes with labels only
  std::unordered_set<Digest, DigestHash> known_;
};

// The content of a file that holds secrets. Refuses, before reading
// anything, whatever is not a regular file ("PATH is not a regular file"; a
// FIFO is never waited on), a file over 16 MiB, and a file that others than
// its owner may read or write: "PATH may be read or written by group or
// others (mode 0644): chmod 600 it". A file with a POSIX access ACL is judged
// by its ACL instead (see AclExposure), so that named users may be let read
// it.
base::Result<std::string> ReadSecretFile(const std::string& path);

// Judges a secret file's access ACL, given as the value of its extended
// attribute "system.posix_acl_access": nullopt when no one but the owner may
// write the file and no one but the owner and named users may read it, as
// the ACL's mask leaves them. Otherwise the rest of a sentence that begins
// with the file's path: "may be read by group 65534 through its ACL: ...",
// or "has an ACL that cannot be read".
std::optional<std::string> AclExposure(std::string_view xattr);

// The tokens in force; a reload swaps them while requests read them.
class SharedTokens {
 public:
  explicit SharedTokens(Tokens t) : tokens_(std::make_shared<const Tokens>(std::move(t))) {}
  std::shared_ptr<const Tokens> Get() const {
    const std::lock_guard lock(mu_);
    return tokens_;
  }
  void Set(Tokens t) {
    auto next = std::make_shared<const Tokens>(std::move(t));
    const std::lock_guard lock(mu_);
    tokens_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Tokens> tokens_;
};

}  // namespace harrowlark::receiver
