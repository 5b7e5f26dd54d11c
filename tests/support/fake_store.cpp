/*
 * Plays a store behind a scripted HTTP server: each write is parsed into node and time pairs,
 * given a status by the current mode, and kept only if that status is 204. The server's threads
 * call Answer while the test changes settings and reads results, so both sides go through mu_.
 */
#include "tests/support/fake_store.h"

#include <algorithm>
#include <cstdlib>

namespace harrowlark::testing {

std::vector<std::string> NodesIn(std::string_view body) {
  std::vector<std::string> nodes;
  for (std::size_t at = 0; (at = body.find("harrowlark,node=", at)) != std::string_view::npos;) {
    // 16 is the length of "harrowlark,node=", so at now points at the node's name.
    at += 16;
    // With neither character left, end is npos and substr takes the rest of the body.
    const std::size_t end = body.find_first_of(" ,", at);
    nodes.emplace_back(body.substr(at, end - at));
  }
  return nodes;
}

FakeStore::FakeStore(std::uint64_t seed) : rng_(seed) {
  server_.SetResponder([this](const RecordedRequest& r) { return Answer(r); });
}

void FakeStore::SetMode(Mode mode) {
  const std::lock_guard lock(mu_);
  mode_ = mode;
}

void FakeStore::SlowAbove(std::size_t lines, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mu_);
  slow_above_ = lines;
  slow_delay_ = delay;
}

void FakeStore::RefuseOutOfOrder() {
  const std::lock_guard lock(mu_);
  refuse_out_of_order_ = true;
}

void FakeStore::OnWrite(std::function<void(bool acknowledged)> hook) {
  const std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::map<std::string, int> FakeStore::Stored() const {
  const std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [node, times] : stored_) out[node] = static_cast<int>(times.size());
  return out;
}

std::vector<std::int64_t> FakeStore::TimesStored(const std::string& node) const {
  const std::lock_guard lock(mu_);
  const auto it = stored_.find(node);
  return it == stored_.end() ? std::vector<std::int64_t>{} : it->second;
}

std::uint64_t FakeStore::RecordsReceived() const {
  const std::lock_guard lock(mu_);
  return received_;
}

Reply FakeStore::Answer(const RecordedRequest& r) {
  // Each line: "harrowlark,node=NODE FIELDS TS".
  std::vector<Line> lines;
  const std::vector<std::string> nodes = NodesIn(r.body);
  std::size_t line_start = 0;
  for (const std::string& node : nodes) {
    // Lines are paired with nodes by position, which needs one record on each line. The last line
    // may lack its newline, hence the min with the body's size.
    const std::size_t end = std::min(r.body.find('\n', line_start), r.body.size());
    // The time follows the last blank of the line, and strtoll stops at the newline.
    const std::size_t blank = r.body.rfind(' ', end);
    lines.push_back({node, std::strtoll(r.body.c_str() + blank + 1, nullptr, 10)});
    line_start = end + 1;
  }

  // Held to the end, through the hook as well, so a hook must not call this store's own locking
  // methods.
  const std::lock_guard lock(mu_);
  if (mode_ != Mode::kDown) received_ += lines.size();
  Reply reply{.status = 500, .reason = "Internal Server Error"};
  // 0 lands in the 204 branch and 99 passes all of them, leaving the 500 set above. Flapping draws
  // 0 to 99: 45 in 100 are acknowledged, and 88 and up are a prompt 500.
  const int pick = mode_ == Mode::kUp     ? 0
                   : mode_ == Mode::kDown ? 99
                                          : static_cast<int>(rng_() % 100);
  if (slow_above_ > 0 && lines.size() > slow_above_) {
    reply = {.status = 503, .reason = "Service Unavailable", .delay = slow_delay_};
  } else if (pick < 45) {
    reply = {.status = 204, .reason = "No Content"};
  } else if (pick < 60) {
    reply = {.status = 503, .reason = "Service Unavailable"};
  } else if (pick < 70) {
    reply = {.status = 429, .reason = "Too Many Requests"};
  } else if (pick < 80) {
    reply.close = true;
  } else if (pick < 88) {
    reply.delay = std::chrono::milliseconds(1500);  // past a --store-timeout-sec 1
  }
  if (reply.status == 204 && refuse_out_of_order_) {
    // Starts from the times kept and rises along the write, so order within one write counts too:
    // after 100, a write of 105 then 103 is refused whole, as 103 < 105. An equal time passes.
    std::map<std::string, std::int64_t> newest;
    for (const auto& [node, times] : stored_) newest[node] = *std::ranges::max_element(times);
    for (const Line& l : lines) {
      const auto it = newest.find(l.node);
      if (it != newest.end() && l.ts < it->second) {
        reply = {.status = 400,
                 .reason = "Bad Request",
                 .body = "out of order sample: " + l.node + " " + std::to_string(l.ts)};
        break;
      }
      newest[l.node] = l.ts;
    }
  }
  const bool acknowledged = reply.status == 204;
  if (acknowledged) {
    for (Line& l : lines) stored_[std::move(l.node)].push_back(l.ts);
  }
  if (hook_) hook_(acknowledged);
  return reply;
}

}  // namespace harrowlark::testing
