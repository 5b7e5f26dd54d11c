/*
 * Frames payloads as records that carry a checksum, and turns segment numbers into file names and
 * back. AppendRecord writes a header of masked checksum, length and type, the numbers
 * little-endian, and then the payload. ParseHeader takes those fields apart but checks nothing:
 * comparing masked_crc with RecordCrc over the type and payload is left to its caller. The length
 * is outside the checksum.
 */
#include "receiver/store/segment_format.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace harrowlark::receiver::segment_format {

namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t kPoly = 0x82f63b78u;

// Eight tables, for eight bytes a step ("slicing by 8"): table k maps a
// byte to its checksum followed by k zero bytes. A byte a step costs about
// four times as much, and every spooled byte is summed once when written
// and once each time it is read.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    // Pushes the previous table's entry through one more zero byte, so table k - 1 must be
    // complete first.
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xffu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Enough for the largest 64-bit number, 18446744073709551615; padding to it makes names sort as
// their numbers do.
constexpr std::size_t kNameDigits = 20;
constexpr std::string_view kNameSuffix = ".seg";

}  // namespace

// crc is the checksum of the bytes before data, so a sum can be taken in parts: the inversion on
// entry undoes the one that ended the call before.
std::uint32_t Crc32c(std::string_view data, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  crc = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    // The first of the eight bytes has seven after it, hence table 7; the last has none, hence
    // table 0.
    crc = kTables[7][lo & 0xffu] ^ kTables[6][(lo >> 8) & 0xffu] ^ kTables[5][(lo >> 16) & 0xffu] ^
          kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = kTables[0][(crc ^ *p) & 0xffu] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t RecordCrc(std::uint8_t type, std::string_view payload) {
  const char t = static_cast<char>(type);
  return MaskCrc(Crc32c(payload, Crc32c(std::string_view(&t, 1))));
}

void AppendRecord(std::string& out, std::uint8_t type, std::string_view payload) {
  const std::uint32_t crc = RecordCrc(type, payload);
  // The length field has 16 bits, so a payload may have at most 65535 bytes.
  const auto len = static_cast<std::uint16_t>(payload.size());
  const char header[kHeaderSize] = {
      static_cast<char>(crc & 0xffu),
      static_cast<char>((crc >> 8) & 0xffu),
      static_cast<char>((crc >> 16) & 0xffu),
      static_cast<char>(crc >> 24),
      static_cast<char>(len & 0xffu),
      static_cast<char>(len >> 8),
      static_cast<char>(type),
  };
  out.append(header, kHeaderSize);
  out.append(payload);
}

RecordHeader ParseHeader(const char* p) {
  // By way of uint8_t, as a plain char may be signed and 0xff would widen to 0xffffffff.
  const auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])); };
  return {
      .masked_crc = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24),
      .length = static_cast<std::uint16_t>(b(4) | (b(5) << 8)),
      .type = static_cast<std::uint8_t>(b(6)),
  };
}

std::string SegmentName(std::uint64_t number) {
  char buf[kNameDigits + 1];
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(number));
  return std::string(buf) + std::string(kNameSuffix);
}

std::optional<std::uint64_t> ParseSegmentName(std::string_view name) {
  if (name.size() != kNameDigits + kNameSuffix.size() || !name.ends_with(kNameSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(0, kNameDigits);
  // from_chars stops at a non-digit and still succeeds, so digits followed by a letter would pass
  // without this.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Twenty digits can exceed 64 bits, which from_chars reports as an error; 0 is refused too,
  // though SegmentName would print it.
  if (r.ec != std::errc() || n == 0) return std::nullopt;
  return n;
}

}  // namespace harrowlark::receiver::segment_format
