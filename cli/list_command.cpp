// `lormix list`: the adapters present.
#include <cstdio>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "link/adapter_select.h"

int RunListCommand() {
  std::vector<AdapterEntry> entries;
  if (!AdapterEnumerate(&entries)) {
    std::fprintf(stderr, "lormix: %s\n", AdapterAccessAdvice());
    return kExitNoAdapter;
  }
  if (entries.empty()) {
    std::printf("No adapter found.\n");
    return kExitNoAdapter;
  }
  std::printf("%-20s %-24s %s\n", "SERIAL", "DESCRIPTION", "IN USE");
  for (const AdapterEntry& e : entries) {
    // "serial port": the system's serial driver has it (a /dev/ttyUSB* port
    // a terminal may be using); update takes it only when asked for it.
    std::printf("%-20s %-24s %s\n", e.serialNumber[0] ? e.serialNumber : "(unknown)",
                e.description[0] ? e.description : "(unknown)",
                e.serialPort ? "serial port" : e.inUse ? "yes" : "no");
  }
  return kExitSuccess;
}
