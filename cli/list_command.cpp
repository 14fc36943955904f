// `lormix list`: the adapters present.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/front_end.h"
#include "link/adapter_select.h"
#include "status/shown_text.h"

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
  // The adapter's strings are its own: shown escaped, and cut so that each
  // adapter stays one line of 80 columns.
  const auto column = [](const char* text, size_t width) {
    std::string shown = text[0] ? ShownText(text, width) : "(unknown)";
    const size_t chars = ShownWidth(shown);
    if (chars < width) shown.append(width - chars, ' ');
    return shown;
  };
  for (const AdapterEntry& e : entries) {
    // "serial port": the system's serial driver has it (a /dev/ttyUSB* port
    // a terminal may be using); update takes it only when asked for it.
    const size_t serialWidth = std::clamp<size_t>(ShownWidth(ShownText(e.serialNumber)), 20, 40);
    std::printf("%s %s %s\n", column(e.serialNumber, serialWidth).c_str(), column(e.description, 24).c_str(),
                e.serialPort ? "serial port" : e.inUse ? "yes" : "no");
  }
  return kExitSuccess;
}
