// The host metrics facility: the kernel's CPU, memory, file-system and
// network-interface counters, read from the proc tree and statfs.
//
// The proc tree is found through the HOST_PROC environment variable, looked
// up at every reading, so an agent in a container can read its host's tree
// (HOST_PROC=/host/proc). Each reading has a pure parser that takes the
// file's text, and a thin reader around it. Readers open, read and close
// their files on every call and keep nothing between calls; the functions
// are safe to call from any thread as long as nobody changes the environment
// meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace harrowlark::hostmetrics {

// The path of name ("stat", "net/dev") in the proc tree: the value of
// HOST_PROC, or "/proc" when it is unset or empty, joined with name by one
// "/" and cleaned. So HOST_PROC=/host/proc/ gives "/host/proc/stat".
std::string ProcPath(std::string_view name);

// path with doubled and trailing separators and "." parts removed and ".."
// parts resolved against the part before them, lexically (no symbolic link
// is looked at). A ".." at the root stays at the root; "" gives ".".
std::string CleanPath(std::string_view path);

// ---------------------------------------------------------------------------
// CPU

// The aggregate CPU counters of one sample, in seconds (ticks / 100).
struct CPUTimes {
  double user = 0;
  double nice = 0;
  double system = 0;
  double idle = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guest_nice = 0;

  // user + system + idle + nice + iowait + irq + softirq + steal + guest +
  // guest_nice - guest - guest_nice, left to right: guest time is already
  // part of user time.
  double Total() const;
  // Total() - idle - iowait.
  double Busy() const;

  friend bool operator==(const CPUTimes&, const CPUTimes&) = default;
};

// The sample in the first line of the stat file, or nullopt when the line
// does not give one: fewer than 8 fields, a first field that does not begin
// with "cpu", or one of the fields 2 to 11 that is not a finite decimal
// number. Fields 9 to 11 (steal, guest, guest_nice) count as 0 when absent;
// later fields are not looked at.
std::optional<CPUTimes> ParseCPULine(std::string_view line);

// The busy percentage between two samples: 0 when busy time did not
// advance, 100 when busy time advanced but total time did not, otherwise the
// share of busy in total time, held to 0..100. Samples from ParseCPULine
// always give a number: their finite fields, divided by 100, cannot add up
// to an infinity.
double BusyPercent(const CPUTimes& first, const CPUTimes& second);

// The aggregate CPU busy percentage over interval: reads the first line of
// the stat file, waits interval (without interruption), reads it again.
// Returns nullopt when neither read gave a sample (a missing file reads as
// no sample), and the error "received two CPU counts: 1 != 0" (or 0 != 1)
// when only one did. A first line longer than 4 KiB gives no sample.
base::Result<std::optional<double>> CPUPercent(base::Duration interval);

// ---------------------------------------------------------------------------
// Memory

// Byte counts from meminfo, and the used percentage.
struct MemoryStats {
  std::uint64_t total = 0;    // MemTotal
  std::uint64_t free = 0;     // MemFree
  std::uint64_t buffers = 0;  // Buffers
  std::uint64_t cached = 0;   // Cached + SReclaimable
  std::uint64_t used = 0;     // total - free - buffers - cached
  double used_percent = 0;    // used / total * 100
};

// Parses the text of meminfo. Lines are "Name: value" (one ":" exactly; other
// lines are skipped) with every " kB" removed from the value. The values of
// the fields used here and of the kernel's other well-known fields must be
// unsigned decimal numbers ("MemTotal: invalid number \"abc\""); unknown
// fields are ignored. The last line of a name counts. Fails when MemTotal is
// missing or 0, and when free, buffers and cached together exceed it, so
// used_percent is always within 0..100.
base::Result<MemoryStats> ParseMeminfo(std::string_view text);

// Reads and parses meminfo from the proc tree. Errors name the file:
// "open /proc/meminfo: no such file or directory",
// "/proc/meminfo: MemTotal is missing".
base::Result<MemoryStats> ReadMemory();

// ---------------------------------------------------------------------------
// File systems

struct DiskUsage {
  std::uint64_t used = 0;       // (blocks - free blocks) * block size, in bytes
  std::uint64_t available = 0;  // blocks available to unprivileged users * block size
  double used_percent = 0;      // used / (used + available) * 100; 0 when both are 0
};

// The usage from statfs figures. Blocks reserved for the privileged user
// count neither as used nor as available.
DiskUsage ComputeDiskUsage(std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail,
                           std::uint64_t bsize);

// The usage of the file system that holds path (taken as it is, not from the
// proc tree). The error is the system's reason alone, such as
// "no such file or directory"; a path with a NUL byte is "invalid argument".
base::Result<DiskUsage> ReadDiskUsage(const std::string& path);

// ---------------------------------------------------------------------------
// Network interfaces

struct InterfaceCounters {
  std::string name;
  std::uint64_t bytes_recv = 0;
  std::uint64_t bytes_sent = 0;

  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// Parses the text of net/dev: two header lines, then one line per interface,
// "name: counters". The name is the text before the last ":"; lines without
// one or with an empty name are skipped. Received and sent bytes, packets,
// errors, drops and fifo (counters 1 to 5 and 9 to 13) must be unsigned
// decimal numbers; the others are not read. Errors name the line:
// "line 3: eth0: 12 counters, want at least 13".
base::Result<std::vector<InterfaceCounters>> ParseNetDev(std::string_view text);

// Reads and parses net/dev from the proc tree; interfaces in the file's
// order. Errors name the file: "open /proc/net/dev: ...",
// "/proc/net/dev: line 3: ...".
base::Result<std::vector<InterfaceCounters>> ReadNetDev();

}  // namespace harrowlark::hostmetrics
