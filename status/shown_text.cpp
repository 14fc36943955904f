#include "status/shown_text.h"

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when none starts there
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
size_t Utf8Length(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, low = 0xA0;
  else if (b == 0xED) n = 3, high = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, low = 0x90;
  else if (b == 0xF4) n = 4, high = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else return 0;
  if (at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

void Escape(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string ShownText(std::string_view text, size_t maxChars) {
  constexpr std::string_view kCut = "...";
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : Utf8Length(text, i);
    const bool control = b < 0x20 || b == 0x7F || (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    // An escape is shown whole or not at all: it counts as its four characters.
    const size_t width = n == 0 ? 4 : control ? 4 * n : 1;
    if (chars + width > maxChars) {
      // Cut so that the mark fits too.
      while (!out.empty() && chars + kCut.size() > maxChars) {
        const size_t last = out.size() >= 4 && out.compare(out.size() - 4, 2, "\\x") == 0 ? 4 : 1;
        size_t back = last;
        if (last == 1)
          while (back < out.size() && (static_cast<unsigned char>(out[out.size() - back]) & 0xC0) == 0x80) ++back;
        out.erase(out.size() - back);
        chars -= last == 4 ? 4 : 1;
      }
      return out + std::string(kCut);
    }
    if (n == 0 || control) {
      for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) Escape(out, static_cast<unsigned char>(text[i + k]));
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
    chars += width;
  }
  return out;
}

size_t ShownWidth(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    const size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8Length(text, i);
    i += n == 0 ? 1 : n;
  }
  return chars;
}
