/*
 * Checks the path from the status log to the command-line echo: two snapshots are compared to name
 * the change between them, and a change is rendered as terminal or plain text. The diff tests
 * drive the shared log itself, so they clear it first. The rendering tests need no log; they feed
 * hand-built changes through one EchoState per case and compare the joined output with the
 * expected text. LivePercent is tested apart, on the texts that do and do not end in a percentage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status_log.h"
#include "cli/log_echo.h"
#include "host/host_services.h"

namespace {

// The real status log, driven without a window (no repaint requests): after
// each change the diff must name exactly that change, whether the log is
// filling, full and scrolling, or cleared.
TEST(LogDiff, NamesEveryKindOfChange) {
  mainWindow = nullptr;
  ClearStatusLog();
  struct Step {
    LogChange::Kind kind;
    std::string text;
  };
  std::vector<Step> steps = {{LogChange::kAppend, "USB adapter o.k."},
                             {LogChange::kAppend, "Device searching..."},
                             {LogChange::kReplace, "Reconnect device please. (-)"},
                             {LogChange::kReplace, "Reconnect device please. (\\)"},
                             {LogChange::kAppend, "Device detected."},
                             {LogChange::kAppend, ""},  // an empty line is a line
                             {LogChange::kAppend, ""}};
  for (int i = 0; i < 6; ++i) steps.push_back({LogChange::kAppend, "line " + std::to_string(i)});  // fills: 10
  steps.push_back({LogChange::kReplace, "Programming, please wait (  0%)"});  // full: overwrites slot 9
  steps.push_back({LogChange::kReplace, "Programming, please wait (  1%)"});
  steps.push_back({LogChange::kAppend, "after"});  // scrolls
  // The last line reads the same before and after this step, so a diff that looked only at the
  // last text would report no change.
  steps.push_back({LogChange::kAppend, "after"});  // scrolls with the same text
  steps.push_back({LogChange::kClear, ""});
  steps.push_back({LogChange::kAppend, "USB adapter o.k."});

  LogSnapshot before = TakeLogSnapshot();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == LogChange::kAppend) AppendStatusLine(s.text.c_str());
    if (s.kind == LogChange::kReplace) ReplaceStatusLine(s.text.c_str());
    if (s.kind == LogChange::kClear) ClearStatusLog();
    const LogSnapshot after = TakeLogSnapshot();
    const LogChange change = DiffStatusLog(before, after);
    EXPECT_EQ(change.kind, s.kind) << "step " << i << " \"" << s.text << "\"";
    EXPECT_EQ(change.text, s.text) << "step " << i;
    // Moves the baseline on, so that each diff spans exactly one step; against the first snapshot
    // several changes would pile up.
    before = after;
  }
}

TEST(LogDiff, NothingNewIsNone) {
  mainWindow = nullptr;
  ClearStatusLog();
  AppendStatusLine("a");
  ReplaceStatusLine("live");
  const LogSnapshot s = TakeLogSnapshot();
  // Writing the live line again with its own text leaves the log as it was, so no kReplace may be
  // reported. The same goes below for clearing a log that is already empty.
  ReplaceStatusLine("live");
  EXPECT_EQ(DiffStatusLog(s, TakeLogSnapshot()).kind, LogChange::kNone);
  ClearStatusLog();
  const LogSnapshot empty = TakeLogSnapshot();
  ClearStatusLog();
  EXPECT_EQ(DiffStatusLog(empty, TakeLogSnapshot()).kind, LogChange::kNone);
}

TEST(LivePercent, ReadsTheTail) {
  const struct {
    const char* text;
    int percent;
    const char* stem;
  } cases[] = {{"Programming, please wait (  0%)", 0, "Programming, please wait"},
               {"Programming, please wait ( 42%)", 42, "Programming, please wait"},
               {"Programming, please wait (100%)", 100, "Programming, please wait"},
               {"Reconnect device please. (/)", -1, ""},
               {"(7%)", 7, ""},
               {"odd (101%)", -1, ""},
               {"odd (1000%)", -1, ""},
               {"odd ( %)", -1, ""},
               {"odd (4 2%)", -1, ""},
               {"no tail", -1, ""}};
  for (const auto& c : cases) {
    // The marker value shows that an accepted text really sets the stem, even to an empty one as
    // for "(7%)". For refused texts only the -1 is checked, not what the stem holds.
    std::string stem = "unset";
    EXPECT_EQ(LivePercent(c.text, &stem), c.percent) << c.text;
    if (c.percent >= 0) {
      EXPECT_EQ(stem, c.stem) << c.text;
    }
  }
}

LogChange A(const char* t) { return {LogChange::kAppend, t}; }
LogChange R(const char* t) { return {LogChange::kReplace, t}; }
LogChange C() { return {LogChange::kClear, ""}; }

std::string Progress(int p) {
  char text[64];
  // Pads the number to three places, so 0, 42 and 100 give texts of equal length.
  std::snprintf(text, sizeof text, "Programming, please wait (%3d%%)", p);
  return text;
}

struct RenderCase {
  const char* name;
  bool terminal;
  std::vector<LogChange> changes;
  std::string expected;
};

// The expected terminal form of a progress line. The filled part is the percentage of 30 cells,
// rounded down: 50 gives 15, and 3 gives 0.9 and so an empty bar. filled must not exceed
// kBarWidth, or the count of dots turns negative and the string constructor throws.
std::string Bar(int filled, const char* percent) {
  return "Programming, please wait [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
         percent;
}

std::vector<RenderCase> RenderCases() {
  std::vector<LogChange> fullRun = {A("Device detected."), A("")};
  for (int p = 0; p <= 100; ++p) fullRun.push_back(R(Progress(p).c_str()));
  fullRun.push_back(A("TQ410_EN 0A21 0235 013F 0012 0345"));

  std::string plainRun = "Device detected.\n\n";
  // Of the 101 progress changes in fullRun, plain output keeps only 0, 10 and so on up to 100,
  // which is 11 lines.
  for (int p = 0; p <= 100; p += 10) plainRun += Progress(p) + "\n";
  plainRun += "TQ410_EN 0A21 0235 013F 0012 0345\n";

  // On a terminal a live line is redrawn after a carriage return, and a shorter text is padded to
  // cover the old one: 28 characters replaced by the 5 of "short" need 23 blanks. Plain output
  // cannot redraw, so a spinner without a percentage prints once. After a clear, plain lines that
  // repeat the previous cycle are held back until one differs: in a, b, clear, a, c, b the second
  // a is dropped, while c and the b after it print.
  return {
      {"plain_lines", false, {A("USB adapter o.k."), A("Device searching...")},
       "USB adapter o.k.\nDevice searching...\n"},
      {"terminal_lines", true, {A("USB adapter o.k."), A("")}, "USB adapter o.k.\n\n"},
      {"terminal_bar_in_place", true,
       {A("x"), R(Progress(0).c_str()), R(Progress(50).c_str()), R(Progress(100).c_str()), A("y")},
       "x\n\r" + Bar(0, "  0%") + "\r" + Bar(15, " 50%") + "\r" + Bar(30, "100%") + "\ny\n"},
      {"plain_progress_every_ten", false, fullRun, plainRun},
      {"terminal_spinner_in_place_shorter_text_blanked", true,
       {R("Reconnect device please. (/)"), R("Reconnect device please. (-)"), R("short"), A("Device detected.")},
       "\rReconnect device please. (/)\rReconnect device please. (-)\rshort" + std::string(23, ' ') +
           "\nDevice detected.\n"},
      {"plain_spinner_once", false,
       {R("Reconnect device please. (/)"), R("Reconnect device please. (-)"), R("Reconnect device please. (\\)"),
        A("Device detected.")},
       "Reconnect device please. (/)\nDevice detected.\n"},
      {"carriage_returns_dropped", false, {A("\r\n FT_SetLatencyTimer Failed")}, " FT_SetLatencyTimer Failed\n"},
      {"clear_ends_live_line", true, {R(Progress(3).c_str()), C(), A("USB adapter o.k.")},
       "\r" + Bar(0, "  3%") + "\nUSB adapter o.k.\n"},
      // The adapter wait writes the same two lines every five seconds.
      {"repeated_adapter_wait_printed_once", false,
       {C(), A("USB adapter connection - Failed"), A("Insert USB adapter please."), C(),
        A("USB adapter connection - Failed"), A("Insert USB adapter please."), C(), A("USB adapter o.k.")},
       "USB adapter connection - Failed\nInsert USB adapter please.\nUSB adapter o.k.\n"},
      // A cycle with a live line is not a repeat: the next one prints whole.
      {"cycle_after_live_line_printed_again", false,
       {A("USB adapter o.k."), R("Reconnect device please. (/)"), C(), A("USB adapter o.k.")},
       "USB adapter o.k.\nReconnect device please. (/)\nUSB adapter o.k.\n"},
      {"repeat_that_diverges_prints_from_there", false,
       {C(), A("a"), A("b"), C(), A("a"), A("c"), A("b")}, "a\nb\nc\nb\n"},
  };
}

TEST(RenderChange, Cases) {
  for (const RenderCase& c : RenderCases()) {
    // A fresh state for each case, because it carries the live line and the earlier cycle from one
    // change to the next.
    EchoState state;
    state.terminal = c.terminal;
    std::string out;
    for (const LogChange& change : c.changes) out += RenderChange(state, change);
    // Each case ends in an append, so no live line is open here and this must not add a second
    // newline.
    out += EndLiveLine(state);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
