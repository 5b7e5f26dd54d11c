/*
 * Remembers each node's newest stored timestamp in two hash maps and judges incoming records
 * against it. A round asks Older before writing and reports to Learn afterwards; both look nodes
 * up through Find, so merely asking about a node delays its being forgotten.
 */
#include "receiver/store/last_stored.h"

#include <algorithm>
#include <utility>

namespace harrowlark::receiver {

// At least 1, so a capacity of 0 still keeps up to two nodes.
LastStored::LastStored(std::size_t capacity) : half_(std::max<std::size_t>(capacity / 2, 1)) {}

std::int64_t* LastStored::Find(const std::string& node) {
  if (const auto it = young_.find(node); it != young_.end()) return &it->second;
  // Taken out before the swap below discards the rest of old_, so this node survives it.
  auto moved = old_.extract(node);
  if (moved.empty()) return nullptr;
  if (young_.size() >= half_) old_ = std::exchange(young_, {});
  return &young_.insert(std::move(moved)).position->second;
}

bool LastStored::Older(std::span<const payload::Record* const> records, std::vector<char>& older,
                       std::chrono::steady_clock::time_point now) {
  older.assign(records.size(), 0);
  const std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::int64_t* last = Find(records[i]->node);
    older[i] = last != nullptr && records[i]->ts < *last;
  }
  // Only a refusal expires; kTaken stays for the life of the object.
  if (old_records_ == OldRecords::kRefused && now - refused_at_ >= kRefusalBelieved)
    old_records_ = OldRecords::kUnknown;
  return old_records_ == OldRecords::kRefused;
}

void LastStored::Learn(std::span<const payload::Record* const> stored, bool refused_older,
                       bool stored_older, std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mu_);
  // A store that took one old record takes them: that outweighs a refusal
  // in the same round, which had some other cause.
  if (stored_older) {
    old_records_ = OldRecords::kTaken;
  } else if (refused_older && old_records_ != OldRecords::kTaken) {
    old_records_ = OldRecords::kRefused;
    refused_at_ = now;
  }
  for (const payload::Record* r : stored) {
    if (std::int64_t* last = Find(r->node)) {
      *last = std::max(*last, r->ts);
      continue;
    }
    // With half_ at 2 and a, b in young_, storing c moves both to old_ and leaves c alone in
    // young_.
    if (young_.size() >= half_) old_ = std::exchange(young_, {});
    young_.emplace(r->node, r->ts);
  }
}

std::size_t LastStored::size() const {
  const std::lock_guard lock(mu_);
  return young_.size() + old_.size();
}

}  // namespace harrowlark::receiver
