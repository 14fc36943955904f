// The options of many adapters at once: which command lines make a
// supervisor run, and the combinations refused with a one-line fix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

struct MultiCase {
  const char* name;
  std::vector<const char*> args;  // after the program name
  bool ok;
  bool many;                      // ManyAdapters: the supervisor runs
  std::vector<std::string> adapters;
  const char* errorPart = "";
};

const MultiCase kMultiCases[] = {
    {"all", {"update", "--all", "--record", "r.jsonl"}, true, true, {}},
    {"all_is_update_by_default", {"--all"}, true, true, {}},
    {"two_adapters", {"update", "--adapter", "A", "--adapter=B"}, true, true, {"A", "B"}},
    {"one_adapter_is_not_many", {"update", "--adapter", "A"}, true, false, {"A"}},
    {"all_once", {"update", "--all", "--once"}, true, true, {}},
    {"worker", {"update", "--adapter", "A", "--yes", "--worker-lines"}, true, false, {"A"}},
    {"all_with_adapter", {"update", "--all", "--adapter", "A"}, false, false, {}, "--all takes every adapter"},
    {"same_adapter_twice", {"update", "--adapter", "A", "--adapter", "A"}, false, false, {}, "given twice"},
    {"all_with_trace", {"update", "--all", "--trace", "t.trace"}, false, false, {}, "--trace records one adapter"},
    {"adapters_with_trace", {"update", "--adapter", "A", "--adapter", "B", "--trace=t"}, false, false, {},
     "--trace records one adapter"},
    {"list_all", {"list", "--all"}, false, false, {}, "list takes only --simulate"},
    {"worker_without_adapter", {"update", "--worker-lines"}, false, false, {}, "exactly one --adapter"},
    {"all_with_value", {"update", "--all=yes"}, false, false, {}, "unknown option --all=yes"},
};

class MultiOptionsTest : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiOptionsTest, Parses) {
  const MultiCase& c = GetParam();
  std::vector<const char*> argv = {"lormix"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Options o;
  std::string error;
  const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
  ASSERT_EQ(ok, c.ok) << error;
  if (!ok) {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    return;
  }
  EXPECT_EQ(ManyAdapters(o), c.many);
  EXPECT_EQ(o.adapters, c.adapters);
  EXPECT_EQ(o.adapter, c.adapters.empty() ? "" : c.adapters.front());  // a worker's own adapter
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiOptionsTest, ::testing::ValuesIn(kMultiCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
