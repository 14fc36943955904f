/*
 * Drives a status log of fixed size through append, replace and clear, then compares its slots,
 * write index, full flag and repaint count with the expected state. The log and the window handle
 * are globals shared with the code under test, and the tests count on starting with an empty log
 * and no window. The last test runs a writer thread against a reader to check that copied lines
 * stay whole.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/host_services.h"
#include "tests/fixture.h"

namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

class StatusLogTest : public SimTest {
 protected:
  void Append(const std::string& s) { AppendStatusLine(s.c_str()); }
  void AppendNumbered(int from, int to) {
    for (int i = from; i <= to; ++i) Append("A" + std::to_string(i));
  }
  // Pads with empty strings to the log's size, so a comparison also proves that the slots after
  // the listed ones are empty.
  std::vector<std::string> Expect(std::initializer_list<const char*> head) {
    std::vector<std::string> out(head.begin(), head.end());
    out.resize(kStatusLines);
    return out;
  }
};

TEST_F(StatusLogTest, ReplaceAfterClearIsOverwrittenByNextAppend) {
  // Replace writes at the current index without advancing it, so the next append lands on the same
  // slot.
  ReplaceStatusLine("X");
  EXPECT_EQ(StatusLines(), Expect({"X"}));
  EXPECT_EQ(statusLog.lineIndex, 0);
  Append("Y");
  EXPECT_EQ(StatusLines(), Expect({"Y"}));
  EXPECT_EQ(statusLog.lineIndex, 1);
}

TEST_F(StatusLogTest, NineAppendsFillEightSlotsThenTenthSetsFull) {
  AppendNumbered(1, 9);
  EXPECT_EQ(StatusLines(), Expect({"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"}));
  EXPECT_EQ(statusLog.lineIndex, 9);
  EXPECT_EQ(statusLog.full, 0);
  // Nine lines leave the index at 9, so P goes into the still free last slot and A10 overwrites
  // it. The index then stays at 9 and only the flag marks the log as full.
  ReplaceStatusLine("P");
  EXPECT_EQ(StatusLines()[9], "P");
  Append("A10");
  EXPECT_EQ(StatusLines()[9], "A10");
  EXPECT_EQ(statusLog.lineIndex, 9);
  EXPECT_EQ(statusLog.full, 1);
}

TEST_F(StatusLogTest, ElevenAppendsKeepTheTenNewest) {
  AppendNumbered(1, 11);
  EXPECT_EQ(StatusLines(), Expect({"A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11"}));
}

TEST_F(StatusLogTest, ReplaceOnFullLogScrollsUpWithNextAppend) {
  AppendNumbered(1, 10);
  // On a full log replace overwrites the newest line, here A10, and the next append scrolls P up
  // to slot 8 instead of overwriting it.
  ReplaceStatusLine("P");
  EXPECT_EQ(StatusLines()[9], "P");
  Append("A11");
  EXPECT_EQ(StatusLines(), Expect({"A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "P", "A11"}));
}

TEST_F(StatusLogTest, LengthLimitDropsWholeTextWithoutRepaint) {
  // Repaints are requested only while a window is set; without this the count after the longest
  // text would not rise.
  mainWindow = reinterpret_cast<void*>(0x1);
  struct Case {
    bool full;
    bool replace;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    ClearStatusLog();
    if (c.full) AppendNumbered(1, 10);
    const auto before = StatusLines();
    const int indexBefore = statusLog.lineIndex;
    // Taken after the clear and the filling appends, which request repaints of their own.
    const uint64_t repaints = sim::TheHost().repaintRequests;
    const std::string tooLong = Repeat('x', 260);
    if (c.replace)
      ReplaceStatusLine(tooLong.c_str());
    else
      AppendStatusLine(tooLong.c_str());
    EXPECT_EQ(StatusLines(), before) << "full=" << c.full << " replace=" << c.replace;
    EXPECT_EQ(statusLog.lineIndex, indexBefore);
    EXPECT_EQ(sim::TheHost().repaintRequests, repaints);

    // With its terminator this takes 260 bytes, the terminator at index 259; one more character is
    // refused.
    const std::string longest = Repeat('y', 259);
    if (c.replace)
      ReplaceStatusLine(longest.c_str());
    else
      AppendStatusLine(longest.c_str());
    EXPECT_EQ(sim::TheHost().repaintRequests, repaints + 1);
    const auto after = StatusLines();
    EXPECT_EQ(after[c.full ? 9 : 0], longest);
    EXPECT_EQ(statusLog.lines[c.full ? 9 : 0][259], '\0');
  }
}

TEST_F(StatusLogTest, UnterminatedBufferIsNotReadPastTheLimit) {
  // A caller's buffer of exactly 260 characters with no terminator in reach.
  char buffer[260];
  std::memset(buffer, 'z', sizeof buffer);
  AppendStatusLine(buffer);
  EXPECT_EQ(statusLog.lineIndex, 0);
}

TEST_F(StatusLogTest, EmptyTextTakesASlot) {
  Append("A");
  // An empty line looks like an unused slot, so the index has to show that it was stored.
  Append("");
  Append("B");
  EXPECT_EQ(StatusLines(), Expect({"A", "", "B"}));
  EXPECT_EQ(statusLog.lineIndex, 3);
}

TEST_F(StatusLogTest, ClearEmptiesFullLog) {
  AppendNumbered(1, 12);
  ClearStatusLog();
  EXPECT_EQ(StatusLines(), Expect({}));
  EXPECT_EQ(statusLog.lineIndex, 0);
  EXPECT_EQ(statusLog.full, 0);
}

TEST_F(StatusLogTest, RepaintOnlyOnceWindowExists) {
  Append("before");
  ReplaceStatusLine("live");
  ClearStatusLog();
  EXPECT_EQ(sim::TheHost().repaintRequests, 0u);
  mainWindow = reinterpret_cast<void*>(0x1);
  Append("after");
  ReplaceStatusLine("live");
  ClearStatusLog();
  EXPECT_EQ(sim::TheHost().repaintRequests, 3u);
}

// The painter copies while the worker writes: every copied slot must be a text
// some writer stored whole. Run under ThreadSanitizer this also proves the
// pair race-free.
TEST_F(StatusLogTest, PainterNeverSeesATornLine) {
  std::atomic<bool> painting{false}, done{false};
  std::thread writer([&] {
    while (!painting) std::this_thread::yield();  // overlap with the painter for sure
    for (int i = 0; i < 20000; ++i) {
      // Each text repeats a single letter, so a mix of two neighbouring writes shows up as
      // differing letters. Lengths step through 1, 38, 75 up to 223, below the limit: i = 6 gives
      // 223 times 'g', i = 7 a single 'h'.
      const std::string text = Repeat(static_cast<char>('a' + i % 26), 1 + (i * 37) % 259);
      if (i % 3 == 0)
        ReplaceStatusLine(text.c_str());
      else
        AppendStatusLine(text.c_str());
      if (i % 1000 == 999) ClearStatusLog();
    }
    done = true;
  });
  std::string torn;
  do {
    // Empty slots are skipped because clears run alongside, and line[0] needs a character to
    // compare with.
    for (const std::string& line : StatusLines())
      if (!line.empty() && line.find_first_not_of(line[0]) != std::string::npos) torn = line;
    // Set after the first full copy, which releases the writer while this loop goes on reading.
    painting = true;
  } while (!done);
  writer.join();
  EXPECT_EQ(torn, "");
}

}  // namespace
