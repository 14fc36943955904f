#include "cli/log_echo.h"

#include <cstdio>

LogSnapshot TakeLogSnapshot() {
  char lines[kStatusLines][kStatusSlotSize];
  CopyStatusLines(lines);
  LogSnapshot s;
  for (int k = 0; k < kStatusLines; ++k) s.lines[k] = lines[k];
  s.lineIndex = statusLog.lineIndex;
  s.full = statusLog.full != 0;
  return s;
}

LogChange DiffStatusLog(const LogSnapshot& before, const LogSnapshot& after) {
  bool empty = after.lineIndex == 0 && !after.full;
  for (const std::string& line : after.lines) empty = empty && line.empty();
  if (empty) {
    bool wasEmpty = before.lineIndex == 0 && !before.full;
    for (const std::string& line : before.lines) wasEmpty = wasEmpty && line.empty();
    return wasEmpty ? LogChange{} : LogChange{LogChange::kClear, ""};
  }
  if (after.lineIndex != before.lineIndex || after.full != before.full) {
    const int slot = after.full && !before.full ? kStatusLines - 1 : after.lineIndex - 1;
    return {LogChange::kAppend, after.lines[slot]};
  }
  if (after.full) {
    // A full log scrolls on append: slots 0..8 take what 1..9 held. A replace
    // leaves them as they were.
    bool shifted = true, same = true;
    for (int k = 0; k + 1 < kStatusLines; ++k) {
      shifted = shifted && after.lines[k] == before.lines[k + 1];
      same = same && after.lines[k] == before.lines[k];
    }
    if (shifted && !same) return {LogChange::kAppend, after.lines[kStatusLines - 1]};
  }
  const std::string& live = after.lines[after.lineIndex];
  if (live == before.lines[after.lineIndex]) return {};
  return {LogChange::kReplace, live};
}

int LivePercent(const std::string& text, std::string* stem) {
  const size_t open = text.rfind('(');
  if (open == std::string::npos || text.size() < open + 3 || text.compare(text.size() - 2, 2, "%)") != 0)
    return -1;
  int percent = 0, digits = 0;
  for (size_t i = open + 1; i + 2 < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' && digits == 0) continue;
    if (c < '0' || c > '9' || digits == 3) return -1;
    percent = percent * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0 || percent > 100) return -1;
  if (stem != nullptr) {
    size_t end = open;
    while (end > 0 && text[end - 1] == ' ') --end;
    *stem = text.substr(0, end);
  }
  return percent;
}

namespace {

// The logic's lines may carry "\r\n" (the adapter's setting errors); a
// terminal line must not.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string Stem(const std::string& text) {
  const size_t open = text.rfind(" (");
  return open == std::string::npos ? text : text.substr(0, open);
}

std::string Bar(const std::string& stem, int percent) {
  const int filled = percent * kBarWidth / 100;
  char tail[16];
  std::snprintf(tail, sizeof tail, "] %3d%%", percent);
  return stem + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + tail;
}

std::string DrawLive(EchoState& state, const std::string& text) {
  std::string stem;
  const int percent = LivePercent(text, &stem);
  if (state.terminal) {
    const std::string shown = percent >= 0 ? Bar(stem, percent) : text;
    std::string out = "\r" + shown;
    if (shown.size() < state.liveDrawn) out += std::string(state.liveDrawn - shown.size(), ' ');
    state.liveDrawn = shown.size() > 0 ? shown.size() : 1;
    return out;
  }
  // Plain: a percentage every ten (and 100), any other live line once per stem.
  if (percent >= 0) {
    const int decile = percent / 10;
    if (stem == state.plainStem && decile == state.plainDecile) return "";
    state.plainStem = stem;
    state.plainDecile = decile;
    return text + "\n";
  }
  const std::string s = Stem(text);
  if (s == state.plainStem && state.plainDecile < 0) return "";
  state.plainStem = s;
  state.plainDecile = -1;
  return text + "\n";
}

}  // namespace

std::string EndLiveLine(EchoState& state) {
  if (state.liveDrawn == 0) return "";
  state.liveDrawn = 0;
  return "\n";
}

std::string RenderChange(EchoState& state, const LogChange& change) {
  switch (change.kind) {
    case LogChange::kNone:
      return "";
    case LogChange::kClear: {
      state.previousCycle = std::move(state.thisCycle);
      state.thisCycle.clear();
      state.previousHadLive = state.thisHadLive;
      state.thisHadLive = false;
      state.diverged = state.previousHadLive;
      state.plainStem.clear();
      state.plainDecile = -1;
      return EndLiveLine(state);
    }
    case LogChange::kAppend: {
      const std::string text = Printable(change.text);
      const size_t at = state.thisCycle.size();
      state.thisCycle.push_back(text);
      if (!state.diverged && at < state.previousCycle.size() && state.previousCycle[at] == text) return "";
      state.diverged = true;
      state.plainStem.clear();
      state.plainDecile = -1;
      return EndLiveLine(state) + text + "\n";
    }
    case LogChange::kReplace: {
      state.thisHadLive = true;
      state.diverged = true;
      return DrawLive(state, Printable(change.text));
    }
  }
  return "";
}
