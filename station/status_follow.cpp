#include "station/status_follow.h"

#include <cstring>

#include "status/status_log.h"

namespace {

struct View {
  char lines[kStatusLines][kStatusSlotSize];
  int index;
  int full;
};

View last{};

void Snapshot(View* view) {
  CopyStatusLines(view->lines);
  view->index = statusLog.lineIndex;
  view->full = statusLog.full;
}

// A full log scrolled by one: slots 0..8 now hold what 1..9 held, and did not
// already hold it (a rewrite of the live line leaves them as they were).
bool Scrolled(const View& now) {
  bool shifted = true, same = true;
  for (int k = 0; k < kStatusLines - 1; ++k) {
    shifted = shifted && std::strcmp(now.lines[k], last.lines[k + 1]) == 0;
    same = same && std::strcmp(now.lines[k], last.lines[k]) == 0;
  }
  return shifted && !same;
}

}  // namespace

void StatusFollowReset() { last = View{}; }

void StatusFollow(void (*report)(StatusChange change, const char* text)) {
  View now;
  Snapshot(&now);
  bool empty = now.index == 0 && !now.full;
  for (auto& line : now.lines) empty = empty && line[0] == '\0';
  bool lastEmpty = last.index == 0 && !last.full;
  for (auto& line : last.lines) lastEmpty = lastEmpty && line[0] == '\0';

  if (empty) {
    if (!lastEmpty) report(StatusChange::kClear, "");
  } else if (now.index != last.index || now.full != last.full) {
    const int slot = now.full && !last.full ? kStatusLines - 1 : now.index - 1;
    report(StatusChange::kAppend, now.lines[slot]);
  } else if (now.full && Scrolled(now)) {
    report(StatusChange::kAppend, now.lines[kStatusLines - 1]);
  } else if (std::strcmp(now.lines[now.index], last.lines[now.index]) != 0) {
    report(StatusChange::kReplace, now.lines[now.index]);
  }
  last = now;
}
