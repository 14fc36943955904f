/*
 * Turns each byte from 0x80 up into two UTF-8 bytes, E9 into C3 A9, and copies ASCII unchanged.
 */
#include "records/record_text.h"

std::string RecordTextUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}
