#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

struct Case {
  const char* name;
  std::vector<const char*> args;  // after the program name
  bool ok;
  Command command;
  const char* adapter;
  bool once, yes, simulate;
  const char* scenario;
  const char* errorPart;  // for !ok: a part of the one-line error
  const char* record = "";
  const char* trace = "";
};

const Case kCases[] = {
    {"update_plain", {"update"}, true, Command::kUpdate, "", false, false, false, "", ""},
    {"list_plain", {"list"}, true, Command::kList, "", false, false, false, "", ""},
    {"all_update_options", {"update", "--adapter", "A1B2", "--once", "--yes", "--simulate", "bridge"}, true,
     Command::kUpdate, "A1B2", true, true, true, "bridge", ""},
    {"values_with_equals", {"--adapter=XY9", "update", "--simulate=up-to-date"}, true, Command::kUpdate, "XY9",
     false, false, true, "up-to-date", ""},
    {"list_simulated", {"list", "--simulate", "no-adapter"}, true, Command::kList, "", false, false, true,
     "no-adapter", ""},
    {"help_wins", {"update", "--bogus", "--help"}, true, Command::kHelp, "", false, false, false, "", ""},
    {"short_help", {"-h"}, true, Command::kHelp, "", false, false, false, "", ""},
    {"version", {"--version"}, true, Command::kVersion, "", false, false, false, "", ""},
    {"update_by_default", {"--simulate", "replace", "--once"}, true, Command::kUpdate, "", true, false, true,
     "replace", ""},
    {"nothing_is_update", {}, true, Command::kUpdate, "", false, false, false, "", ""},
    {"unknown_option", {"update", "--fast"}, false, Command::kNone, "", false, false, false, "",
     "unknown option --fast: see lormix --help"},
    {"unknown_command", {"flash"}, false, Command::kNone, "", false, false, false, "", "unknown command \"flash\""},
    {"two_commands", {"list", "update"}, false, Command::kNone, "", false, false, false, "", "two commands"},
    {"unknown_scenario", {"update", "--simulate", "nosuch"}, false, Command::kNone, "", false, false, false, "",
     "unknown scenario \"nosuch\": use one of replace, bridge"},
    {"adapter_without_value", {"update", "--adapter"}, false, Command::kNone, "", false, false, false, "",
     "--adapter needs a SERIAL"},
    {"simulate_without_value", {"update", "--simulate"}, false, Command::kNone, "", false, false, false, "",
     "--simulate needs a SCENARIO"},
    {"empty_serial", {"update", "--adapter="}, false, Command::kNone, "", false, false, false, "",
     "needs a non-empty SERIAL"},
    {"flag_with_value", {"update", "--once=3"}, false, Command::kNone, "", false, false, false, "",
     "unknown option --once=3"},
    {"list_with_once", {"list", "--once"}, false, Command::kNone, "", false, false, false, "",
     "list takes only --simulate"},
    {"list_with_adapter", {"list", "--adapter", "X"}, false, Command::kNone, "", false, false, false, "",
     "list takes only --simulate"},
    {"record_and_trace", {"update", "--yes", "--record", "/var/lib/lormix/r.jsonl", "--trace=t.trace"}, true,
     Command::kUpdate, "", false, true, false, "", "", "/var/lib/lormix/r.jsonl", "t.trace"},
    {"record_without_file", {"update", "--record"}, false, Command::kNone, "", false, false, false, "",
     "--record needs a FILE"},
    {"trace_empty", {"update", "--trace="}, false, Command::kNone, "", false, false, false, "",
     "--trace needs a non-empty FILE"},
    {"list_with_record", {"list", "--record", "r.jsonl"}, false, Command::kNone, "", false, false, false, "",
     "list takes only --simulate"},
};

class OptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(OptionsTest, Parses) {
  const Case& c = GetParam();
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
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(o.command, c.command);
  EXPECT_EQ(o.adapter, c.adapter);
  EXPECT_EQ(o.once, c.once);
  EXPECT_EQ(o.yes, c.yes);
  EXPECT_EQ(o.simulate, c.simulate);
  EXPECT_EQ(o.scenario, c.scenario);
  EXPECT_EQ(o.record, c.record);
  EXPECT_EQ(o.trace, c.trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second parse starts from nothing: no option leaks from the first.
TEST(OptionsReuse, SecondParseStartsClean) {
  const char* first[] = {"lormix", "update", "--once", "--adapter", "A"};
  const char* second[] = {"lormix", "list"};
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions(5, first, o, error));
  ASSERT_TRUE(ParseOptions(2, second, o, error));
  EXPECT_FALSE(o.once);
  EXPECT_TRUE(o.adapter.empty());
}

}  // namespace

// report: every word after it is a record file; it takes --html and --json only.
TEST(ReportOptions, FilesHtmlAndJson) {
  struct ReportCase {
    std::vector<const char*> args;
    bool ok;
    std::vector<std::string> files;
    const char* html;
    bool json;
    const char* errorPart;
  };
  const std::vector<ReportCase> cases = {
      {{"report", "a.jsonl"}, true, {"a.jsonl"}, "", false, ""},
      {{"report", "a.jsonl", "--json", "b.jsonl", "--html", "day.html"}, true, {"a.jsonl", "b.jsonl"}, "day.html", true, ""},
      {{"report", "--html=p.html", "update"}, true, {"update"}, "p.html", false, ""},  // a file named update
      {{"report"}, false, {}, "", false, "report needs the record files to read"},
      {{"report", "a.jsonl", "--html"}, false, {}, "", false, "--html needs a FILE"},
      {{"report", "a.jsonl", "--once"}, false, {}, "", false, "report takes only record files"},
      {{"report", "--record", "r.jsonl", "a.jsonl"}, false, {}, "", false, "report takes only record files"},
      {{"--json", "report", "a.jsonl"}, false, {}, "", false, "unknown option --json"},
      {{"list", "report"}, false, {}, "", false, "two commands"},
  };
  for (const ReportCase& c : cases) {
    std::vector<const char*> argv = {"lormix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options o;
    std::string error;
    SCOPED_TRACE(std::to_string(argv.size()) + " " + argv.back());
    ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.command, Command::kReport);
    EXPECT_EQ(o.reportFiles, c.files);
    EXPECT_EQ(o.html, c.html);
    EXPECT_EQ(o.json, c.json);
  }
}
