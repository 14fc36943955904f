// Text from outside (USB strings, records, traces, file names) as a terminal
// or console may be given it: it must never drive the terminal (set its
// title, clear it, move the cursor, forge a line) nor flood it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Longer than any name a line needs whole; past it a name is cut.
constexpr size_t kShownTextMax = 200;
// The same for a whole message that may quote a name or a line read.
constexpr size_t kShownLineMax = 1000;

// `text` with every control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 written as \xNN (lowercase hex, one per byte), and
// cut to at most `maxChars` characters, the cut marked with "...". Printable
// ASCII and valid UTF-8 other than C1 pass as they are. The record and
// --json keep the exact value; this is only for showing it.
std::string ShownText(std::string_view text, size_t maxChars = kShownTextMax);

// The characters of `text` (valid UTF-8 sequences count one each, any other
// byte one): the columns ShownText's output takes on a terminal.
size_t ShownWidth(std::string_view text);
