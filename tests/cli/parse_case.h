// The shape of the option-parse tables: a command line, and either the
// one-line error it must be refused with or what it must parse to (`Want`,
// each table's own fields).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

// A case's `refusal` when the command line must parse.
constexpr const char* kParses = nullptr;

template <typename Want>
struct ParseCase {
  const char* name;
  std::vector<const char*> args;  // after the program name
  const char* refusal;            // kParses, or a part of the one-line error
  Want want{};                    // checked when it parses
};

// Parses the case's command line into `o`, checking that it is accepted or
// refused as the case says and that a refusal is one line holding the case's
// text. Returns true when it parsed as wanted, so `o` is for the caller to
// compare with c.want; false otherwise (a refusal, checked here, or a failure).
template <typename Want>
bool ParsesAsWanted(const ParseCase<Want>& c, Options& o) {
  std::vector<const char*> argv = {"lormix"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string error;
  const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
  EXPECT_EQ(ok, c.refusal == kParses) << error;
  if (ok != (c.refusal == kParses)) return false;
  if (!ok) {
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    return false;
  }
  EXPECT_TRUE(error.empty());
  return true;
}
