#include "cli/multi_display.h"

#include <cstdio>
#include <cstdlib>

#include "status/shown_text.h"

std::string WorkerLine(const LogChange& change) {
  switch (change.kind) {
    case LogChange::kAppend: return "L " + change.text + "\n";
    case LogChange::kReplace: return "P " + change.text + "\n";
    case LogChange::kClear: return "C\n";
    case LogChange::kNone: break;
  }
  return "";
}

std::string ExitLine(int code) { return "X " + std::to_string(code) + "\n"; }

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool Set(std::string& field, const std::string& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

std::string ShortIdentity(const std::string& identity) {
  if (!StartsWith(identity, "ID (")) return identity;
  const size_t close = identity.find(')');
  if (close == std::string::npos) return identity;
  std::string out = identity.substr(3, close - 2);
  const size_t level = identity.find(" S:", close);
  const size_t image = level == std::string::npos ? std::string::npos : identity.find(' ', level + 3);
  if (image != std::string::npos) out += identity.substr(image);
  return out;
}

namespace {

// An appended status line: where the cycle is.
bool ApplyLogLine(AdapterView& view, const std::string& text) {
  if (text == "Device searching...") return Set(view.state, "searching");
  if (text == "Device not detected.") return Set(view.state, "no device");
  if (text == "Device detected.") {
    view.identity.clear();
    view.percent = -1;
    view.state = "device";
    return true;
  }
  // The identity is read before and after the image; the first one names the device.
  if (StartsWith(text, "ID (")) return view.identity.empty() ? Set(view.identity, text) : false;
  if (text.find(" ver. ") != std::string::npos && view.state == "device")
    return Set(view.identity, view.identity.empty() ? text : view.identity + " " + text);
  if (text == "Bridge mode activated") return Set(view.state, "bridge");
  // The verify step's verdict after the final frame.
  if (text == "Verified o.k.") return Set(view.state, "verified");
  if (StartsWith(text, "Not verified")) return Set(view.state, "not verified");
  if (text == "Update done o.k.") {
    ++view.updated;
    view.lastResult = (view.state == "not verified" ? "committed, NOT verified " : "committed ") +
                      ShortIdentity(view.identity);
    view.state = "remove device";  // the outcome is the last result's
    return true;
  }
  // The logic ends a device already up to date as it ends a failure; the
  // line before tells them apart.
  if (text == "Device is up to date") return Set(view.state, "up to date");
  if (text == "Update error. Try again please." && view.state == "up to date") {
    view.lastResult = "up to date";
    if (!view.identity.empty()) view.lastResult.append(" ").append(ShortIdentity(view.identity));
    view.state = "remove device";
    return true;
  }
  if (text == "Update error. Try again please." || StartsWith(text, "Error")) {
    // The worker loop ends every failed cycle with "Update error": counted there, once.
    if (StartsWith(text, "Update error")) ++view.failed;
    view.lastResult = "failed: " + text;
    if (!view.identity.empty()) view.lastResult.append(" ").append(ShortIdentity(view.identity));
    view.state = "remove device";
    return true;
  }
  if (text.find("adapter") != std::string::npos || text.find("Adapter") != std::string::npos)
    return Set(view.state, text.find("o.k.") != std::string::npos ? "adapter open" : "no adapter");
  return false;
}

}  // namespace

bool ApplyWorkerLine(AdapterView& view, const std::string& line) {
  if (line == "C") {  // a new cycle: the device shown was the last one's
    const bool changed = view.percent != -1 || !view.identity.empty();
    view.percent = -1;
    view.identity.clear();
    return changed;
  }
  if (StartsWith(line, "L ")) return ApplyLogLine(view, line.substr(2));
  if (StartsWith(line, "P ")) {
    std::string stem;
    const int percent = LivePercent(line.substr(2), &stem);
    if (percent < 0) return Set(view.state, "reconnecting");
    const bool changed = percent != view.percent || view.state != "programming";
    view.percent = percent;
    view.state = "programming";
    return changed;
  }
  if (StartsWith(line, "X ")) {
    view.exitSaid = std::atoi(line.c_str() + 2);
    return false;
  }
  if (StartsWith(line, "lormix: ")) return Set(view.message, line.substr(8));
  return false;
}

std::string ShownSerial(const std::string& serial) { return ShownText(serial, kSerialShown); }

std::string DisplayLine(const AdapterView& view, int serialWidth) {
  const int tenths = view.percent < 0 ? 0 : view.percent / 10;
  // Built by append: GCC 12 warns falsely (-Wrestrict) on "[" + std::string(...).
  std::string bar = "[";
  bar.append(static_cast<size_t>(tenths), '#').append(static_cast<size_t>(10 - tenths), '.').append("]");
  char percent[16] = "   -";
  if (view.percent >= 0) std::snprintf(percent, sizeof percent, "%3d%%", view.percent);
  // Padded by the characters shown, not by bytes.
  std::string line = ShownSerial(view.serial);
  const size_t shown = ShownWidth(line);
  if (serialWidth > 0 && shown < static_cast<size_t>(serialWidth)) line.append(static_cast<size_t>(serialWidth) - shown, ' ');
  char state[32];
  std::snprintf(state, sizeof state, "  %-13s ", view.state.c_str());
  line += state + bar + " " + percent + "  " + std::to_string(view.updated) + " updated";
  if (view.failed > 0) line += ", " + std::to_string(view.failed) + " failed";
  line += ", last: " + ShownText(view.lastResult);
  if (view.restarts > 0) line += " (restarted " + std::to_string(view.restarts) + "x)";
  line += "  | " + (view.identity.empty() ? std::string("-") : ShownText(view.identity));
  return line;
}

std::string TotalsLine(int updated, int failed, size_t adapters, uint64_t elapsedMs) {
  const uint64_t seconds = elapsedMs / 1000;
  char text[160];
  std::snprintf(text, sizeof text, "total: %d updated, %d failed on %zu adapter(s), %llu:%02llu:%02llu elapsed",
                updated, failed, adapters, static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}
