// The gateway's spool where it must keep its promise, with the built binary:
// killed at any moment, traced to see that each 200 follows the sync of its
// record, restarted on damaged files, and on a full spool or file system.
//
// HARROWLARK_SPOOL_KILL_ROUNDS sets the number of kill rounds (a few by
// default); HARROWLARK_SPOOL_KILL_SEED repeats a run's random choices.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "tests/support/connection.h"
#include "tests/support/env.h"
#include "tests/support/fake_store.h"
#include "tests/support/gateway.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/small_fs.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"
#include "tests/support/victoria_metrics.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using namespace std::chrono_literals;
using testing::Gateway;
using ::testing::HasSubstr;

constexpr std::string_view kToken = "spool-crash-token-0123456789";
constexpr std::string_view kFirstSegment = "00000000000000000001.seg";

// The flags every gateway here shares besides its store and spool.
std::vector<std::string> SpoolArgs(const std::string& store_url, const std::string& spool,
                                   std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "--token", std::string(kToken),   "--store", store_url, "--spool", spool, "--spool-keep-free",
      "0",       "--store-timeout-sec", "1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string RecordOf(std::string_view node) {
  return testing::Record(node, R"("cpu":1)", testing::NowSeconds());
}

// The nodes of the harrowlark_cpu series VictoriaMetrics holds that match
// node_regex, each as often as it has samples.
std::multiset<std::string> NodesInStore(const testing::VictoriaMetrics& vm,
                                        std::string_view node_regex) {
  std::multiset<std::string> nodes;
  for (const std::string& line :
       vm.Export(R"(harrowlark_cpu{node=~")" + std::string(node_regex) + R"("})")) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    for (std::size_t i = 0; i < doc["values"].size(); ++i) {
      nodes.insert(doc["metric"]["node"].get<std::string>());
    }
  }
  return nodes;
}

// Total size of the files in dir, apparent and allocated.
std::pair<std::uint64_t, std::uint64_t> DirSize(const std::string& dir) {
  std::uint64_t apparent = 0, allocated = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    apparent += static_cast<std::uint64_t>(st.st_size);
    allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return {apparent, allocated};
}

// ---------------------------------------------------------------------------
// Kill rounds.

// SIGKILLs one gateway at most once, from whichever thread gets there first,
// now or after a pause.
class Killer {
 public:
  ~Killer() { Disarm(); }
  void Arm(pid_t pid) {
    const std::lock_guard lock(mu_);
    pid_ = pid;
  }
  void Kill() {
    const std::lock_guard lock(mu_);
    if (pid_ > 0) kill(pid_, SIGKILL);
    pid_ = 0;
  }
  // For a kill just after an answer has gone out.
  void KillIn(std::chrono::microseconds pause) {
    const std::lock_guard lock(mu_);
    if (later_.joinable()) return;
    later_ = std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      Kill();
    });
  }
  // Before the gateway is reaped, so that its pid, once reused, is never
  // signalled.
  void Disarm() {
    std::thread later;
    {
      const std::lock_guard lock(mu_);
      pid_ = 0;
      later = std::move(later_);
    }
    if (later.joinable()) later.join();
  }

 private:
  std::mutex mu_;
  pid_t pid_ = 0;
  std::thread later_;
};

// Where a round's SIGKILL falls.
enum class KillAt {
  kAnyMoment,        // a random moment, the store flapping or down
  kWhileHolding,     // just after a post, the store down: an append or its sync under way
  kWhileDraining,    // when a write reaches the store, before it answers
  kAfterStoreAnswer  // just after the store acknowledged a write
};
constexpr std::string_view kKillAtNames[] = {"any moment", "while holding", "while draining",
                                             "after the store's answer"};

// Agents posting records of nodes of their own, each identifiable, to one
// gateway until stopped; every 200 noted.
class Agents {
 public:
  // oks counts the 200s; after_send, when given, runs beside each post.
  Agents(int port, int count, const std::string& prefix, std::set<std::string>& answered,
         std::mutex& mu, std::atomic<int>& oks, std::function<void()> after_send = {}) {
    for (int a = 0; a < count; ++a) {
      threads_.emplace_back([this, port, a, prefix, &answered, &mu, &oks, after_send] {
        testing::Poster poster(port, std::string(kToken));
        for (int seq = 0; !stop_.load(); ++seq) {
          const std::string node = prefix + "a" + std::to_string(a) + "-" + std::to_string(seq);
          std::optional<std::jthread> hook;
          if (after_send) hook.emplace(after_send);
          const int status = poster.PostStatus(RecordOf(node));
          if (status == 200) {
            const std::lock_guard lock(mu);
            answered.insert(node);
            oks.fetch_add(1);
          } else {
            std::this_thread::sleep_for(status == 0 ? 5ms : 20ms);
          }
        }
      });
    }
  }
  ~Agents() { Stop(); }
  void Stop() {
    stop_ = true;
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

TEST(SpoolCrashTest, EveryRecordAnswered200ReachesTheStoreAcrossKills) {
  const std::uint64_t rounds = testing::EnvNumber("HARROWLARK_SPOOL_KILL_ROUNDS", 8);
  const std::uint64_t seed =
      testing::EnvNumber("HARROWLARK_SPOOL_KILL_SEED", std::random_device()());
  SCOPED_TRACE("HARROWLARK_SPOOL_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto uniform = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  testing::FakeStore store(seed);
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  const auto args = SpoolArgs(store.URL(), spool, {"--spool-replay-rate", "20000"});
  std::set<std::string> answered;
  std::mutex answered_mu;
  Killer killer;
  int fallbacks = 0;

  for (std::uint64_t round = 0; round < rounds; ++round) {
    const auto at = static_cast<KillAt>(round % 4);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " +
                 std::string(kKillAtNames[static_cast<int>(at)]));
    store.OnWrite({});
    store.SetMode(at == KillAt::kWhileHolding || uniform(0, 2) == 0
                      ? testing::FakeStore::Mode::kDown
                      : testing::FakeStore::Mode::kFlapping);
    Gateway gw(args);
    ASSERT_TRUE(gw.started());
    killer.Arm(gw.process().pid());
    const std::string prefix = "r" + std::to_string(round) + "-";
    std::atomic<int> oks{0};
    std::optional<Agents> agents;
    switch (at) {
      case KillAt::kAnyMoment:
        agents.emplace(gw.port(), 4, prefix, answered, answered_mu, oks);
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 1500)));
        killer.Kill();
        break;
      case KillAt::kWhileHolding: {
        const int after = uniform(1, 40);
        const auto pause = std::chrono::microseconds(uniform(0, 3000));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        agents.emplace(gw.port(), 4, prefix, answered, answered_mu, oks, [&, after, pause, fired] {
          // Runs beside the post just sent: the kill lands while it is held.
          if (oks.load() >= after && !fired->exchange(true)) {
            std::this_thread::sleep_for(pause);
            killer.Kill();
          }
        });
        break;
      }
      case KillAt::kWhileDraining:
      case KillAt::kAfterStoreAnswer: {
        // A backlog first, then the store flaps while it drains.
        store.SetMode(testing::FakeStore::Mode::kDown);
        agents.emplace(gw.port(), 4, prefix, answered, answered_mu, oks);
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(100, 600)));
        const int writes = uniform(1, 4);
        const auto pause = std::chrono::microseconds(uniform(0, 2000));
        auto seen = std::make_shared<int>(0);
        store.OnWrite([&, at, writes, pause, seen](bool acknowledged) {
          if (at == KillAt::kWhileDraining && ++*seen >= writes) killer.Kill();
          if (at == KillAt::kAfterStoreAnswer && acknowledged && ++*seen >= writes) {
            killer.KillIn(pause);
          }
        });
        store.SetMode(testing::FakeStore::Mode::kFlapping);
        break;
      }
    }
    if (!testing::WaitUntil([&] { return gw.Ended(); }, 10s, 5ms)) {
      // The moment never came (no write reached the store): a plain kill.
      ++fallbacks;
      killer.Kill();
      ASSERT_TRUE(testing::WaitUntil([&] { return gw.Ended(); }, 10s, 5ms));
    }
    killer.Disarm();
    store.OnWrite({});
    if (agents) agents->Stop();
    const auto r = gw.Wait(10s);
    EXPECT_EQ(r.term_signal, SIGKILL) << r.err;
  }

  // The store back for good: what waits drains, and every 200 is in it.
  store.SetMode(testing::FakeStore::Mode::kUp);
  Gateway gw(args);
  ASSERT_TRUE(gw.started());
  EXPECT_TRUE(gw.WaitForMetric("harrowlark_receiver_spool_records", 0, 120s)) << gw.Metrics();
  const auto r = gw.Stop(SIGTERM, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const auto stored = store.Stored();
  std::vector<std::string> missing;
  std::size_t twice = 0;
  for (const std::string& node : answered) {
    if (!stored.contains(node)) missing.push_back(node);
  }
  for (const auto& [node, times] : stored) twice += times > 1;
  std::cout << "spool kill rounds: " << rounds << " (" << fallbacks
            << " killed at a random moment instead), records answered 200: " << answered.size()
            << ", missing from the store: " << missing.size()
            << ", stored more than once: " << twice << ", seed " << seed << "\n";
  EXPECT_GT(answered.size(), rounds);
  missing.resize(std::min<std::size_t>(missing.size(), 20));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "(the first 20 shown)";
}

// ---------------------------------------------------------------------------
// Each 200 after the sync that covers its record, in a system-call trace.

// One traced system call: its place in the trace where it began and where
// it ended (strace writes an interrupted call as two lines).
struct TracedCall {
  std::string name;
  std::string text;  // arguments, as strace shows them
  std::size_t began = 0;
  std::size_t ended = 0;
};

// The calls of a trace written by strace -f -tt -yy (one "PID TIME call(...)"
// per line, or "<unfinished ...>" then "<... call resumed>").
std::vector<TracedCall> ParseTrace(const std::string& trace) {
  std::vector<TracedCall> calls;
  std::map<std::string, std::size_t> open;  // pid -> call unfinished
  std::istringstream in(trace);
  std::string line;
  for (std::size_t n = 0; std::getline(in, line); ++n) {
    std::istringstream words(line);
    std::string pid, time;
    words >> pid >> time;
    std::string rest;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.starts_with("<... ")) {
      if (auto it = open.find(pid); it != open.end()) {
        calls[it->second].ended = n;
        calls[it->second].text += rest;
        open.erase(it);
      }
      continue;
    }
    const std::size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    calls.push_back({rest.substr(0, paren), rest, n, n});
    if (rest.ends_with("<unfinished ...>")) open[pid] = calls.size() - 1;
  }
  return calls;
}

// The gateway a launcher (strace) runs: signalled itself, since strace
// passes a SIGTERM of its own on to nobody; killed when the test ends early,
// since a tracer's end leaves its tracee running.
class LaunchedGateway {
 public:
  explicit LaunchedGateway(pid_t launcher) {
    std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" +
                           std::to_string(launcher) + "/children");
    children >> pid_;
  }
  ~LaunchedGateway() { Signal(SIGKILL); }
  void Signal(int sig) {
    std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (pid_ > 0 && argv0.ends_with("harrowlark-receiver")) kill(pid_, sig);
  }

 private:
  pid_t pid_ = 0;
};

TEST(SpoolSyncTest, Each200ComesAfterAnFdatasyncOfTheSegmentWrittenWithItsRecord) {
  const std::string strace = testing::FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace missing (scripts/deps installs it)";
  testing::TempDir dir;
  testing::RefusingPort down;
  const std::string trace_file = dir.File("trace");
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer cannot run under ptrace; the other tests look for leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((asan == nullptr ? std::string() : std::string(asan) + ":") + "detect_leaks=0").c_str(),
         1);
#endif
  Gateway gw(SpoolArgs(down.URL("/write"), dir.File("spool")), testing::DefaultNodes(), 0600,
             {strace, "-f", "-tt", "-yy", "-s", "1024", "-o", trace_file, "-e",
              "trace=write,pwrite64,fdatasync,fsync,sendmsg,sendto,writev"});
  ASSERT_TRUE(gw.started());
  LaunchedGateway traced(gw.process().pid());
  constexpr int kRecords = 6;
  testing::Poster poster(gw.port(), std::string(kToken));
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(poster.PostStatus(RecordOf("traced-" + std::to_string(i))), 200) << i;
  }
  traced.Signal(SIGTERM);
  const auto r = gw.Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(trace_file);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto calls = ParseTrace(trace);

  // The answers to the posts, in order: 200s sent on the gateway's port.
  const std::string listening = "127.0.0.1:" + std::to_string(gw.port()) + "->";
  std::vector<const TracedCall*> answers;
  for (const TracedCall& c : calls) {
    if (c.name != "fdatasync" && c.text.find(listening) != std::string::npos &&
        c.text.find("HTTP/1.1 200") != std::string::npos) {
      answers.push_back(&c);
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRecords)) << trace;
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const std::string node = "traced-" + std::to_string(i);
    // The segment write holding the record, ended before its answer began.
    const TracedCall* written = nullptr;
    for (const TracedCall& c : calls) {
      if ((c.name == "pwrite64" || c.name == "write") &&
          c.text.find(".seg>") != std::string::npos && c.text.find(node) != std::string::npos) {
        written = &c;
        break;
      }
    }
    ASSERT_NE(written, nullptr) << trace;
    const std::string segment = written->text.substr(
        written->text.find('<'), written->text.find(".seg>") - written->text.find('<') + 5);
    const TracedCall* synced = nullptr;
    for (const TracedCall& c : calls) {
      if (c.name == "fdatasync" && c.text.find(segment) != std::string::npos &&
          c.began > written->ended && c.ended < answers[i]->began) {
        synced = &c;
        break;
      }
    }
    EXPECT_LT(written->ended, answers[i]->began) << trace;
    EXPECT_NE(synced, nullptr) << "no fdatasync of " << segment
                               << " between the record's write and its 200:\n"
                               << trace;
  }
}

// ---------------------------------------------------------------------------
// Damaged spools at start.

// The offset in bytes of a node name's text in a segment file.
std::size_t OffsetOf(const std::string& bytes, std::string_view node) {
  const std::size_t at = bytes.find(node);
  EXPECT_NE(at, std::string::npos) << node;
  return at == std::string::npos ? 0 : at;
}

void Rewrite(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::WriteFile(path, bytes, 0600)) << path;
}

// Records of one damage case: its prefix then a two-digit index, so that no
// name holds another.
std::string DamagedNode(std::string_view name, int i) {
  return std::string(name) + "-" + (i < 10 ? "0" : "") + std::to_string(i);
}

TEST(SpoolDamageTest, AGatewayStartsOnADamagedSpoolAndDeliversEveryIntactRecord) {
  constexpr int kRecords = 20;
  constexpr int kMiddle = 10;
  // The entry header before a node's text: record header (7), kind (1),
  // time held (8), the name's length (1).
  constexpr std::size_t kBeforeNode = 17;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, std::string& segment)> damage;
    std::set<int> lost;
    std::string logged;  // by the first start after the damage
    bool counted;        // in spool_corrupt_bytes_total, once the drain passes it
  };
  const auto node = [](std::string_view name, int i) { return DamagedNode(name, i); };
  const Case cases[] = {
      {"torn-tail",
       [&](const std::string&, std::string& seg) {
         seg.resize(OffsetOf(seg, node("torn-tail", kRecords - 1)) + 3);
       },
       {kRecords - 1},
       "bytes after the last whole entry",
       false},
      {"corrupt-tail",
       [&](const std::string&, std::string& seg) {
         seg[OffsetOf(seg, node("corrupt-tail", kRecords - 1)) + 1] ^= 0x20;
       },
       {kRecords - 1},
       "checksum mismatch",
       false},
      {"corrupt-middle",
       [&](const std::string&, std::string& seg) {
         seg[OffsetOf(seg, node("corrupt-middle", kMiddle)) + 1] ^= 0x20;
       },
       {kMiddle},
       "the records they held are lost, every other one is kept",
       true},
      // A stretch the disk lost to zeros costs the records it overlaps (64
      // bytes: two of these short ones), and no more: the next intact record
      // after it is found again.
      {"zeroed-middle",
       [&](const std::string&, std::string& seg) {
         const std::size_t at = OffsetOf(seg, node("zeroed-middle", kMiddle)) - kBeforeNode;
         std::fill_n(seg.begin() + static_cast<std::ptrdiff_t>(at), 64, '\0');
       },
       {kMiddle, kMiddle + 1},
       "zeroed bytes",
       true},
      {"bad-position",
       [&](const std::string& dir, std::string&) { Rewrite(dir + "/position", "garbage\n"); },
       {},
       "does not hold a position",
       false},
  };

  testing::VictoriaMetrics vm;
  testing::RefusingPort down;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string spool = dir.File("spool");
    {
      Gateway gw(SpoolArgs(down.URL("/write"), spool));
      ASSERT_TRUE(gw.started());
      testing::Poster poster(gw.port(), std::string(kToken));
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(poster.PostStatus(RecordOf(node(c.name, i))), 200) << i;
      }
      EXPECT_EQ(gw.Stop(SIGTERM, 10s).exit_code, 0);
    }
    const std::string path = spool + "/" + std::string(kFirstSegment);
    std::string segment = dir.Read("spool/" + std::string(kFirstSegment));
    ASSERT_FALSE(segment.empty());
    c.damage(spool, segment);
    Rewrite(path, segment);

    // Twice, the store still down: a start that cuts or skips the damage
    // must not leave what makes the next start fail.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Gateway gw(SpoolArgs(down.URL("/write"), spool));
      ASSERT_TRUE(gw.started());
      EXPECT_EQ(gw.Metric("harrowlark_receiver_spool_records"),
                static_cast<double>(kRecords - c.lost.size()));
      const auto r = gw.Stop(SIGTERM, 10s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (start == 0) {
        EXPECT_THAT(r.err, HasSubstr(c.logged));
      }
    }
    // The store back: every intact record delivered, the lost ones counted.
    Gateway gw(SpoolArgs(vm.WriteURL(), spool));
    ASSERT_TRUE(gw.started());
    EXPECT_TRUE(gw.WaitForMetric("harrowlark_receiver_spool_records", 0, 30s)) << gw.Metrics();
    if (c.counted) {
      EXPECT_GT(gw.Metric("harrowlark_receiver_spool_corrupt_bytes_total"), 0) << gw.Metrics();
    }
    std::multiset<std::string> want;
    for (int i = 0; i < kRecords; ++i) {
      if (!c.lost.contains(i)) want.insert(node(c.name, i));
    }
    vm.WaitForSamples(R"(harrowlark_cpu{node=~")" + c.name + R"(-.*"})", want.size(), 20s);
    const auto got = NodesInStore(vm, c.name + "-.*");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(want.begin(), want.end()));
    EXPECT_EQ(gw.Stop(SIGTERM, 10s).exit_code, 0);
  }
}

// ---------------------------------------------------------------------------
// Full spool, full file system.

// Posts records of nodes named prefix + agent + seq (padded to a long name,
// so that the spool fills with few posts) from agents at once, until each
// has been answered 503 or has posted `most`; the nodes answered 200, and
// one 503 answer whole.
struct Filled {
  std::set<std::string> answered;
  std::string refusal;
};
Filled FillUp(int port, const std::string& prefix, int agents, int most) {
  Filled out;
  std::mutex mu;
  {
    std::vector<std::jthread> threads;
    for (int a = 0; a < agents; ++a) {
      threads.emplace_back([&, a] {
        testing::Poster poster(port, std::string(kToken));
        for (int seq = 0; seq < most; ++seq) {
          std::string node = prefix + std::to_string(a) + "-" + std::to_string(seq) + "-";
          node.resize(200, 'x');
          const std::string response = poster.Post(RecordOf(node));
          const int status = response.empty() ? 0 : testing::StatusOf(response);
          const std::lock_guard lock(mu);
          if (status == 200) out.answered.insert(node);
          if (status == 503) {
            if (out.refusal.empty()) out.refusal = response;
            return;
          }
        }
      });
    }
  }
  return out;
}

TEST(SpoolFullTest, AFullSpoolAnswers503WithinItsBoundAndHoldsAgainOnceDrained) {
  constexpr std::uint64_t kMaxBytes = 1 << 20;
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  const int vm_port = testing::FreePort();
  const std::string store = "http://127.0.0.1:" + std::to_string(vm_port) + "/write";
  Gateway gw(
      SpoolArgs(store, spool,
                {"--spool-max-bytes", std::to_string(kMaxBytes), "--spool-replay-rate", "50000"}));
  ASSERT_TRUE(gw.started());
  const Filled first = FillUp(gw.port(), "full-", 8, 2000);
  EXPECT_EQ(testing::StatusOf(first.refusal), 503);
  EXPECT_EQ(testing::HeaderOf(first.refusal, "Retry-After"), "1");
  EXPECT_GT(gw.Metric(R"(harrowlark_receiver_spool_refused_appends_total{reason="full"})"), 0);
  const auto [apparent, allocated] = DirSize(spool);
  EXPECT_LE(apparent, kMaxBytes + 64);
  EXPECT_LE(allocated, kMaxBytes + (64 << 10));
  EXPECT_GT(apparent, kMaxBytes * 3 / 4);

  // The store back: the backlog drains, and the spool holds as much again.
  std::optional<testing::VictoriaMetrics> vm(std::in_place, vm_port);
  EXPECT_TRUE(gw.WaitForMetric("harrowlark_receiver_spool_records", 0, 60s)) << gw.Metrics();
  testing::Poster poster(gw.port(), std::string(kToken));
  EXPECT_EQ(poster.PostStatus(RecordOf("full-after-drain")), 200);
  auto want = first.answered;
  want.insert("full-after-drain");
  vm->WaitForSamples(R"(harrowlark_cpu{node=~"full-.*"})", want.size(), 30s);
  const auto got = NodesInStore(*vm, "full-.*");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);

  vm.reset();
  const Filled second = FillUp(gw.port(), "again-", 8, 2000);
  EXPECT_EQ(testing::StatusOf(second.refusal), 503);
  EXPECT_GT(second.answered.size(), first.answered.size() * 3 / 4)
      << "a drained spool must take about as much again";
  EXPECT_LE(DirSize(spool).first, kMaxBytes + 64);
  EXPECT_EQ(gw.Stop(SIGTERM, 30s).exit_code, 0);
}

TEST(SpoolFullTest, AFullFileSystemAnswers503AndHoldsAgainOnceSpaceReturns) {
  testing::TempDir dir;
  const testing::SmallFileSystem fs(dir.File("small"), "2m");
  if (!fs.error().empty()) GTEST_SKIP() << fs.error();
  const std::string spool = dir.File("small/spool");
  const std::string filler = dir.File("small/filler");
  const int vm_port = testing::FreePort();
  const auto args = SpoolArgs("http://127.0.0.1:" + std::to_string(vm_port) + "/write", spool,
                              {"--spool-replay-rate", "50000"});
  std::optional<Gateway> gw(std::in_place, args);
  ASSERT_TRUE(gw->started());
  testing::FillFileSystem(filler, 48 << 10);
  const Filled first = FillUp(gw->port(), "enospc-", 4, 2000);
  EXPECT_EQ(testing::StatusOf(first.refusal), 503);
  EXPECT_EQ(testing::HeaderOf(first.refusal, "Retry-After"), "1");
  EXPECT_FALSE(first.answered.empty());
  testing::FillFileSystem(filler, 0);
  testing::Poster poster(gw->port(), std::string(kToken));
  EXPECT_EQ(poster.PostStatus(RecordOf("enospc-when-full")), 503);
  const std::string metrics = gw->Metrics();
  EXPECT_EQ(testing::StatusOf(metrics), 200);
  EXPECT_GT(gw->Metric(R"(harrowlark_receiver_spool_refused_appends_total{reason="space"})") +
                gw->Metric(R"(harrowlark_receiver_spool_refused_appends_total{reason="error"})"),
            0)
      << metrics;

  // A restart on the full file system.
  EXPECT_EQ(gw->Stop(SIGTERM, 10s).exit_code, 0);
  gw.emplace(args);
  ASSERT_TRUE(gw->started());
  EXPECT_THAT(gw->Log(), HasSubstr("no space left on device; starting anyway"));
  EXPECT_EQ(gw->Metric("harrowlark_receiver_spool_records"),
            static_cast<double>(first.answered.size()));

  // The store back while the file system is still full: the drain cannot
  // save its position, and goes on all the same, each record written once.
  testing::VictoriaMetrics vm(vm_port);
  EXPECT_TRUE(gw->WaitForMetric("harrowlark_receiver_spool_records", 0, 60s)) << gw->Metrics();
  vm.WaitForSamples(R"(harrowlark_cpu{node=~"enospc-.*"})", first.answered.size(), 30s);
  std::this_thread::sleep_for(1s);  // for writes that should not come
  EXPECT_EQ(NodesInStore(vm, "enospc-.*").size(), first.answered.size());
  const std::string log = gw->Log();
  const std::string cannot_save = "cannot save the drain's position";
  EXPECT_NE(log.find(cannot_save), std::string::npos) << log;
  EXPECT_EQ(log.find(cannot_save), log.rfind(cannot_save)) << "one line for the spell: " << log;

  // Space again: held again, and with the store back, all of it delivered.
  std::filesystem::remove(filler);
  testing::Poster again(gw->port(), std::string(kToken));
  EXPECT_EQ(again.PostStatus(RecordOf("enospc-space-again")), 200);
  auto want = first.answered;
  want.insert("enospc-space-again");
  EXPECT_TRUE(gw->WaitForMetric("harrowlark_receiver_spool_records", 0, 60s)) << gw->Metrics();
  vm.WaitForSamples(R"(harrowlark_cpu{node=~"enospc-.*"})", want.size(), 30s);
  const auto got = NodesInStore(vm, "enospc-.*");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(gw->Stop(SIGTERM, 10s).exit_code, 0);
}

// ---------------------------------------------------------------------------

TEST(SpoolLockTest, ASecondGatewayOnTheSameSpoolIsRefusedAtStart) {
  testing::TempDir dir;
  testing::RefusingPort down;
  const std::string spool = dir.File("spool");
  Gateway first(SpoolArgs(down.URL("/write"), spool));
  ASSERT_TRUE(first.started());
  const auto second =
      testing::RunGateway({"--listen", "127.0.0.1:0", "--token", std::string(kToken), "--store",
                           down.URL("/write"), "--spool", spool});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("harrowlark-receiver: spool \"" + spool +
                                    "\": another harrowlark-receiver has it"));
  // The first one goes on holding records.
  testing::Poster poster(first.port(), std::string(kToken));
  EXPECT_EQ(poster.PostStatus(RecordOf("lock-01")), 200);
  EXPECT_EQ(first.Stop(SIGTERM, 10s).exit_code, 0);
}

}  // namespace
}  // namespace harrowlark
