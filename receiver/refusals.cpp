/*
 * Keeps the newest refusal time of each node in one map under a mutex, and mirrors the map's size
 * in an atomic so that acceptances can skip the lock while it is empty.
 */
#include "receiver/refusals.h"

#include <algorithm>

namespace harrowlark::receiver {

bool ClockRefusals::Refused(std::string_view node, std::int64_t now) {
  const std::lock_guard lock(mu_);
  auto [it, added] = last_refused_.try_emplace(std::string(node), now);
  // Times may arrive out of order: 130 and then 120 keeps 130.
  if (!added) it->second = std::max(it->second, now);
  size_.store(last_refused_.size());
  return added;
}

void ClockRefusals::Accepted(std::string_view node) {
  // Every accepted record passes here, from every loop.
  if (size_.load() == 0) return;
  const std::lock_guard lock(mu_);
  if (auto it = last_refused_.find(std::string(node)); it != last_refused_.end()) {
    last_refused_.erase(it);
    size_.store(last_refused_.size());
  }
}

std::vector<std::string> ClockRefusals::Marked(std::int64_t since) {
  std::vector<std::string> nodes;
  const std::lock_guard lock(mu_);
  std::erase_if(last_refused_, [since](const auto& e) { return e.second < since; });
  size_.store(last_refused_.size());
  for (const auto& [node, _] : last_refused_) nodes.push_back(node);
  // The map has no order of its own.
  std::ranges::sort(nodes);
  return nodes;
}

}  // namespace harrowlark::receiver
