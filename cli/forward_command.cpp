// lormix forward: ships the records of record files into the central
// database (docs/central-records.md), each one once, whatever was sent before.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/exit_codes.h"
#include "cli/forward.h"
#include "records/odbc_session.h"
#include "records/record_forward.h"
#include "status/shown_text.h"

namespace {

constexpr int kDiagnosticsShown = 20;  // then only counted

volatile std::sig_atomic_t stopAsked = 0;
extern "C" void AskStop(int) {
  stopAsked = 1;
  AbandonDatabaseCalls();  // a call waiting on a silent server ends now, not at its bound
}

void Say(const std::string& text) { std::fprintf(stderr, "lormix: %s\n", ShownText(text, kShownLineMax).c_str()); }

// ", N refused" when the server refused records: only then, so the line reads as ever without.
std::string Refused(uint64_t n) { return n == 0 ? "" : ", " + std::to_string(n) + " refused"; }

void SayRefused(uint64_t n) {
  Say(std::to_string(n) + " record(s) refused by the database for what they hold (named above with its reason); "
      "every other record is in, and running again will not send these: remove those lines from a copy of the file "
      "(no lormix writes them) or change the server so that it takes them");
}

}  // namespace

int RunForwardCommand(const ForwardOptions& options) {
  std::string connection, error;
  if (!ResolveConnection(options.to, &connection, &error)) {
    Say(error);
    return kExitUsage;
  }
  RecordForwarder forwarder(connection, options.files, options.follow);
  forwarder.SetTimeout(options.dbTimeout);
  if (options.init) {
    if (!forwarder.CreateSchema(&error, options.stationRole, options.readerRole)) {
      Say("cannot create the table: " + error + "; check the DSN, that its user may create tables (the owner role) " +
          "and that the roles named exist");
      return kExitNotForwarded;
    }
    std::printf("lormix: the table lormix_record and its indexes are there\n");
    if (!options.stationRole.empty()) std::printf("lormix: %s may add records and note its progress\n", options.stationRole.c_str());
    if (!options.readerRole.empty()) std::printf("lormix: %s may read the records\n", options.readerRole.c_str());
    if (options.files.empty()) return kExitSuccess;
  }
  int shown = 0;
  const ReadDiagnostic diagnostic = [&](const std::string& text, bool warning) {
    if (shown++ < kDiagnosticsShown) Say((warning ? "warning: " : "") + text);
  };
  if (!options.follow) {
    ForwardCounts counts;
    bool fileError = false;
    const bool ok = forwarder.Pass(&counts, diagnostic, &error, &fileError);
    if (shown > kDiagnosticsShown) Say(std::to_string(shown - kDiagnosticsShown) + " more line(s) skipped, not shown");
    std::printf("lormix: forwarded %llu record(s), %llu already there, %llu left%s, %llu line(s) skipped",
                static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.already),
                static_cast<unsigned long long>(counts.left), Refused(counts.refused).c_str(),
                static_cast<unsigned long long>(counts.skipped));
    if (counts.resumedLines > 0)
      std::printf("; %llu line(s) before, forwarded by an earlier run, not read again",
                  static_cast<unsigned long long>(counts.resumedLines));
    std::printf("\n");
    if (ok && counts.refused > 0) {
      SayRefused(counts.refused);
      return kExitRefused;
    }
    if (ok) return kExitSuccess;
    if (fileError) {
      Say(error);
      return kExitRecordError;
    }
    if (error.rfind("42501", 0) == 0)  // insufficient privilege
      Say("the database role may not add records (" + error + "): forward as a station role, one that lormix " +
          "forward --init --station-role ROLE made");
    else if (error.rfind("42P01", 0) == 0)  // undefined table
      Say("the database has no table lormix_record (" + error + "): create it with lormix forward --init --to DSN");
    else
      Say("the database did not take every record (" + error + "): run the same command again once it answers");
    return kExitNotForwarded;
  }

  // --follow: as a service would, until SIGTERM or Ctrl+C.
  std::signal(SIGINT, AskStop);
  std::signal(SIGTERM, AskStop);
  bool behind = false;
  unsigned pause = 1;
  ForwardCounts total;
  while (!stopAsked) {
    ForwardCounts counts;
    const bool ok = forwarder.Pass(&counts, diagnostic, &error);
    total.sent += counts.sent;
    total.already += counts.already;
    total.refused += counts.refused;
    if (counts.sent > 0 || counts.refused > 0 || !ok || behind)
      std::printf("lormix: forwarded %llu record(s), %llu already there, %llu left%s\n",
                  static_cast<unsigned long long>(counts.sent), static_cast<unsigned long long>(counts.already),
                  static_cast<unsigned long long>(counts.left), Refused(counts.refused).c_str());
    if (counts.refused > 0) SayRefused(counts.refused);
    if (!ok && !behind) Say("forwarding falls behind (" + error + "); retrying");
    if (ok && behind) Say("forwarding caught up");
    std::fflush(stdout);
    behind = !ok;
    pause = ok ? 1 : std::min(pause * 2, 30u);
    for (unsigned tenth = 0; tenth < pause * 10 && !stopAsked; ++tenth)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("lormix: stopped; forwarded %llu record(s) in all, %llu already there%s\n",
              static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.already),
              Refused(total.refused).c_str());
  return behind ? kExitNotForwarded : total.refused > 0 ? kExitRefused : kExitSuccess;
}

namespace {

BackgroundForwarder* background = nullptr;
std::string backgroundFile;

void FinishBackground() {
  if (background == nullptr) return;
  // At most a short wait: the run is over, a dead database must not hold it.
  if (!background->Finish(5000))
    Say("the database has not confirmed the records of " + backgroundFile + " from line " +
        std::to_string(background->ConfirmedLines() + 1) + " on (the last pass did not end whole within 5 s): " +
        "they are safe in the file; run lormix forward " + backgroundFile + " --to DSN once it answers");
  background = nullptr;  // left to the process's end: its thread may be stuck on the network
}

}  // namespace

int StartBackgroundForwarding(const UpdateOptions& options) {
  std::string connection, error;
  if (!ResolveConnection(options.forward, &connection, &error)) {
    Say(error);
    return kExitUsage;
  }
  backgroundFile = options.record;
  background = new BackgroundForwarder(connection, options.record, Say, options.dbTimeout);
  std::atexit(FinishBackground);
  return kExitSuccess;
}
