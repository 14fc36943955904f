// "Update another device? [y/N]" on the terminal.
#pragma once
#include <cstdio>
#include <string>

// An answer line: true for y or yes in any case, with blanks around it
// allowed; anything else (an empty line included) is No, the default.
bool AnswerIsYes(const std::string& line);

enum class Answer { kYes, kNo, kInterrupted };

// Writes `question` and " [y/N] " to `out` and reads one line from `in`.
// Returns kYes or kNo; kNo also at end of input (a script without --yes),
// unless a last line without newline says yes;
// kInterrupted when the read was cut short by a signal while
// `interrupted()` reports a stop request.
// With `echo` (the input is not a terminal, so nothing showed what was typed)
// the line read is written after the question.
// `awaitStop` (may be null) runs at end of input before it counts as No: the
// Windows console ends the read on Ctrl+C before its control handler, on a
// thread of its own, has made the stop request; it waits a moment for that.
Answer AskYesNo(const char* question, std::FILE* in, std::FILE* out, bool (*interrupted)(), bool echo,
                void (*awaitStop)() = nullptr);
