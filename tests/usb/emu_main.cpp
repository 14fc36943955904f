// lormix-usb-emu: runs a command with emulated FT232R adapters on the USB
// device-file interface (see usb_ft232r.h), then reports what the adapters and
// the simulated devices behind them went through.
//
// Exit code: the command's own (128 + signal when it was killed by one);
// 125 when the emulation could not be set up or the options are wrong.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/scenarios.h"
#include "tests/usb/usb_ft232r.h"

namespace {

constexpr int kSetupFailed = 125;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: lormix-usb-emu [OPTIONS] -- COMMAND [ARGS...]\n"
               "Runs COMMAND with emulated FT232R USB UART adapters (umockdev), each with the\n"
               "simulated line and TQ410 devices of a scenario behind it, on the real clock.\n"
               "\n"
               "  --adapters N               how many adapters (default 1, at most 32)\n"
               "  --serials A,B,...          their serial numbers (default LMXU0001, LMXU0002, ...);\n"
               "                             any bytes but the comma, at most 126 reach USB\n"
               "  --description TEXT         every adapter's product string (default FT232R USB UART)\n"
               "  --scenario NAME[,NAME...]  scenario behind each adapter; one name serves all\n"
               "  --unbound K[,K...]         adapters K (1..N) start without the kernel's serial\n"
               "                             driver (ftdi_sio) bound, as after an earlier run;\n"
               "                             the others start as a kernel binds a new adapter\n"
               "  --unplug-after-ms T        unplug every adapter T ms after COMMAND starts\n"
               "  --unplug-after-bytes N     unplug every adapter once N bytes went to the line\n"
               "  --unplug-adapter K         unplug only adapter K (1..N), after its own bytes\n"
               "  --kill-after-bytes N       run COMMAND in a process group of its own and kill\n"
               "                             the whole group (SIGKILL) once N bytes went to the line\n"
               "  --interrupt-after-bytes N  send COMMAND SIGINT once N bytes went to the line\n"
               "  --interrupt-after-commits N  send COMMAND SIGINT once devices made N commits\n"
               "  --interrupt-after-records FILE N  send COMMAND SIGINT once the record file FILE\n"
               "                             holds N records of a device that took its image\n"
               "                             (state committed or acknowledged): the host has then\n"
               "                             read each R6, which a stop at the commits may precede\n"
               "  --result FILE              write the final report to FILE as well (with a last\n"
               "                             line: wall time, CPU of COMMAND and its children, CPU\n"
               "                             of the emulation, and the nice values of both: the\n"
               "                             emulation runs 10 below COMMAND when the system\n"
               "                             allows it, as root)\n"
               "  --unit-ids                 adapter K's device has ID (12:344+K), a unit of its own\n"
               "                             (default: every device is 12:345)\n"
               "  --help                     this text\n"
               "\n"
               "Scenarios:");
  for (const auto& s : sim::ScenarioList()) std::fprintf(out, " %s", s.name);
  std::fprintf(out, " %s", usbemu::kNoImageScenario);
  std::fprintf(out,
               "\nEnvironment: LORMIX_USB_EMU_CALLS=FILE writes a line per device file opened\n"
               "and closed, interface claimed and released, serial driver detached and\n"
               "request refused, with the time and the calling process's id.\n"
               "Exit code: COMMAND's own, 128+N when a signal N ended it, 125 when the\n"
               "emulation could not be set up.\n");
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

bool Number(const char* text, long long* value) {
  char* end = nullptr;
  *value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *value >= 0;
}

// Commits made by every simulated device so far ("commits=N" of their lines).
// Records in `path` of a device the host saw take its image.
long long TakenRecords(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  long long taken = 0;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (line.find("\"state\":\"committed\"") != std::string::npos ||
        line.find("\"state\":\"acknowledged\"") != std::string::npos)
      ++taken;
    line.clear();
  }
  std::fclose(file);
  return taken;
}

long long Commits() {
  long long total = 0;
  for (size_t i = 0; i < usbemu::AdapterCount(); ++i)
    for (const std::string& line : usbemu::State(i).devices)
      if (const size_t at = line.find("commits="); at != std::string::npos)
        total += std::atoll(line.c_str() + at + 8);
  return total;
}

// Bytes sent to the line by every adapter, or by adapter `only` (0-based).
uint64_t BytesToLine(long long only = -1) {
  uint64_t total = 0;
  for (size_t i = 0; i < usbemu::AdapterCount(); ++i)
    if (only < 0 || static_cast<long long>(i) == only) total += usbemu::BytesToDevice(i);
  return total;
}

long long CpuMs(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  long long adapters = 1, unplugMs = -1, unplugBytes = -1, interruptBytes = -1, interruptCommits = -1;
  long long interruptRecords = -1;
  std::string recordPath;
  long long unplugAdapter = 0, killBytes = -1;
  std::vector<std::string> serials, scenarios;
  std::vector<long long> unbound;  // 1-based
  std::string resultPath, description = "FT232R USB UART";
  bool unitIds = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--help") {
      Usage(stdout);
      return 0;
    }
    if (option == "--unit-ids") {
      unitIds = true;
      continue;
    }
    const bool hasValue = i + 1 < argc;
    bool ok = hasValue;
    if (!hasValue) {
    } else if (option == "--adapters") {
      ok = Number(argv[++i], &adapters) && adapters >= 1 && adapters <= 32;
    } else if (option == "--unbound") {
      for (const std::string& k : Split(argv[++i])) {
        long long n = 0;
        ok = ok && Number(k.c_str(), &n) && n >= 1;
        unbound.push_back(n);
      }
    } else if (option == "--serials") {
      serials = Split(argv[++i]);
    } else if (option == "--description") {
      description = argv[++i];
    } else if (option == "--scenario") {
      scenarios = Split(argv[++i]);
    } else if (option == "--unplug-after-ms") {
      ok = Number(argv[++i], &unplugMs);
    } else if (option == "--unplug-after-bytes") {
      ok = Number(argv[++i], &unplugBytes);
    } else if (option == "--unplug-adapter") {
      ok = Number(argv[++i], &unplugAdapter) && unplugAdapter >= 1;
    } else if (option == "--kill-after-bytes") {
      ok = Number(argv[++i], &killBytes);
    } else if (option == "--interrupt-after-bytes") {
      ok = Number(argv[++i], &interruptBytes);
    } else if (option == "--interrupt-after-commits") {
      ok = Number(argv[++i], &interruptCommits);
    } else if (option == "--interrupt-after-records") {
      ok = i + 2 < argc;
      if (ok) {
        recordPath = argv[++i];
        ok = Number(argv[++i], &interruptRecords);
      }
    } else if (option == "--result") {
      resultPath = argv[++i];
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "lormix-usb-emu: bad option \"%s\"; see lormix-usb-emu --help\n",
                   option.c_str());
      return kSetupFailed;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "lormix-usb-emu: no command; give it after --\n");
    return kSetupFailed;
  }
  if (!usbemu::UnderPreload()) {
    usbemu::RunUnderPreload(argv);
    std::perror("lormix-usb-emu: cannot run under umockdev's preload library");
    return kSetupFailed;
  }

  std::vector<usbemu::AdapterSpec> specs(static_cast<size_t>(adapters));
  for (size_t n = 0; n < specs.size(); ++n) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "LMXU%04u", static_cast<unsigned>(n + 1));
    specs[n].serial = n < serials.size() ? serials[n] : serial;
    specs[n].description = description;
    for (long long k : unbound)
      if (k == static_cast<long long>(n + 1)) specs[n].serialDriver = false;
    if (!scenarios.empty()) specs[n].scenario = scenarios[scenarios.size() == 1 ? 0 : n % scenarios.size()];
    if (unitIds) specs[n].unitIdB = 345 + static_cast<int>(n);
  }
  std::string error;
  if (!usbemu::Start(specs, &error)) {
    std::fprintf(stderr, "lormix-usb-emu: %s; see lormix-usb-emu --help\n", error.c_str());
    return kSetupFailed;
  }

  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (killBytes >= 0) setpgid(0, 0);  // the whole group can be killed at once
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "lormix-usb-emu: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  if (child < 0) {
    std::perror("lormix-usb-emu: fork");
    return kSetupFailed;
  }

  if (killBytes >= 0) setpgid(child, child);  // whichever of the two runs first
  bool unplugged = false, interrupted = false, killed = false;
  int status = 0;
  // The devices' commits are read from their full state (a checksum of each
  // flash): every 50 ms, not at every turn, which would hold up the emulation.
  long long commits = 0, records = 0;
  auto lastCommitCheck = started;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    const uint64_t sent = BytesToLine();
    const uint64_t sentByUnplugged = BytesToLine(unplugAdapter - 1);
    if (!unplugged && ((unplugMs >= 0 && elapsed >= unplugMs) ||
                       (unplugBytes >= 0 && sentByUnplugged >= static_cast<uint64_t>(unplugBytes)))) {
      unplugged = true;
      for (size_t n = 0; n < usbemu::AdapterCount(); ++n)
        if (unplugAdapter == 0 || static_cast<long long>(n) == unplugAdapter - 1) usbemu::Unplug(n);
      std::fprintf(stderr, "lormix-usb-emu: %s unplugged after %lld ms, %llu bytes\n",
                   unplugAdapter == 0 ? "adapters" : ("adapter " + std::to_string(unplugAdapter)).c_str(),
                   static_cast<long long>(elapsed), static_cast<unsigned long long>(sentByUnplugged));
    }
    if (!killed && killBytes >= 0 && sent >= static_cast<uint64_t>(killBytes)) {
      killed = true;
      kill(-child, SIGKILL);
      std::fprintf(stderr, "lormix-usb-emu: process group killed after %lld ms, %llu bytes\n",
                   static_cast<long long>(elapsed), static_cast<unsigned long long>(sent));
    }
    if ((interruptCommits >= 0 || interruptRecords >= 0) &&
        std::chrono::steady_clock::now() - lastCommitCheck >= std::chrono::milliseconds(50)) {
      if (interruptCommits >= 0) commits = Commits();
      if (interruptRecords >= 0) records = TakenRecords(recordPath);
      lastCommitCheck = std::chrono::steady_clock::now();
    }
    if (!interrupted && ((interruptBytes >= 0 && sent >= static_cast<uint64_t>(interruptBytes)) ||
                         (interruptCommits >= 0 && commits >= interruptCommits) ||
                         (interruptRecords >= 0 && records >= interruptRecords))) {
      interrupted = true;
      kill(child, SIGINT);
      std::fprintf(stderr, "lormix-usb-emu: SIGINT sent after %lld ms, %llu bytes\n",
                   static_cast<long long>(elapsed), static_cast<unsigned long long>(sent));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const long long wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  // The group's stragglers (none unless COMMAND left some) before the usage is read.
  if (killed) {
    while (waitpid(-child, nullptr, WNOHANG) > 0) {
    }
  }
  usbemu::Poll();

  std::vector<std::string> report = usbemu::Describe();
  rusage command{}, self{};
  getrusage(RUSAGE_CHILDREN, &command);
  getrusage(RUSAGE_SELF, &self);
  const usbemu::Priority priority = usbemu::LastPriority();
  report.push_back("wall=" + std::to_string(wallMs) + "ms command-cpu=" + std::to_string(CpuMs(command)) +
                   "ms emulation-cpu=" + std::to_string(CpuMs(self)) + "ms command-nice=" +
                   std::to_string(priority.commandNice) + " emulation-nice=" + std::to_string(priority.emulationNice));
  FILE* result = resultPath.empty() ? nullptr : std::fopen(resultPath.c_str(), "w");
  for (const std::string& line : report) {
    std::fprintf(stderr, "lormix-usb-emu: %s\n", line.c_str());
    if (result != nullptr) std::fprintf(result, "%s\n", line.c_str());
  }
  if (result != nullptr) std::fclose(result);
  usbemu::Stop();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
