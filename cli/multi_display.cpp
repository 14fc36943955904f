/*
 * Carries what a worker's cycle tells to the supervisor as lines of text and folds them back into
 * one row per adapter. On the worker's side EventLine and ExitLine write the lines; on the
 * supervisor's, ApplyWorkerLine splits one and updates an AdapterView, which DisplayLine draws.
 * EventText and ApplyEvent are the two ends of the same wording, so a word or a field order
 * changed in one must change in the other. The view remembers the cycle between lines, so lines
 * have to be applied in the order they were written.
 */
#include "cli/multi_display.h"

#include <cstdio>
#include <cstdlib>

#include <vector>

#include "status/shown_text.h"

namespace {

// ApplyEvent compares the "a" literally to pick the image of the device at the adapter.
const char* DeviceWord(EventDevice device) { return device == EventDevice::kBehindBridge ? "b" : "a"; }

const char* AnswerWord(FinalAnswer answer) {
  switch (answer) {
    case FinalAnswer::kCommitted: return "r6";
    case FinalAnswer::kNoEcho: return "no-echo";
    case FinalAnswer::kNoReply: return "no-reply";
    case FinalAnswer::kRefused: return "refused";
  }
  // Reached by a value outside the enumerators: the line still gets a word in that field.
  return "?";
}

const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kVerified: return "verified";
    case Verdict::kNotVerified: return "not-verified";
    case Verdict::kNotTaken: return "not-taken";
    case Verdict::kOtherUnit: return "other-unit";
  }
  return "?";
}

// Gives four fields, such as "00012:00345 0A21 0235 0100"; with "id" and the device word before
// them they make the six that IdentityText requires. The widths are minimums, and even full 32-bit
// values (48 characters) fit the buffer.
std::string IdentityFields(const DeviceIdentity& id) {
  char text[64];
  std::snprintf(text, sizeof text, "%05u:%05u %04X %04X %04X", static_cast<unsigned>(id.idA),
                static_cast<unsigned>(id.idB), static_cast<unsigned>(id.codeH), static_cast<unsigned>(id.codeB),
                static_cast<unsigned>(id.codeS));
  return text;
}

// The text of one event line, without "E " and the newline.
std::string EventText(const CycleEvent& e) {
  const std::string d = DeviceWord(e.device);
  switch (e.kind) {
    case CycleEventKind::kAdapterWaiting: return "wait";
    case CycleEventKind::kAdapterOpened: return "open";
    case CycleEventKind::kSearching: return "search";
    case CycleEventKind::kDetected: return "found";
    case CycleEventKind::kNotDetected: return "none";
    case CycleEventKind::kIdentityRead: return "id " + d + " " + IdentityFields(e.identity);
    case CycleEventKind::kIdentityUnread: return "unread " + d;
    case CycleEventKind::kBridgeOn: return "bridge";
    case CycleEventKind::kNoDeviceBehind: return "direct";
    case CycleEventKind::kImageChosen:
      // A null version or name becomes "-", because ApplyEvent takes an image line only with four
      // fields or more. The name goes last since it may contain spaces, which the reader joins
      // again.
      return "image " + d + " " + (e.version != nullptr ? e.version : "-") + " " + (e.image != nullptr ? e.image : "-");
    case CycleEventKind::kUpToDate: return "uptodate " + d;
    case CycleEventKind::kNoImage: return "noimage " + d;
    case CycleEventKind::kProgress: return "progress " + std::to_string(e.value);
    case CycleEventKind::kFrameRefused: return "refused";
    case CycleEventKind::kDeviceChanged: return "changed";
    case CycleEventKind::kFinalSent: return "sent " + d;
    case CycleEventKind::kFinalAnswered: return "answer " + d + " " + AnswerWord(e.answer);
    case CycleEventKind::kVerifyStart: return "verify";
    case CycleEventKind::kVerdict: return "verdict " + d + " " + VerdictWord(e.verdict);
    case CycleEventKind::kCycleEnd: return "end " + std::to_string(e.value);
  }
  return "?";
}

}  // namespace

std::string EventLine(const CycleEvent& event) { return "E " + EventText(event) + "\n"; }

std::string ExitLine(int code) { return "X " + std::to_string(code) + "\n"; }

namespace {

// rfind from position 0 can match only at the start, so a long line is not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The result says whether the value differed; ApplyEvent passes it on, so a repeated event does
// not count as a change.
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
  // The ")" of "ID (00012:00345)" is at index 15, so 13 characters from index 3 give
  // "(00012:00345)", both brackets included.
  std::string out = identity.substr(3, close - 2);
  const size_t level = identity.find(" S:", close);
  // Skipping the three characters of " S:" makes the search find the space after the S value.
  // Without an image there is no such space, and the result is the numbers alone.
  const size_t image = level == std::string::npos ? std::string::npos : identity.find(' ', level + 3);
  if (image != std::string::npos) out += identity.substr(image);
  return out;
}

// One good verdict sets the first flag and one bad verdict the second, so a single bad one decides
// whatever the order. A cycle without a verdict counts as not verified.
bool CycleVerified(const AdapterView& view) { return view.cycleVerified && !view.cycleUnverified; }

const char* CommittedWords(const AdapterView& view) {
  return CycleVerified(view) ? "committed, verified" : "committed, NOT verified";
}

namespace {

// The words after "E ", split at single spaces.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t space; (space = text.find(' ', start)) != std::string::npos; start = space + 1)
    out.push_back(text.substr(start, space - start));
  // The last field is added even when empty, so the result has at least one element and ApplyEvent
  // may read f[0] unchecked. Two spaces in a row give an empty field between them.
  out.push_back(text.substr(start));
  return out;
}

// "ID (00012:00345) H:0A21 B:0235 S:0100", as the log shows it and the
// table has always shown it, from an "id" line's fields.
std::string IdentityText(const std::vector<std::string>& f) {
  // f[0] is "id" and f[1] the device word. A short line gives an empty text, which leaves the
  // still empty identity unchanged.
  if (f.size() < 6) return "";
  return "ID (" + f[2] + ") H:" + f[3] + " B:" + f[4] + " S:" + f[5];
}

// A new cycle on the adapter: the device shown was the last one's.
bool NewCycle(AdapterView& view, const char* state) {
  // Compared before the fields are reset, or the old values would be lost. The verdict flags are
  // left out because DisplayLine does not read them.
  const bool changed = view.percent != -1 || !view.identity.empty() || view.state != state;
  view.percent = -1;
  view.identity.clear();
  view.cycleVerified = view.cycleUnverified = false;
  view.state = state;
  return changed;
}

// What a failed cycle's result means in the table, the display's one map of them.
std::string FailureWords(int result) {
  switch (result) {
    case kResultDeviceLost: return "device lost: no echo of the final frame";
    case kResultFinalRefused: return "final frame not accepted";
    case kResultIdentity: return "identity not read, or another unit";
    case kResultNoImage: return "no image fits";
    case kResultFrameRefused: return "an image frame refused five times";
    case kResultNotTaken: return "did not take the firmware";
    default: return "result " + std::to_string(result);
  }
}

// The worker loop's cycle ended with `result`.
bool CycleEnded(AdapterView& view, int result) {
  // The leading space belongs to the device text, so a cycle with no identity read leaves no
  // trailing space in the result.
  const std::string device = view.identity.empty() ? "" : " " + ShortIdentity(view.identity);
  switch (result) {
    case kResultDeviceLost: return false;  // the worker loop starts again at once
    case kResultUpdated:
      ++view.updated;
      // Relies on the verdict lines having come before the "end" line. With "verified" for a and
      // "not-taken" for b, updated goes up by one, verified stays, and the result reads
      // "committed, NOT verified".
      if (CycleVerified(view)) ++view.verified;
      view.lastResult = CommittedWords(view) + device;
      break;
    case kResultUpToDate: view.lastResult = "up to date" + device; break;
    default:
      ++view.failed;
      view.lastResult = "failed: " + FailureWords(result) + device;
      break;
  }
  view.state = "remove device";  // the outcome is the last result's
  return true;
}

// While the state is "verifying", the probe, identity and bridge lines are ignored: a "found"
// taken then would start a new cycle and wipe the identity and verdicts of the device being
// verified. "wait" and "open" still take effect. An unknown word changes nothing.
bool ApplyEvent(AdapterView& view, const std::vector<std::string>& f) {
  const std::string& kind = f[0];
  if (kind == "wait") return Set(view.state, "no adapter");
  if (kind == "open") return NewCycle(view, "adapter open");
  if (kind == "search") return view.state == "verifying" ? false : Set(view.state, "searching");
  if (kind == "none") return view.state == "verifying" ? false : Set(view.state, "no device");
  if (kind == "found") return view.state == "verifying" ? false : NewCycle(view, "device");
  // The first identity of a cycle names the device (through a bridge, the
  // bridge device).
  if (kind == "id") return view.identity.empty() && view.state != "verifying" ? Set(view.identity, IdentityText(f)) : false;
  if (kind == "bridge") return view.state == "verifying" ? false : Set(view.state, "bridge");
  // The image of the device whose identity is shown (the one at the
  // adapter): "... TQ410_EN ver. 01.20".
  if (kind == "image" && f.size() >= 4 && f[1] == "a" && view.identity.find(" ver. ") == std::string::npos) {
    // Fields has split a name with spaces into several fields; they are joined again here.
    std::string name = f[3];
    for (size_t k = 4; k < f.size(); ++k) name += " " + f[k];
    // From "image a 01.20 TQ410_EN" the identity gains "TQ410_EN ver. 01.20". The " ver. " it now
    // holds keeps a second image line from adding another.
    return Set(view.identity, (view.identity.empty() ? "" : view.identity + " ") + name + " ver. " + f[2]);
  }
  if (kind == "uptodate") return Set(view.state, "up to date");
  if (kind == "noimage") return Set(view.state, "no image");
  if (kind == "progress" && f.size() >= 2) {
    const int percent = std::atoi(f[1].c_str());
    const bool changed = percent != view.percent || view.state != "programming";
    view.percent = percent;
    view.state = "programming";
    return changed;
  }
  if (kind == "verify") return Set(view.state, "verifying");
  if (kind == "verdict" && f.size() >= 3) {
    // The flags are set before the early return below, so a verdict that is not displayed still
    // counts in CycleVerified.
    const bool verified = f[2] == "verified";
    if (verified) view.cycleVerified = true;
    else view.cycleUnverified = true;
    // Of several devices the table shows a verdict other than "verified".
    if (verified && view.state != "verifying") return false;
    // The first verdict replaces "verifying"; a later "verified" is then dropped, while a later
    // bad one still gets here. So "verified" then "not-taken" shows "not taken", and so does the
    // reverse order.
    return Set(view.state, verified ? "verified" : f[2] == "not-verified" ? "not verified" : f[2] == "not-taken" ? "not taken" : "other unit");
  }
  if (kind == "end" && f.size() >= 2) return CycleEnded(view, std::atoi(f[1].c_str()));
  return false;
}

}  // namespace

bool ApplyWorkerLine(AdapterView& view, const std::string& line) {
  if (StartsWith(line, "E ")) return ApplyEvent(view, Fields(line.substr(2)));
  if (StartsWith(line, "X ")) {
    // Stored for the supervisor and not drawn, hence no change reported.
    view.exitSaid = std::atoi(line.c_str() + 2);
    return false;
  }
  if (StartsWith(line, "lormix: ")) return Set(view.message, line.substr(8));
  return false;
}

std::string ShownSerial(const std::string& serial) { return ShownText(serial, kSerialShown); }

std::string DisplayLine(const AdapterView& view, int serialWidth) {
  // Whole tens only: 47 percent fills four cells and leaves six dots. With no image being written
  // (-1) the bar is empty.
  const int tenths = view.percent < 0 ? 0 : view.percent / 10;
  // Built by append: GCC 12 warns falsely (-Wrestrict) on "[" + std::string(...).
  std::string bar = "[";
  bar.append(static_cast<size_t>(tenths), '#').append(static_cast<size_t>(10 - tenths), '.').append("]");
  // Four characters, as wide as "%3d%%" prints up to 100, so the columns after it stay in place.
  char percent[16] = "   -";
  if (view.percent >= 0) std::snprintf(percent, sizeof percent, "%3d%%", view.percent);
  // Padded by the characters shown, not by bytes.
  std::string line = ShownSerial(view.serial);
  const size_t shown = ShownWidth(line);
  // The sign is tested before the cast, since a negative width would turn into a huge size_t. A
  // serial wider than the column is left as it is.
  if (serialWidth > 0 && shown < static_cast<size_t>(serialWidth)) line.append(static_cast<size_t>(serialWidth) - shown, ' ');
  char state[32];
  // "%-13s" pads but does not cut; "remove device" fills the 13 exactly, and a longer state would
  // push the bar to the right.
  std::snprintf(state, sizeof state, "  %-13s ", view.state.c_str());
  line += state + bar + " " + percent + "  " + std::to_string(view.updated) + " updated";
  if (view.failed > 0) line += ", " + std::to_string(view.failed) + " failed";
  line += ", last: " + ShownText(view.lastResult);
  if (view.restarts > 0) line += " (restarted " + std::to_string(view.restarts) + "x)";
  line += "  | " + (view.identity.empty() ? std::string("-") : ShownText(view.identity));
  return line;
}

std::string TotalsLine(int updated, int verified, int failed, size_t adapters, uint64_t elapsedMs) {
  // Part seconds are dropped and the hours do not wrap at a day: 3725900 ms shows as 1:02:05, and
  // 25 hours as 25:00:00.
  const uint64_t seconds = elapsedMs / 1000;
  char text[160];
  std::snprintf(text, sizeof text,
                "total: %d updated (%d verified), %d failed on %zu adapter(s), %llu:%02llu:%02llu elapsed", updated,
                verified, failed, adapters, static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}
