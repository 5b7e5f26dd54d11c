// The nodes whose records are being refused for their clock, so that the
// store can say so beside the expected fleet (harrowlark_refused) and the
// operator sees why such a node is silent.
//
// Only a node its own token vouched for is noted: a name from a body that no
// valid token vouched for never is, so a client without a token cannot add
// a name. Bounded by the nodes of the tokens files in force since the last
// Marked. Safe from any thread; an accepted record takes no lock while no
// node is noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace harrowlark::receiver {

class ClockRefusals {
 public:
  // A record of node was refused for its ts at now (Unix seconds). True
  // when node was not marked yet: the start of a run of refusals, worth a
  // log line.
  // REQUIRES: node's own token vouched for it.
  bool Refused(std::string_view node, std::int64_t now);
  // A record of node was accepted: its clock is right again.
  void Accepted(std::string_view node);
  // The nodes refused at since or later and not accepted after, sorted;
  // forgets the others.
  std::vector<std::string> Marked(std::int64_t since);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> last_refused_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace harrowlark::receiver
