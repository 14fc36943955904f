// --help and --version.
#include <cstdio>
#include <cstring>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "cli/multi_adapter.h"
#include "cli/simulation.h"
#include "sim/scenarios.h"
#include "update/update_data.h"
#include "version.h"


void PrintHelp() {
  const char* name = ProgramName();
  const bool many = ManyAdaptersBuilt();
  std::printf("Usage: %s [update] [--adapter SERIAL] [--once] [--yes] [--simulate SCENARIO]\n"
              "       %*s [--record FILE] [--trace FILE]\n",
              name, static_cast<int>(std::strlen(name)) + 9, "");
  if (many)
    std::printf("       %s [update] --all | --adapter SERIAL --adapter SERIAL... [--once] [--record FILE]\n", name);
  std::printf("       %s list [--simulate SCENARIO]\n"
              "       %s report FILE... | --from DSN [--since T] [--until T] [--html PAGE] [--json]\n"
              "       %s forward FILE... --to DSN [--init [--station-role R] [--reader-role R]] [--follow]\n"
              "       %s --help | --version\n",
              name, name, name, name);
  std::printf(
      "\n"
      "Updates the firmware of TQ410 devices through an FT232R USB adapter (\"FT232R USB UART\")\n"
      "whose DTR pin drives the device's reset line.\n"
      "\n"
      "Commands:\n"
      "  update               (the default) update devices one after another, showing the status\n"
      "                       lines; after each success ask \"Update another device? [y/N]\"\n"
      "  list                 the adapters present: serial number, description, in use (yes,\n"
      "                       no, or serial port: the system's serial driver has it, and\n"
      "                       update takes it from that driver only when it is the one used)\n"
      "  report FILE...       the production report of --record files: units and their outcome,\n"
      "                       first-pass yield, cycle time, failures by result, per adapter and\n"
      "                       host, and the redo list (units whose last record is neither a\n"
      "                       success nor up to date). Exit code 8: a file could not be read;\n"
      "                       --from DSN: the same from the central database (exit code 10: it\n"
      "                       could not be read); --since/--until T: records that started then\n"
      "  forward FILE...      ship the records the database DSN does not have yet, each once\n"
      "                       (docs/central-records.md); exit code 0 when all are there, 10 when\n"
      "                       some are left (run it again), 11 when the database refused some\n"
      "                       for what they hold (named FILE:LINE). --init creates the table\n"
      "                       (and grants a station role R and a reader role R what each needs);\n"
      "                       --follow keeps watching the files, retrying, until Ctrl+C. DSN: a data\n"
      "                       source name, a connection string, @FILE or env:VAR; never a password\n"
      "\n"
      "Options:\n"
      "  --adapter SERIAL     use only the adapter with this serial number (see %s list);\n"
      "                       with --once it must be there at the start (else exit code 2),\n"
      "                       without, the run waits for it%s\n",
      name, many ? ";\n                       given more than once: those adapters at once, as --all does" : "");
  if (many)
    std::printf(
      "  --all                every adapter at once, one worker process each, one display line\n"
      "                       per adapter; adapters plugged in later are taken on, one pulled\n"
      "                       out disturbs no other, a crashed or killed worker is started\n"
      "                       again. Runs until Ctrl+C, each adapter going on with its next\n"
      "                       device (--yes); with --once one device per adapter present at\n"
      "                       the start, exit code 0 when all succeeded, else the first\n"
      "                       failing adapter's code. All records go to the one --record\n"
      "                       file. Not with --trace\n");
  std::printf(
      "  --once               update one device, then exit with its result (below); waits at\n"
      "                       most 5 s for an adapter to open\n"
      "  --yes                never ask; go on with the next device until Ctrl+C\n"
      "  --simulate SCENARIO  %s\n"
      "  --record FILE        append one JSON line per device to FILE (when, where, identity\n"
      "                       before and after, image, result), on the disk before the next\n"
      "                       device; if it cannot be written the run stops (exit code 8)\n"
      "  --forward DSN        (with --record) forward the record file to the central database\n"
      "                       beside the updates; a database away never holds them up\n"
      "  --db-timeout SECONDS (forward, report --from, update --forward) the longest any one call\n"
      "                       to the database may take before it is cut off (default 10)\n"
      "  --trace FILE         append every adapter call and byte on the line, with its time, to\n"
      "                       FILE (replay it with lormix-replay)\n"
      "  --html PAGE          (report) also write the report as one page that needs no network\n"
      "  --json               (report) print the report as JSON instead of text\n"
      "  --help               this text\n"
      "  --version            program version, carried firmware release and its images\n"
      "\n"
      "Ctrl+C (SIGTERM, SIGHUP) stops at the next exchange with the device: the adapter is closed\n"
      "with its reset line released, and a device being programmed is not committed (it keeps its\n"
      "old firmware). The message and the cycle's record (result -1) say each device's state.\n"
      "\n"
      "Exit codes:\n%s"
      "\n"
      "Scenarios for --simulate:\n",
      SimulateHelp(), ExitCodeTable());
  for (const sim::ScenarioInfo& info : sim::ScenarioList()) std::printf("  %-12s %s\n", info.name, info.summary);
}

void PrintVersion() {
  std::printf("lormix %s\n", LORMIX_VERSION);
  // The release's version is that of its newest image; each image follows.
  int newest = -1;
  for (int slot = 0; slot < kImageSlots; ++slot) {
    const uint8_t* version = carriedDataSet.versionTable[slot];
    if (carriedDataSet.imageTable[slot] == nullptr || version == nullptr) continue;
    const int v = version[1] << 8 | version[0];
    if (v > newest) newest = v;
  }
  if (newest >= 0) std::printf("Firmware release %02X.%02X\n", newest >> 8, newest & 0xFF);
  for (int slot = 0; slot < kImageSlots; ++slot) {
    const char* name = carriedDataSet.nameTable[slot];
    const uint8_t* version = carriedDataSet.versionTable[slot];
    if (carriedDataSet.imageTable[slot] == nullptr || name == nullptr || name[0] == '\0' || version == nullptr)
      continue;
    std::printf("  %s ver. %02X.%02X\n", name, version[1], version[0]);
  }
}
