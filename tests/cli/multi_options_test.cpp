// The options of many adapters at once: which command lines make a
// supervisor run, and the combinations refused with a one-line fix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/cli/parse_case.h"

namespace {

// What a command line that parses must give.
struct Adapters {
  bool many;  // ManyAdapters: the supervisor runs
  std::vector<std::string> adapters;
};
using MultiCase = ParseCase<Adapters>;

// A refused row stops after its message part, so its want stays at defaults and is never compared.
// The part is matched anywhere in the error.
const MultiCase kMultiCases[] = {
    {"all", {"update", "--all", "--record", "r.jsonl"}, kParses, {true, {}}},
    {"all_is_update_by_default", {"--all"}, kParses, {true, {}}},
    {"two_adapters", {"update", "--adapter", "A", "--adapter=B"}, kParses, {true, {"A", "B"}}},
    {"one_adapter_is_not_many", {"update", "--adapter", "A"}, kParses, {false, {"A"}}},
    {"all_once", {"update", "--all", "--once"}, kParses, {true, {}}},
    {"worker", {"update", "--adapter", "A", "--yes", "--worker-lines"}, kParses, {false, {"A"}}},
    {"all_with_adapter", {"update", "--all", "--adapter", "A"}, "--all takes every adapter"},
    {"same_adapter_twice", {"update", "--adapter", "A", "--adapter", "A"}, "given twice"},
    {"all_with_trace", {"update", "--all", "--trace", "t.trace"}, "--trace records one adapter"},
    {"adapters_with_trace", {"update", "--adapter", "A", "--adapter", "B", "--trace=t"}, "--trace records one adapter"},
    {"list_all", {"list", "--all"}, "list takes only --simulate"},
    {"worker_without_adapter", {"update", "--worker-lines"}, "exactly one --adapter"},
    {"all_with_value", {"update", "--all=yes"}, "unknown option --all=yes"},
};

class MultiOptionsTest : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiOptionsTest, Parses) {
  const MultiCase& c = GetParam();
  Options o;
  // False also covers a refusal that came as wanted and was checked inside; o then holds nothing
  // to compare.
  if (!ParsesAsWanted(c, o)) return;
  EXPECT_EQ(ManyAdapters(o), c.want.many);
  EXPECT_EQ(o.update.adapters, c.want.adapters);
  // With A and B given, adapters holds both and adapter holds the first, A; with --all both are
  // empty. The empty test must come first, since front() on an empty vector is undefined.
  EXPECT_EQ(o.update.adapter, c.want.adapters.empty() ? "" : c.want.adapters.front());  // a worker's own adapter
}

// The row's name becomes the test's name, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MultiOptionsTest, ::testing::ValuesIn(kMultiCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
