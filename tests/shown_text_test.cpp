// Outside text shown on a terminal: nothing in it may drive the terminal,
// and a long one is cut with a mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/shown_text.h"

namespace {

TEST(ShownText, ControlsAndInvalidUtf8AreEscapedTheRestPasses) {
  struct Case {
    const char* what;
    std::string text, shown;
  };
  // A hex escape in a literal takes in every hex digit after it, so "\x9B" and "2J" are separate
  // pieces; joined, the 2 would become part of the escape. The NUL case gives its length of 4
  // because a plain C string would end at the NUL. U+009B is well-formed UTF-8 (C2 9B) yet still
  // escaped, byte by byte, as a control.
  const std::vector<Case> cases = {
      {"plain", "LMX00001", "LMX00001"},
      {"quotes and backslash", "a\"b'c\\d", "a\"b'c\\d"},
      {"a title set and the screen cleared", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"newline and carriage return", "A1\nB2\r", "A1\\x0aB2\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"UTF-8 passes", "b\xC3\xA4nk \xE2\x82\xAC \xF0\x9F\x94\x8C", "b\xC3\xA4nk \xE2\x82\xAC \xF0\x9F\x94\x8C"},
      {"C1 CSI as UTF-8", "x\xC2\x9B" "2J", "x\\xc2\\x9b2J"},
      {"C1 CSI as a lone byte", "x\x9B" "2J", "x\\x9b2J"},
      {"a cut sequence", "ab\xE2\x82", "ab\\xe2\\x82"},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShownText(c.text), c.shown);
  }
}

TEST(ShownText, ALongTextIsCutWithAMarkNeverInsideAnEscapeOrCharacter) {
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string shown;
  };
  // The mark counts towards max: at 8, five columns are left for text. An escape takes four
  // columns and goes in whole or not at all, so after "abcd" it would reach 8 and is dropped,
  // leaving 7.
  const std::vector<Case> cases = {
      {"fits exactly", "abcdefgh", 8, "abcdefgh"},
      {"one too many", "abcdefghi", 8, "abcde..."},
      {"an escape at the cut", "abcd\x1b" "fghij", 8, "abcd..."},
      {"escapes before the cut", "\x1b\x1b\x1b", 10, "\\x1b..."},
      {"UTF-8 at the cut", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", 4, "\xC3\xA4..."},
      {"200 characters", std::string(200, 'S'), 20, std::string(17, 'S') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = ShownText(c.text, c.max);
    EXPECT_EQ(shown, c.shown);
    // Width counts characters, not bytes: "ä..." is 5 bytes but fits a max of 4.
    EXPECT_LE(ShownWidth(shown), c.max);
  }
}

}  // namespace
