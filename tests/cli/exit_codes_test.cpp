/*
 * Runs pairs of cycle result and not-detected flag through ExitCodeForCycle, then checks that the
 * listed exit codes differ from one another and that each has a row in the text ExitCodeTable
 * returns.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/exit_codes.h"

namespace {

struct Case {
  int result;
  // Splits result 1 in two: kExitDeviceNotFound when set, kExitUpdateError when not. Results 2 and
  // 122 give the same code either way.
  bool notDetected;
  int code;
};

// The cycle's documented results (control/update_cycle.h) and what a script sees.
const Case kCases[] = {
    {0, false, kExitSuccess},        {122, false, kExitUpToDate},       {121, false, kExitNoImage},
    {1, true, kExitDeviceNotFound},  {1, false, kExitUpdateError},      {2, false, kExitUpdateError},
    {7, false, kExitUpdateError},    {201, false, kExitUpdateError},    {101, false, kExitUpdateError},
    {2, true, kExitUpdateError},     {122, true, kExitUpToDate},        {205, false, kExitNotTaken},
};

TEST(ExitCodes, CycleResults) {
  for (const Case& c : kCases)
    EXPECT_EQ(ExitCodeForCycle(c.result, c.notDetected), c.code)
        << "result " << c.result << (c.notDetected ? " with" : " without") << " \"Device not detected.\"";
}

// Every code is distinct and appears in the table --help prints, with its number.
TEST(ExitCodes, TableNamesEveryCodeOnce) {
  const int codes[] = {kExitSuccess,  kExitUpdateError,    kExitUsage,     kExitUpToDate,    kExitNoImage,
                       kExitDeviceNotFound, kExitNoAdapter, kExitRecordError, kExitInterrupted,
                       kExitNotTaken, kExitNotForwarded, kExitRefused};
  std::set<int> distinct(std::begin(codes), std::end(codes));
  EXPECT_EQ(distinct.size(), std::size(codes));
  const std::string table = ExitCodeTable();
  for (int code : codes) {
    char lead[16];
    // The padding keeps a short code from matching inside a longer one: 1 becomes four spaces, the
    // digit and two spaces, which a row for 11 does not contain.
    std::snprintf(lead, sizeof lead, "%5d  ", code);
    EXPECT_NE(table.find(lead), std::string::npos) << "code " << code << " missing from:\n" << table;
  }
}

}  // namespace
