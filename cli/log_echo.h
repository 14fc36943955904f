// The status log on a terminal. The logic asks for a repaint after every
// change of its ten lines; comparing the lines (and the append slot) before
// and after tells which change it was, and each change becomes text on
// standard output: appended lines as lines, the live line (the progress
// "Programming, please wait ( NN%)", the reconnect spinner) redrawn in place
// with a bar on a terminal, printed as plain lines otherwise.
#pragma once
#include <string>
#include <vector>

#include "status/status_log.h"

struct LogSnapshot {
  std::string lines[kStatusLines];
  int lineIndex = 0;
  bool full = false;
};

struct LogChange {
  enum Kind { kNone, kAppend, kReplace, kClear } kind = kNone;
  std::string text;  // the appended line or the new live line
};

// The log as it is now. Call from the thread that writes it (the front end
// runs the logic on its only thread).
LogSnapshot TakeLogSnapshot();

// The one change that turned `before` into `after`. kNone when nothing
// differs (a repaint with nothing new, or a live line rewritten with the same
// text).
LogChange DiffStatusLog(const LogSnapshot& before, const LogSnapshot& after);

constexpr int kBarWidth = 30;

struct EchoState {
  bool terminal = false;    // redraw the live line in place (else plain lines)
  size_t liveDrawn = 0;     // terminal: characters of the live line now on screen, 0 none
  std::string plainStem;    // plain: the live line last printed, without its "(...)" tail
  int plainDecile = -1;     // plain: the last printed percentage / 10
  // The adapter wait clears the log and writes the same lines every five
  // seconds; a cycle that repeats the previous one line for line, where
  // neither showed a live line, is not printed again.
  std::vector<std::string> previousCycle, thisCycle;
  bool previousHadLive = true, thisHadLive = false;
  bool diverged = true;
};

// The text to write for `change`; updates `state`.
std::string RenderChange(EchoState& state, const LogChange& change);

// Ends a live line drawn in place ("\n"), so that what follows starts on a
// line of its own. Empty when none is drawn.
std::string EndLiveLine(EchoState& state);

// A live line's percentage: 0..100 when the text ends in "(NNN%)" (spaces
// allowed before the digits), with `stem` the text before " (". -1 otherwise.
int LivePercent(const std::string& text, std::string* stem);
