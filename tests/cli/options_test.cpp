/*
 * Runs the command-line parser on tables of argument lists and checks either the options it fills
 * in or a part of its refusal. The first table is a parameterized suite, one test per row; the
 * later tables are looped over inside single tests, with a trace naming the row. Table rows go
 * through ParsesAsWanted, which adds the program name, parses and checks refusals itself, so the
 * fields are compared only when it returns true. One test calls ParseOptions directly, twice on
 * the same Options, to check that the second result keeps nothing of the first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/cli/parse_case.h"

namespace {

// What a command line that parses must give.
struct Parsed {
  Command command;
  // Must be non-null in a row that parses, as it is compared with a string. Refused rows leave it
  // null, which is harmless because they return before the comparison.
  const char* adapter;
  bool once, yes, simulate;
  const char* scenario;
  // Rows that stop at the scenario get the empty string here and in trace, and so still check that
  // neither file was set.
  const char* record = "";
  const char* trace = "";
};
using Case = ParseCase<Parsed>;

// The rows fix how words combine. An option may stand before the command, as --adapter=XY9 does
// before update, and without a command word the command is update. --help wins even after an
// unknown option: update --bogus --help parses as help, while update --fast is refused. A flag
// takes no value, so --once=3 is refused as a whole word.
const Case kCases[] = {
    {"update_plain", {"update"}, kParses, {Command::kUpdate, "", false, false, false, ""}},
    {"list_plain", {"list"}, kParses, {Command::kList, "", false, false, false, ""}},
    {"all_update_options", {"update", "--adapter", "A1B2", "--once", "--yes", "--simulate", "bridge"}, kParses,
     {Command::kUpdate, "A1B2", true, true, true, "bridge"}},
    {"values_with_equals", {"--adapter=XY9", "update", "--simulate=up-to-date"}, kParses,
     {Command::kUpdate, "XY9", false, false, true, "up-to-date"}},
    {"list_simulated", {"list", "--simulate", "no-adapter"}, kParses,
     {Command::kList, "", false, false, true, "no-adapter"}},
    {"help_wins", {"update", "--bogus", "--help"}, kParses, {Command::kHelp, "", false, false, false, ""}},
    {"short_help", {"-h"}, kParses, {Command::kHelp, "", false, false, false, ""}},
    {"version", {"--version"}, kParses, {Command::kVersion, "", false, false, false, ""}},
    {"update_by_default", {"--simulate", "replace", "--once"}, kParses,
     {Command::kUpdate, "", true, false, true, "replace"}},
    {"nothing_is_update", {}, kParses, {Command::kUpdate, "", false, false, false, ""}},
    {"unknown_option", {"update", "--fast"}, "unknown option --fast: see lormix --help"},
    {"unknown_command", {"flash"}, "unknown command \"flash\""},
    {"two_commands", {"list", "update"}, "two commands"},
    {"unknown_scenario", {"update", "--simulate", "nosuch"}, "unknown scenario \"nosuch\": use one of replace, bridge"},
    {"adapter_without_value", {"update", "--adapter"}, "--adapter needs a SERIAL"},
    {"simulate_without_value", {"update", "--simulate"}, "--simulate needs a SCENARIO"},
    {"empty_serial", {"update", "--adapter="}, "needs a non-empty SERIAL"},
    {"flag_with_value", {"update", "--once=3"}, "unknown option --once=3"},
    {"list_with_once", {"list", "--once"}, "list takes only --simulate"},
    {"list_with_adapter", {"list", "--adapter", "X"}, "list takes only --simulate"},
    {"record_and_trace", {"update", "--yes", "--record", "/var/lib/lormix/r.jsonl", "--trace=t.trace"}, kParses,
     {Command::kUpdate, "", false, true, false, "", "/var/lib/lormix/r.jsonl", "t.trace"}},
    {"record_without_file", {"update", "--record"}, "--record needs a FILE"},
    {"trace_empty", {"update", "--trace="}, "--trace needs a non-empty FILE"},
    {"list_with_record", {"list", "--record", "r.jsonl"}, "list takes only --simulate"},
};

class OptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(OptionsTest, Parses) {
  const Case& c = GetParam();
  Options o;
  if (!ParsesAsWanted(c, o)) return;
  EXPECT_EQ(o.command, c.want.command);
  EXPECT_EQ(o.update.adapter, c.want.adapter);
  EXPECT_EQ(o.update.once, c.want.once);
  EXPECT_EQ(o.update.yes, c.want.yes);
  // The flag and the name go together: accepted rows with --simulate expect true and the
  // scenario's name, the others false and an empty name.
  EXPECT_EQ(o.simulate, c.want.simulate);
  EXPECT_EQ(o.scenario, c.want.scenario);
  EXPECT_EQ(o.update.record, c.want.record);
  EXPECT_EQ(o.update.trace, c.want.trace);
}

// A row can be run alone by its full name, for example Cases/OptionsTest.Parses/help_wins.
INSTANTIATE_TEST_SUITE_P(Cases, OptionsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second parse starts from nothing: no option leaks from the first.
TEST(OptionsReuse, SecondParseStartsClean) {
  const char* first[] = {"lormix", "update", "--once", "--adapter", "A"};
  const char* second[] = {"lormix", "list"};
  Options o;
  std::string error;
  // The count includes the program name and must match the array: 5 words in first, 2 in second.
  // ASSERT ends the test on a refusal, after which the checks on o would mean nothing.
  ASSERT_TRUE(ParseOptions(5, first, o, error));
  ASSERT_TRUE(ParseOptions(2, second, o, error));
  EXPECT_FALSE(o.update.once);
  EXPECT_TRUE(o.update.adapter.empty());
}

}  // namespace

// report: every word after it is a record file; it takes --html and --json only.
TEST(ReportOptions, FilesHtmlAndJson) {
  struct Report {
    std::vector<std::string> files;
    const char* html;
    bool json;
  };
  // The place of a word decides its meaning. After report, update is a file name, but report after
  // list is a second command. Options may stand between files: a.jsonl --json b.jsonl --html
  // day.html gives two files in order, JSON on and day.html as the page. --json is known only once
  // report has been read, so before it the option is refused.
  const std::vector<ParseCase<Report>> cases = {
      {"one_file", {"report", "a.jsonl"}, kParses, {{"a.jsonl"}, "", false}},
      {"files_json_html", {"report", "a.jsonl", "--json", "b.jsonl", "--html", "day.html"}, kParses,
       {{"a.jsonl", "b.jsonl"}, "day.html", true}},
      {"file_named_update", {"report", "--html=p.html", "update"}, kParses, {{"update"}, "p.html", false}},
      {"no_file", {"report"}, "report needs the record files to read"},
      {"html_without_file", {"report", "a.jsonl", "--html"}, "--html needs a FILE"},
      {"update_option", {"report", "a.jsonl", "--once"}, "report takes only record files"},
      {"record_option", {"report", "--record", "r.jsonl", "a.jsonl"}, "report takes only record files"},
      {"json_before_report", {"--json", "report", "a.jsonl"}, "unknown option --json"},
      {"list_report", {"list", "report"}, "two commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // Goes on to the next row, where a return would skip the rest of the table after the first
    // refusal.
    if (!ParsesAsWanted(c, o)) continue;
    EXPECT_EQ(o.command, Command::kReport);
    EXPECT_EQ(o.report.files, c.want.files);
    EXPECT_EQ(o.report.html, c.want.html);
    EXPECT_EQ(o.report.json, c.want.json);
  }
}

// forward, report --from and update --forward (docs/central-records.md).
TEST(CentralOptions, ForwardFromAndBeside) {
  struct Central {
    Command command;
    std::vector<std::string> files;
    const char* to;
    bool init, follow;
    const char* from;
    const char* since;
    // The value of update's --forward option; the forward command's own target is in to.
    const char* forward;
  };
  // --init lifts the need for files: forward --to line is refused, but forward --init --to line
  // parses with an empty list. A report reads either files or --from, and update accepts --forward
  // only together with --record.
  const std::vector<ParseCase<Central>> cases = {
      {"forward", {"forward", "a.jsonl", "b.jsonl", "--to", "line"}, kParses,
       {Command::kForward, {"a.jsonl", "b.jsonl"}, "line", false, false, "", "", ""}},
      {"forward_follow", {"forward", "--to=@dsn", "a.jsonl", "--follow"}, kParses,
       {Command::kForward, {"a.jsonl"}, "@dsn", false, true, "", "", ""}},
      {"init_alone", {"forward", "--init", "--to", "line"}, kParses,
       {Command::kForward, {}, "line", true, false, "", "", ""}},
      {"report_from", {"report", "--from", "line", "--since", "2026-12-12"}, kParses,
       {Command::kReport, {}, "", false, false, "line", "2026-12-12", ""}},
      {"update_forward", {"update", "--record", "r.jsonl", "--forward", "line"}, kParses,
       {Command::kUpdate, {}, "", false, false, "", "", "line"}},
      {"forward_no_to", {"forward", "a.jsonl"}, "forward needs the database"},
      {"forward_no_file", {"forward", "--to", "line"}, "forward needs the record files"},
      {"forward_update_option", {"forward", "a.jsonl", "--to", "line", "--once"}, "forward takes only record files"},
      {"to_outside_forward", {"update", "--to", "line"}, "unknown option --to"},
      {"report_files_and_from", {"report", "a.jsonl", "--from", "line"}, "not both"},
      {"forward_without_record", {"update", "--forward", "line"}, "give --record FILE with it"},
      {"list_forward", {"list", "--forward", "line"}, "list takes only --simulate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (!ParsesAsWanted(c, o)) continue;
    EXPECT_EQ(o.command, c.want.command);
    // Report and forward keep separate file lists, so the command picks which one to compare. An
    // update row falls to the forward list, which must be empty.
    EXPECT_EQ(c.want.command == Command::kReport ? o.report.files : o.forward.files, c.want.files);
    // From here the fields of all three commands are checked on each accepted row, so a value
    // stored under the wrong command fails. The update_forward row, for instance, wants line in
    // update.forward and an empty forward.to.
    EXPECT_EQ(o.forward.to, c.want.to);
    EXPECT_EQ(o.forward.init, c.want.init);
    EXPECT_EQ(o.forward.follow, c.want.follow);
    EXPECT_EQ(o.report.from, c.want.from);
    EXPECT_EQ(o.report.since, c.want.since);
    EXPECT_EQ(o.update.forward, c.want.forward);
  }
}

// The bound of each database call, and the roles --init grants.
TEST(CentralOptions, TimeoutAndRoles) {
  struct Central {
    unsigned timeout;
    const char* station;
    const char* reader;
  };
  // Rows without --db-timeout expect 10. Both 0, just under the range, and 10s, a number with a
  // tail, get the range message. The option is also refused where no database is used, as in a
  // report on files, and a role is refused without --init.
  const std::vector<ParseCase<Central>> cases = {
      {"default", {"forward", "a.jsonl", "--to", "line"}, kParses, {10, "", ""}},
      {"forward", {"forward", "a.jsonl", "--to", "line", "--db-timeout", "3"}, kParses, {3, "", ""}},
      {"report", {"report", "--from", "line", "--db-timeout=60"}, kParses, {60, "", ""}},
      {"update", {"update", "--record", "r.jsonl", "--forward", "line", "--db-timeout", "1"}, kParses, {1, "", ""}},
      {"roles", {"forward", "--init", "--to", "line", "--station-role", "st3", "--reader-role=quality"}, kParses,
       {10, "st3", "quality"}},
      {"zero", {"forward", "a.jsonl", "--to", "line", "--db-timeout", "0"}, "from 1 to 3600"},
      {"not_a_number", {"forward", "a.jsonl", "--to", "line", "--db-timeout", "10s"}, "from 1 to 3600"},
      {"no_database", {"report", "a.jsonl", "--db-timeout", "5"}, "bounds the calls to a database"},
      {"roles_without_init", {"forward", "a.jsonl", "--to", "line", "--station-role", "st3"}, "add --init"},
      {"roles_outside_forward", {"update", "--station-role", "st3"}, "unknown option --station-role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (!ParsesAsWanted(c, o)) continue;
    // The bound reaches the command that was given.
    const unsigned timeout = o.command == Command::kReport    ? o.report.dbTimeout
                             : o.command == Command::kForward ? o.forward.dbTimeout
                                                              : o.update.dbTimeout;
    EXPECT_EQ(timeout, c.want.timeout);
    // Roles are compared on report and update rows too, where they must stay empty.
    EXPECT_EQ(o.forward.stationRole, c.want.station);
    EXPECT_EQ(o.forward.readerRole, c.want.reader);
  }
}
