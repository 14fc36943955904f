/*
 * Turns the argument words into a filled Options or a one-line error. ParseOptions first looks
 * through all words for help and version, then reads them from left to right, where the command
 * word already seen decides what later words mean. Rules between options are checked after that
 * loop, because most options may stand before or after the command. Report and forward return from
 * their own checks, so the checks at the end concern update and list. An empty string stands for
 * "not given" throughout.
 */
#include "cli/options.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/scenarios.h"

namespace {

// Reads the same list as KnownScenario, so the error offers exactly the names that are accepted.
std::string ScenarioNames() {
  std::string names;
  for (const sim::ScenarioInfo& info : sim::ScenarioList()) {
    if (!names.empty()) names += ", ";
    names += info.name;
  }
  return names;
}

bool KnownScenario(std::string_view name) {
  for (const sim::ScenarioInfo& info : sim::ScenarioList())
    if (name == info.name) return true;
  return false;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  // Clears what an earlier call left, since adapters and files are appended to and the checks read
  // empty fields as not given.
  options = Options();
  // A pass of its own, so no error in another word can come first. It also matches a word in the
  // place of a value: "--record --help" shows the help.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      options.command = Command::kHelp;
      return true;
    }
    if (a == "--version") {
      options.command = Command::kVersion;
      return true;
    }
  }

  // At most one of the three command flags becomes true, as a second command is refused or, after
  // report or forward, taken as a file.
  bool listSeen = false;
  bool reportSeen = false;
  bool forwardSeen = false;
  bool dbTimeoutSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // --name=value and --name value both work for the options with a value.
    std::string_view inlineValue;
    bool hasInline = false;
    // Split at the first "=" only, so a value may contain more: "--to=host=db" gives the name
    // "--to" and the value "host=db".
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      const size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        inlineValue = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasInline = true;
      }
    }
    // Takes the inline value or else the next word, whatever that word looks like, and steps i
    // past it so the loop does not read it again. Empty values are refused, which lets the checks
    // after the loop treat an empty string as an option not given.
    auto value = [&](const char* what, std::string& out) {
      if (hasInline) {
        out = std::string(inlineValue);
      } else if (i + 1 < argc) {
        out = argv[++i];
      } else {
        error = std::string(a) + " needs a " + what + ": write " + std::string(a) + " " + what;
        return false;
      }
      if (out.empty()) {
        error = std::string(a) + " needs a non-empty " + what;
        return false;
      }
      return true;
    };

    // Has to come before the test for command words: after report, a file named "update" is a file
    // and not a second command.
    if ((reportSeen || forwardSeen) && a.substr(0, 1) != "-") {
      (reportSeen ? options.report.files : options.forward.files).emplace_back(argv[i]);  // after report or forward, every word is a record file
    } else if (reportSeen && (a == "--from" || a == "--since" || a == "--until")) {
      if (!value(a == "--from" ? "DSN" : "TIME",
                 a == "--from" ? options.report.from : a == "--since" ? options.report.since : options.report.until))
        return false;
    } else if (forwardSeen && a == "--to") {
      if (!value("DSN", options.forward.to)) return false;
    } else if (forwardSeen && (a == "--station-role" || a == "--reader-role")) {
      if (!value("ROLE", a == "--station-role" ? options.forward.stationRole : options.forward.readerRole)) return false;
    } else if (forwardSeen && (a == "--init" || a == "--follow") && !hasInline) {
      (a == "--init" ? options.forward.init : options.forward.follow) = true;
    } else if (a == "--forward") {
      if (!value("DSN", options.update.forward)) return false;
    } else if (a == "--db-timeout") {
      std::string seconds;
      if (!value("SECONDS", seconds)) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(seconds.c_str(), &end, 10);
      // A character left after the number refuses "10s" and "abc". strtoul accepts a minus sign
      // and wraps the result, so the sign is tested separately; a number too large comes back as
      // the maximum and fails the upper bound.
      if (*end != '\0' || seconds[0] == '-' || n < 1 || n > 3600) {
        error = "--db-timeout takes whole seconds from 1 to 3600: write --db-timeout 10";
        return false;
      }
      // The same bound for whichever command reaches a database.
      options.update.dbTimeout = options.report.dbTimeout = options.forward.dbTimeout = static_cast<unsigned>(n);
      // Kept apart from the value, because an explicit 10 looks the same as the default.
      dbTimeoutSeen = true;
    } else if (reportSeen && a == "--html") {
      if (!value("FILE", options.report.html)) return false;
    } else if (reportSeen && a == "--json" && !hasInline) {
      options.report.json = true;
    } else if (a == "list" || a == "update" || a == "report" || a == "forward") {
      if (options.command != Command::kNone) {
        error = "two commands given (" + std::string(a) + " after another): give one of list, update, report, forward";
        return false;
      }
      options.command = a == "list"     ? Command::kList
                        : a == "report" ? Command::kReport
                        : a == "forward" ? Command::kForward
                                         : Command::kUpdate;
      // From here on these flags change how the remaining words are read, so the options of report
      // and forward are recognised only after their command.
      listSeen = a == "list";
      reportSeen = a == "report";
      forwardSeen = a == "forward";
    } else if (a == "--adapter") {
      std::string serial;
      if (!value("SERIAL", serial)) return false;
      // Tested before the push, so adapter keeps the first serial while adapters collects every
      // one. Other options with a value keep the last one given.
      if (options.update.adapters.empty()) options.update.adapter = serial;
      options.update.adapters.push_back(serial);
    } else if (a == "--record") {
      if (!value("FILE", options.update.record)) return false;
    } else if (a == "--trace") {
      if (!value("FILE", options.update.trace)) return false;
    } else if (a == "--simulate") {
      if (!value("SCENARIO", options.scenario)) return false;
      if (!KnownScenario(options.scenario)) {
        error = "unknown scenario \"" + options.scenario + "\": use one of " + ScenarioNames();
        return false;
      }
      options.simulate = true;
    } else if ((a == "--all" || a == "--worker-lines") && !hasInline) {
      (a == "--all" ? options.update.all : options.update.workerLines) = true;
    } else if ((a == "--once" || a == "--yes") && !hasInline) {
      (a == "--once" ? options.update.once : options.update.yes) = true;
    } else if (a.substr(0, 1) == "-") {
      // Flags written with a value, such as "--once=1", also end here, and so does "--json" before
      // "report". argv[i] is quoted whole, with any "=value" that was cut off a.
      error = "unknown option " + std::string(argv[i]) + ": see lormix --help for the options";
      return false;
    } else {
      error = "unknown command \"" + std::string(a) + "\": use lormix list, lormix update, lormix report or lormix forward";
      return false;
    }
  }

  // Set only after the loop, where kNone still had to mean that no command had been seen.
  // ManyAdapters below needs the final command.
  if (options.command == Command::kNone) options.command = Command::kUpdate;  // what the window does too
  if (listSeen && (options.update.once || options.update.yes || !options.update.adapter.empty() || !options.update.record.empty() ||
                   !options.update.trace.empty() || options.update.all || !options.update.forward.empty())) {
    error = "list takes only --simulate: drop --adapter, --all, --once, --yes, --record and --trace, or use lormix update";
    return false;
  }
  // Includes simulate, which list accepts but report and forward do not. As it is worked out after
  // the loop, it also catches "--once report FILE", where the option came first.
  const bool updateOptions = options.update.once || options.update.yes || !options.update.adapters.empty() || !options.update.record.empty() ||
                             !options.update.trace.empty() || options.update.all || options.simulate || options.update.workerLines ||
                             !options.update.forward.empty();
  // Stands before the report and forward branches because they return early. A report on files
  // alone is refused with a timeout, since it reaches no database.
  if (dbTimeoutSeen && !forwardSeen && options.report.from.empty() && options.update.forward.empty()) {
    error = "--db-timeout bounds the calls to a database: give it with forward, report --from or update --forward";
    return false;
  }
  if (reportSeen) {
    if (updateOptions) {
      error = "report takes only record files (or --from DSN), --since, --until, --html FILE and --json: drop the update options";
      return false;
    }
    if (options.report.files.empty() && options.report.from.empty()) {
      error = "report needs the record files to read: write lormix report FILE... or lormix report --from DSN";
      return false;
    }
    if (!options.report.files.empty() && !options.report.from.empty()) {
      error = "report reads files or the database, not both: drop the files or --from";
      return false;
    }
    return true;
  }
  if (forwardSeen) {
    if (updateOptions) {
      error = "forward takes only record files, --to DSN, --init and --follow: drop the update options";
      return false;
    }
    if (options.forward.to.empty()) {
      error = "forward needs the database: write lormix forward FILE... --to DSN";
      return false;
    }
    if ((!options.forward.stationRole.empty() || !options.forward.readerRole.empty()) && !options.forward.init) {
      error = "--station-role and --reader-role give grants when the table is made: add --init";
      return false;
    }
    // With --init the files may be left out: "forward --init --to DSN" is a complete command.
    if (options.forward.files.empty() && !options.forward.init) {
      error = "forward needs the record files to send: write lormix forward FILE... --to DSN";
      return false;
    }
    return true;
  }
  if (!options.update.forward.empty() && options.update.record.empty()) {
    error = "--forward sends the --record file: give --record FILE with it";
    return false;
  }
  if (options.update.all && !options.update.adapters.empty()) {
    error = "--all takes every adapter: drop --adapter, or drop --all to name the adapters one by one";
    return false;
  }
  // Compares each serial with those before it; for A, B, A the match is found at a = 2, b = 0.
  // Serials differing only in case count as different.
  for (size_t a = 0; a < options.update.adapters.size(); ++a)
    for (size_t b = 0; b < a; ++b)
      if (options.update.adapters[a] == options.update.adapters[b]) {
        error = "--adapter " + options.update.adapters[a] + " given twice: name each adapter once";
        return false;
      }
  // One trace file cannot take several adapters' lines.
  if (ManyAdapters(options) && !options.update.trace.empty()) {
    error = "--trace records one adapter: drop --trace, or give a single --adapter";
    return false;
  }
  // Also refuses "list --worker-lines", which the list check above lets through: no adapter is
  // named there, and the count must be one.
  if (options.update.workerLines && (options.update.adapters.size() != 1 || options.update.all)) {
    error = "--worker-lines is for the workers of --all: give exactly one --adapter with it";
    return false;
  }
  return true;
}

// Worker lines rule it out, so a worker started with one adapter is not taken for a supervisor.
// Without them, --all is enough even if one adapter is present, while a single --adapter gives
// false.
bool ManyAdapters(const Options& options) {
  return options.command == Command::kUpdate && !options.update.workerLines && (options.update.all || options.update.adapters.size() > 1);
}
