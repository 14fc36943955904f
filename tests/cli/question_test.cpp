#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/question.h"

namespace {

TEST(Question, AnswerWords) {
  const struct {
    const char* line;
    bool yes;
  } cases[] = {{"y", true},   {"Y", true},    {"yes", true}, {"YES", true}, {"  y \t", true}, {"", false},
               {"n", false},  {"no", false},  {"yep", false}, {"ye", false}, {"y y", false},  {"1", false}};
  for (const auto& c : cases) EXPECT_EQ(AnswerIsYes(c.line), c.yes) << "\"" << c.line << "\"";
}

// Runs AskYesNo on `input` as the terminal's input; returns the answer and
// what was written.
Answer Ask(const std::string& input, std::string* written, bool (*interrupted)() = nullptr, bool echo = false) {
  std::FILE* in = tmpfile();
  std::FILE* out = tmpfile();
  std::fputs(input.c_str(), in);
  std::rewind(in);
  const Answer a = AskYesNo("Update another device?", in, out, interrupted, echo);
  std::rewind(out);
  char buffer[256] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  *written = std::string(buffer, n);
  std::fclose(in);
  std::fclose(out);
  return a;
}

TEST(Question, ReadsOneLine) {
  const struct {
    const char* input;
    Answer answer;
  } cases[] = {{"y\n", Answer::kYes},     {"yes\nno\n", Answer::kYes}, {"\n", Answer::kNo},
               {"n\ny\n", Answer::kNo},   {"", Answer::kNo},           {"y", Answer::kYes}};
  for (const auto& c : cases) {
    std::string written;
    EXPECT_EQ(Ask(c.input, &written), c.answer) << "input \"" << c.input << "\"";
    EXPECT_EQ(written.rfind("Update another device? [y/N] ", 0), 0u) << written;
  }
}

// End of input means No, and the prompt's line is ended.
TEST(Question, EndOfInputIsNoOnItsOwnLine) {
  std::string written;
  EXPECT_EQ(Ask("", &written), Answer::kNo);
  EXPECT_EQ(written, "Update another device? [y/N] \n");
}

// Input that is not a terminal shows nothing of itself: the answer is echoed
// so the transcript reads as a dialogue.
TEST(Question, EchoesAnswersReadFromAScript) {
  const struct {
    const char* input;
    const char* written;
  } cases[] = {{"y\n", "Update another device? [y/N] y\n"},
               {" No \nmore\n", "Update another device? [y/N]  No \n"},
               {"", "Update another device? [y/N] \n"},
               {"yes", "Update another device? [y/N] yes\n"}};
  for (const auto& c : cases) {
    std::string written;
    Ask(c.input, &written, nullptr, true);
    EXPECT_EQ(written, c.written) << "input \"" << c.input << "\"";
  }
}

// The Windows console ends the read on Ctrl+C before its handler, on another
// thread, has asked for the stop: the end of input waits for it.
bool stopAsked = false;

TEST(Question, AStopRequestWinsEvenWhenItComesAfterTheEndOfInput) {
  const struct {
    const char* what;
    const char* input;
    bool stopBefore;         // asked before the read ended
    void (*awaitStop)();     // what the front end does at the end of input
    Answer answer;
  } cases[] = {
      {"asked before", "", true, nullptr, Answer::kInterrupted},
      {"asked while waiting", "", false, [] { stopAsked = true; }, Answer::kInterrupted},
      {"asked while waiting, a line begun", "y", false, [] { stopAsked = true; }, Answer::kInterrupted},
      {"none comes", "", false, [] {}, Answer::kNo},
      {"none comes, a yes without newline", "y", false, [] {}, Answer::kYes},
      {"a whole line needs no wait", "y\n", false, [] { stopAsked = true; }, Answer::kYes},
  };
  for (const auto& c : cases) {
    stopAsked = c.stopBefore;
    std::FILE* in = tmpfile();
    std::FILE* out = tmpfile();
    std::fputs(c.input, in);
    std::rewind(in);
    EXPECT_EQ(AskYesNo("Update another device?", in, out, [] { return stopAsked; }, false, c.awaitStop), c.answer)
        << c.what;
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace
