#include "update/programming.h"

#include <cstdio>
#include <cstring>

#include "status/status_log.h"
#include "update/cycle_events.h"
#include "update/device_identity.h"
#include "link/frame_exchange.h"
#include "host/host_services.h"
#include "update/update_data.h"

uint8_t DeferredFrame[kDeferredFrameSize];
uint32_t deferredLength = 0;

constexpr int kAttempts = 5;
constexpr uint32_t kRetryPauseMs = 200;
constexpr uint32_t kLongWriteReplyWindowMs = 800;  // entry type 2

// Reply codes, the digit after 'R' in reply bytes 3 and 4.
constexpr uint8_t kCodeImage = '8';
constexpr uint8_t kCodeImageR5 = '5';
constexpr uint8_t kCodeFinal = '6';

static bool ReplyHasCode(uint8_t digit) {
  return ReceiveBuffer[3] == 'R' && ReceiveBuffer[4] == digit;
}

// The slot walk of SelectUpdateImage; `report` writes its lines.
static int WalkImageSlots(const DeviceIdentity& device, bool report) {
  char line[260];
  for (int slot = 0; slot < kImageSlots; ++slot) {
    const uint8_t* image = updateDataSet->imageTable[slot];
    if (image == nullptr) continue;
    const uint8_t marker = ImageMarker(image);
    if (marker == kMarkerDisabled) continue;
    if (marker != kMarkerValid) {
      std::snprintf(line, sizeof line, "Error - pu[0]!=0x01 (%02X)", marker);
      if (report) AppendStatusLine(line);
      continue;
    }
    if (ImageH(image) != device.codeH || ImageB(image) != device.codeB) continue;
    const uint32_t imageS = ImageS(image);
    if (!(device.codeS <= imageS || imageS == kAnyLevel)) continue;

    const uint8_t* version = updateDataSet->versionTable[slot];
    std::snprintf(line, sizeof line, "%s ver. %02X.%02X", updateDataSet->nameTable[slot],
                  version[1], version[0]);
    if (report) AppendStatusLine(line);
    return device.codeS == imageS ? -2 : slot;
  }
  return -1;
}

int SelectUpdateImage() { return WalkImageSlots(DeviceInfo, true); }

int FindUpdateImage(const DeviceIdentity& device) { return WalkImageSlots(device, false); }

static void ShowProgress(int percent) {
  char line[260];
  std::snprintf(line, sizeof line, "Programming, please wait (%3d%%)", percent);
  ReplaceStatusLine(line);
  EmitCycleEventKind(CycleEventKind::kProgress, percent);
}

// The choice as an event: the image's name and version, the level it brings,
// and the identity it was chosen for.
static void EmitChoice(CycleEventKind kind, int slot) {
  static char version[8];
  CycleEvent event{kind};
  event.identity = DeviceInfo;
  if (slot >= 0) {
    const uint8_t* v = updateDataSet->versionTable[slot];
    std::snprintf(version, sizeof version, "%02X.%02X", v[1], v[0]);
    event.image = updateDataSet->nameTable[slot];
    event.version = version;
    event.level = ImageS(updateDataSet->imageTable[slot]);
  }
  EmitCycleEvent(event);
}

// Entries up to the end entry (not counted) or the walk limit.
static int CountEntries(const uint8_t* entry) {
  int count = 0;
  while (count < kMaxEntries && EntryType(entry) != 0) {
    ++count;
    entry = NextEntry(entry);
  }
  return count;
}

// Up to five exchanges of the frame now in TransmitFrame; true once one brings
// the expected reply code.
static bool SendWithRetries(uint32_t timeoutMs, uint8_t code, int* lastResult) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *lastResult = ExchangeFrame(timeoutMs);
    if (*lastResult == 0 && ReplyHasCode(code)) return true;
    HostSleep(kRetryPauseMs);
  }
  return false;
}

static void EmitAnswer(FinalAnswer answer, int unanswered) {
  CycleEvent event{CycleEventKind::kFinalAnswered};
  event.answer = answer;
  event.value = unanswered;
  EmitCycleEvent(event);
}

static void LoadFrame(const uint8_t* frame, uint32_t length) {
  std::memcpy(TransmitFrame, frame, length);
  txLength = length;
}

int ProgramDevice() {
  const int slot = SelectUpdateImage();
  if (slot == -2) {
    AppendStatusLine("Device is up to date");
    EmitChoice(CycleEventKind::kUpToDate, -1);
    return kResultUpToDate;
  }
  if (slot < 0) {
    AppendStatusLine("Error: No update data found");
    EmitChoice(CycleEventKind::kNoImage, -1);
    return kResultNoImage;
  }
  EmitChoice(CycleEventKind::kImageChosen, slot);

  AppendStatusLine("");
  ShowProgress(0);

  const uint8_t* entry = FirstEntry(updateDataSet->imageTable[slot]);
  const int count = CountEntries(entry);
  int nextPercent = 0;

  for (int index = 0; index < kMaxEntries; ++index, entry = NextEntry(entry)) {
    const int type = EntryType(entry);
    if (type == 0) break;
    if (type >= 6) continue;
    if (type == 4) return 0;

    const uint32_t length = EntryLength(entry);
    if (type == 3) {
      std::memcpy(DeferredFrame, EntryFrame(entry), length);
      deferredLength = length;
    } else {
      LoadFrame(EntryFrame(entry), length);
      const uint32_t timeoutMs = type == 2 ? kLongWriteReplyWindowMs : kReplyWindowMs;
      const uint8_t code = type == 5 ? kCodeImageR5 : kCodeImage;
      int lastResult = 0;
      if (!SendWithRetries(timeoutMs, code, &lastResult)) {
        AppendStatusLine("Error_flash_prog_1 !!!");
        EmitCycleEventKind(CycleEventKind::kFrameRefused);
        return kResultFrameRefused;
      }
    }

    while (nextPercent * count / 100 <= index) {
      ShowProgress(nextPercent);
      ++nextPercent;
    }
  }

  ShowProgress(100);
  return 0;
}

int SendDeferredFrame() {
  if (deferredLength == 0) return 0;
  LoadFrame(DeferredFrame, deferredLength);
  // As SendWithRetries, telling when the frame first went out (a stop lands
  // on a write, so once the first exchange returns the frame is on the line)
  // and how the device answered it.
  int lastResult = 0;
  int unanswered = 0;  // attempts without a valid reply: one of them may have committed
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    lastResult = ExchangeFrame(kReplyWindowMs);
    if (attempt == 0) EmitCycleEventKind(CycleEventKind::kFinalSent);
    if (lastResult == 0 && ReplyHasCode(kCodeFinal)) {
      EmitAnswer(FinalAnswer::kCommitted, unanswered);
      return kResultUpdated;
    }
    if (lastResult != 0) ++unanswered;
    HostSleep(kRetryPauseMs);
  }
  // A valid reply that is not R6 is the device refusing the final frame.
  EmitAnswer(lastResult == 1 ? FinalAnswer::kNoEcho : lastResult == 2 ? FinalAnswer::kNoReply : FinalAnswer::kRefused,
             unanswered);
  return lastResult != 0 ? lastResult : kResultFinalRefused;
}
