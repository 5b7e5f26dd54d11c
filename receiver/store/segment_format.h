// The on-disk format of the spool's segment log, shared by its writer and
// its reader so that the two cannot drift.
//
// A segment file is a sequence of 32 KiB blocks. Each entry is stored as one
// or more records, none crossing a block end:
//
//   masked crc32c (4, little-endian) | length (2, little-endian) | type (1) | payload
//
// The checksum covers the type byte and the payload. An entry that fits in
// what is left of its block is one FULL record; a longer one is split into
// FIRST, MIDDLE..., LAST. When fewer than 7 bytes are left in a block (no
// room for a header) they are zeros and the next record starts the next
// block, so a reader that loses its place finds it again at a block start.
// An entry never spans two segment files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlark::receiver::segment_format {

inline constexpr std::size_t kBlockSize = 32768;
inline constexpr std::size_t kHeaderSize = 7;

enum RecordType : std::uint8_t {
  // Never written: a header of zeros is unwritten or zeroed space.
  kZeroType = 0,
  kFullType = 1,
  kFirstType = 2,
  kMiddleType = 3,
  kLastType = 4,
};
inline constexpr std::uint8_t kMaxRecordType = kLastType;

// CRC-32C (Castagnoli) of data, continuing crc (0 to start).
std::uint32_t Crc32c(std::string_view data, std::uint32_t crc = 0);

// Stored checksums are masked: the checksum of a string that itself holds a
// checksum is otherwise prone to come out degenerate.
inline std::uint32_t MaskCrc(std::uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}
inline std::uint32_t UnmaskCrc(std::uint32_t masked) {
  const std::uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

// The masked checksum stored in the header of a record of this type.
std::uint32_t RecordCrc(std::uint8_t type, std::string_view payload);

struct RecordHeader {
  std::uint32_t masked_crc = 0;
  std::uint16_t length = 0;
  std::uint8_t type = 0;
};

// Appends the header and payload of one record to out.
// REQUIRES: payload.size() <= kBlockSize - kHeaderSize.
void AppendRecord(std::string& out, std::uint8_t type, std::string_view payload);
// REQUIRES: p points at kHeaderSize readable bytes.
RecordHeader ParseHeader(const char* p);

// "00000000000000000001.seg": 20 digits, so names sort as numbers do.
std::string SegmentName(std::uint64_t number);
// The number a segment file name stands for, or nothing for any other name.
std::optional<std::uint64_t> ParseSegmentName(std::string_view name);
// Appended to a segment's name when it is kept, not removed, because the
// disk could not read it: "00000000000000000001.seg.unreadable".
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

}  // namespace harrowlark::receiver::segment_format
