// `lormix list`: the adapters present.
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "link/adapter_select.h"

int RunListCommand() {
  AdapterEntry entries[32];
  const int count = AdapterEnumerate(entries, 32);
  if (count < 0) {
    std::fprintf(stderr, "lormix: %s\n", AdapterAccessAdvice());
    return kExitNoAdapter;
  }
  if (count == 0) {
    std::printf("No adapter found.\n");
    return kExitNoAdapter;
  }
  std::printf("%-20s %-24s %s\n", "SERIAL", "DESCRIPTION", "IN USE");
  for (int i = 0; i < count; ++i) {
    const AdapterEntry& e = entries[i];
    std::printf("%-20s %-24s %s\n", e.serialNumber[0] ? e.serialNumber : "(unknown)",
                e.description[0] ? e.description : "(unknown)", e.inUse ? "yes" : "no");
  }
  return kExitSuccess;
}
