/*
 * Turns points into self-contained byte strings for the log and back again. Encoder and Decoder
 * mirror each other field by field, and nothing in the bytes names a field, so the order of calls
 * in EncodeEntries and DecodeEntry is the format: a change to one needs the same change in the
 * other, and entries already on disk follow the old order. Each entry opens with its kind and held
 * time, which lets EntryHeldAt stop after nine bytes.
 */
#include "receiver/store/spool_entry.h"

#include <algorithm>
#include <bit>

namespace harrowlark::receiver {
namespace {

// The entries' encoding: a kind byte, the time it was held (8 bytes), then
// the kind's fields; integers little-endian, doubles as their bits, texts
// after a length byte (a node name is at most 255 bytes, a label's name 64
// and its value 128). An info point: node, the number of labels (a byte),
// each label's name and value, then ts.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void Byte(unsigned char b) { out_ += static_cast<char>(b); }
  void U64(std::uint64_t v) {
    // Lowest byte first, whatever the machine's own order: 0x0102 is written as 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void Text(std::string_view s) {
    // Longer text is cut to 255 bytes, so that the length byte always matches what follows it.
    Byte(static_cast<unsigned char>(std::min<std::size_t>(s.size(), 255)));
    out_.append(s.substr(0, 255));
  }

 private:
  std::string& out_;
};

// Reads from the front of a view it does not own. A failed Text may already have consumed its
// length byte, so callers stop at the first failure.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool Byte(unsigned char& b) {
    if (in_.empty()) return false;
    b = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    in_.remove_prefix(8);
    return true;
  }
  bool I64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!U64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool Text(std::string& s) {
    unsigned char n = 0;
    if (!Byte(n) || in_.size() < n) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

void EncodeEntries(const Points& points, std::int64_t held_at, std::vector<std::string>& out) {
  std::size_t n = 0;
  // Hands out the next string of out, cleared but with its capacity kept, and writes the common
  // header. The Encoder refers into out, which the next call may reallocate, so each one is
  // finished before another is asked for.
  const auto next = [&](SpoolEntry::Kind kind) -> Encoder {
    if (out.size() <= n) out.emplace_back();
    std::string& s = out[n++];
    s.clear();
    Encoder e(s);
    e.Byte(static_cast<unsigned char>(kind));
    e.I64(held_at);
    return e;
  };
  for (const payload::Record* r : points.records) {
    Encoder e = next(SpoolEntry::Kind::kRecord);
    e.Text(r->node);
    e.I64(r->ts);
    // One bit per optional field, percents first and then counters, in table order. Present fields
    // alone are written after it: 0b101 means the first and third values follow, 16 bytes in all.
    // The mask is stored in one byte, so the two tables together must not exceed eight fields, and
    // reordering them changes what stored entries mean.
    unsigned present = 0;
    int bit = 0;
    for (const auto& p : payload::kPercents)
      present |= unsigned{(*r.*p.in_record).has_value()} << bit++;
    for (const auto& c : payload::kCounters)
      present |= unsigned{(*r.*c.in_record).has_value()} << bit++;
    e.Byte(static_cast<unsigned char>(present));
    for (const auto& p : payload::kPercents) {
      if (const auto& v = *r.*p.in_record) e.U64(std::bit_cast<std::uint64_t>(*v));
    }
    for (const auto& c : payload::kCounters) {
      if (const auto& v = *r.*c.in_record) e.U64(*v);
    }
  }
  for (const ExpectedPoint& p : points.expected) {
    Encoder e = next(SpoolEntry::Kind::kExpected);
    e.Text(p.node);
    e.I64(p.ts);
  }
  for (const RefusedPoint& p : points.refused) {
    Encoder e = next(SpoolEntry::Kind::kRefused);
    e.Text(p.node);
    e.Text(p.reason);
    e.I64(p.ts);
  }
  for (const InfoPoint& p : points.info) {
    Encoder e = next(SpoolEntry::Kind::kInfo);
    e.Text(p.node);
    // The count is capped at the same 255 as the loop below, or the decoder would take ts for a
    // label.
    e.Byte(static_cast<unsigned char>(std::min<std::size_t>(p.labels.size(), 255)));
    for (std::size_t i = 0; i < p.labels.size() && i < 255; ++i) {
      e.Text(p.labels[i].name);
      e.Text(p.labels[i].value);
    }
    e.I64(p.ts);
  }
  // Drops strings left from a larger earlier call: five strings reused for three points end as
  // three.
  out.resize(n);
}

std::optional<SpoolEntry> DecodeEntry(std::string_view bytes) {
  Decoder d(bytes);
  SpoolEntry entry;
  unsigned char kind = 0;
  if (!d.Byte(kind) || !d.I64(entry.held_at)) return std::nullopt;
  // Any byte may be cast, as the enum's underlying type is fixed. One that matches no case leaves
  // ok false and the entry is refused.
  entry.kind = static_cast<SpoolEntry::Kind>(kind);
  bool ok = false;
  switch (entry.kind) {
    case SpoolEntry::Kind::kRecord: {
      payload::Record& r = entry.record;
      unsigned char present = 0;
      ok = d.Text(r.node) && d.I64(r.ts) && d.Byte(present);
      int bit = 0;
      for (const auto& p : payload::kPercents) {
        std::uint64_t v = 0;
        if (ok && (present >> bit++ & 1)) {
          ok = d.U64(v);
          r.*p.in_record = std::bit_cast<double>(v);
        }
      }
      for (const auto& c : payload::kCounters) {
        std::uint64_t v = 0;
        if (ok && (present >> bit++ & 1)) {
          ok = d.U64(v);
          r.*c.in_record = v;
        }
      }
      // By now bit equals the number of known fields, so a mask with a higher bit set is refused,
      // not read as if the extra field were absent.
      ok = ok && present >> bit == 0;
      break;
    }
    case SpoolEntry::Kind::kExpected:
      ok = d.Text(entry.expected.node) && d.I64(entry.expected.ts);
      break;
    case SpoolEntry::Kind::kRefused:
      ok = d.Text(entry.refused.node) && d.Text(entry.refused.reason) && d.I64(entry.refused.ts);
      break;
    case SpoolEntry::Kind::kInfo: {
      unsigned char n = 0;
      ok = d.Text(entry.info.node) && d.Byte(n);
      // The count comes from one byte, so damaged input can ask for at most 255 labels.
      entry.info.labels.resize(ok ? n : 0);
      for (Label& l : entry.info.labels) ok = ok && d.Text(l.name) && d.Text(l.value);
      ok = ok && d.I64(entry.info.ts);
      break;
    }
  }
  // Leftover bytes fail too: an entry must be used up exactly.
  if (!ok || !d.done()) return std::nullopt;
  return entry;
}

// Checks neither the kind nor the fields, so it can give a time for an entry DecodeEntry refuses.
std::optional<std::int64_t> EntryHeldAt(std::string_view bytes) {
  Decoder d(bytes);
  unsigned char kind = 0;
  std::int64_t held_at = 0;
  if (!d.Byte(kind) || !d.I64(held_at)) return std::nullopt;
  return held_at;
}

}  // namespace harrowlark::receiver
