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

std::string LineKey(std::string_view line) {
  uint64_t hi = 0x6C62272E07BB0142u, lo = 0x62B821756295C58Du;
  for (const char c : line) {
    lo ^= static_cast<unsigned char>(c);
    TimesPrime(hi, lo);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key = "line:";
  for (int i = 60; i >= 0; i -= 4) key += kHex[hi >> i & 0xF];
  for (int i = 60; i >= 0; i -= 4) key += kHex[lo >> i & 0xF];
  return key;
}

std::string RecordKey(std::string_view line, const std::string& id) {
  return id.empty() ? LineKey(line) : "id:" + id;
}
