#include "records/record_identity.h"

#include <cstdint>

namespace {

// h * (2^88 + 0x13B) mod 2^128 on 64-bit halves, without a 128-bit type
// (the 32-bit Windows build has none).
void TimesPrime(uint64_t& hi, uint64_t& lo) {
  constexpr uint64_t k = 0x13B;
  const uint64_t p0 = (lo & 0xFFFFFFFFu) * k, p1 = (lo >> 32) * k;
  const uint64_t mid = (p0 >> 32) + (p1 & 0xFFFFFFFFu);
  const uint64_t carry = (p1 >> 32) + (mid >> 32);
  const uint64_t newLo = mid << 32 | (p0 & 0xFFFFFFFFu);
  hi = hi * k + carry + (lo << 24);
  lo = newLo;
}

}  // namespace

namespace {

std::string Fnv128(std::string_view prefix, std::string_view bytes) {
  uint64_t hi = 0x6C62272E07BB0142u, lo = 0x62B821756295C58Du;
  for (const char c : bytes) {
    lo ^= static_cast<unsigned char>(c);
    TimesPrime(hi, lo);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key(prefix);
  for (int i = 60; i >= 0; i -= 4) key += kHex[hi >> i & 0xF];
  for (int i = 60; i >= 0; i -= 4) key += kHex[lo >> i & 0xF];
  return key;
}

// Characters of UTF-8 text: bytes that do not continue a sequence.
size_t Characters(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string LineKey(std::string_view line) { return Fnv128("line:", line); }

std::string RecordKey(std::string_view line, const std::string& id) {
  if (id.empty()) return LineKey(line);
  // Ids that were always stored as they are keep their key: rows forwarded
  // before stay the same records.
  if (Characters(id) <= kKeyIdMax && StorableText(id) == id) return "id:" + id;
  return Fnv128("idh:", id);
}

std::string StorableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned char u) {
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char u = static_cast<unsigned char>(text[i]);
    if (u == 0) {
      escape(u);
      ++i;
      continue;
    }
    if (u < 0x80) {
      out += text[i++];
      continue;
    }
    // A whole, shortest, non-surrogate UTF-8 sequence stays; any other byte is escaped.
    const size_t n = u >= 0xC2 && u <= 0xDF ? 2 : u >= 0xE0 && u <= 0xEF ? 3 : u >= 0xF0 && u <= 0xF4 ? 4 : 0;
    bool whole = n != 0 && i + n <= text.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && n >= 3) {
      const unsigned char v = static_cast<unsigned char>(text[i + 1]);
      whole = !(u == 0xE0 && v < 0xA0) && !(u == 0xED && v >= 0xA0) && !(u == 0xF0 && v < 0x90) && !(u == 0xF4 && v >= 0x90);
    }
    if (!whole) {
      escape(u);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}
