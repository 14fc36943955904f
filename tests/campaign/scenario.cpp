/*
 * Turns a seed into one complete campaign scenario and prints it as text. Draw passes a single
 * random stream by reference through every helper, so the order of the draws is part of what a
 * seed means: an extra or moved draw changes all that follow it. The release is drawn first and
 * bound into the data set, because the devices, their refusals and the traffic estimate are then
 * drawn by looking at that bound table. ReadImage and ExpectedSlot are the reading side of the
 * same image format that MakeImage writes, and Describe uses ReadImage as well.
 */
#include "tests/campaign/scenario.h"

#include <cstdio>

#include "tests/test_release.h"

namespace campaign {

using sim::FaultRandom;

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The H codes of generated images. Devices of unknown type draw 0 or 0x0B00 to 0x0B0F instead, so
// they match none of these.
constexpr uint16_t kTypes[] = {0x0A21, 0x0A22, 0x0A23};
constexpr uint16_t kDeviceB = 0x0235;
// An image with this S takes a device of any level in ExpectedSlot, except one whose own S is the
// same value, which counts as equal.
constexpr uint16_t kAnyLevel = 0xFEED;

}  // namespace

// Walks the entries after the 16-byte header and sorts their frames. Only a pointer is passed,
// with no size, so the image must be well formed and end with a type 0 entry.
ImageFacts ReadImage(const uint8_t* image) {
  ImageFacts facts;
  facts.marker = image[0];
  facts.valid = image[0] == 0x01;
  facts.h = Le16(image + 6);
  facts.b = Le16(image + 8);
  facts.s = Le16(image + 10);
  const uint8_t* entry = image + 16;
  bool stopped = false;
  // The cap counts entries, not bytes; it ends the walk when no end entry turns up.
  for (int count = 0; count < 4100; ++count) {
    const int type = entry[0] & 0x0F;
    if (type == 0) break;  // the end entry is one byte: read nothing after it
    // Types 6 to 15 are two bytes long with no payload. Their high nibble may hold anything, so it
    // must not be taken for a length.
    if (type >= 6) {
      entry += 2;
      continue;
    }
    // The length has 12 bits: high nibble of the first byte, then the second byte. Bytes 0x12 0x2C
    // are type 2 with length 0x12C, a frame of 300 bytes.
    const size_t length = static_cast<size_t>(entry[0] >> 4) << 8 | entry[1];
    const Bytes frame(entry + 2, entry + 2 + length);
    // The payload of the stop entry itself is dropped. Whatever frame follows goes to afterStop, a
    // type 3 one too, so it can't replace the commit found earlier.
    if (type == 4) {
      stopped = true;
    } else if (stopped) {
      facts.afterStop.push_back(frame);
    } else if (type == 3) {
      facts.commit = frame;
      if (frame.size() >= 7) facts.commitLevel = Le16(&frame[5]);
    } else {
      // writes and timeoutsMs grow together, so one index serves both.
      facts.writes.push_back(frame);
      facts.timeoutsMs.push_back(type == 2 ? 800 : 200);
      // The device stages a block at address 0 afresh, or at the end of what it holds.
      if (frame.size() >= 11) {
        // The data lies between the 9 leading bytes and the last 2, hence the minimum of 11.
        // Blocks of 300 bytes at 0 and 100 at 300 give 400 bytes of flash; a further block at 500
        // would leave a gap and is not staged.
        const uint32_t address = Le32(&frame[5]);
        if (address == 0) facts.flash.clear();
        if (address == facts.flash.size())
          facts.flash.insert(facts.flash.end(), frame.begin() + 9, frame.end() - 2);
      }
    }
    entry += 2 + length;
  }
  return facts;
}

// Gives the first slot whose image suits the device, -2 if that image has the device's own level,
// or -1 if none suits. Slot order decides: with S 0x0110 in slot 0 and 0x0130 in slot 2 under the
// same H and B, a device at 0x0120 passes slot 0 and gets 2, one at 0x0110 stops at slot 0 with
// -2, and one at 0x0140 gets -1.
int ExpectedSlot(const UpdateDataSet& set, uint16_t h, uint16_t b, uint16_t s) {
  for (int slot = 0; slot < kImageSlots; ++slot) {
    const uint8_t* image = set.imageTable[slot];
    if (image == nullptr || image[0] != 0x01) continue;
    const uint16_t imageS = Le16(image + 10);
    if (Le16(image + 6) != h || Le16(image + 8) != b) continue;
    if (s <= imageS || imageS == kAnyLevel) return s == imageS ? -2 : slot;
  }
  return -1;
}

const char* EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kDeviceUnplug: return "device unplugged";
    case EventKind::kDeviceReset: return "device reset";
    case EventKind::kAdapterPull: return "adapter pulled out";
    case EventKind::kStall: return "device stalls";
    case EventKind::kStorm: return "noise storm";
    case EventKind::kBurst: return "garbage burst";
  }
  return "?";
}

// Fills the data set with pointers into this object's own images, names and versions. They go
// stale if the scenario is copied or those members change, so Bind must then run again on the
// object in use.
void Scenario::Bind() {
  if (carried) {
    set = carriedDataSet;
    return;
  }
  for (int k = 0; k < kImageSlots; ++k) {
    // An empty image puts null in all three tables, and readers take a null image as an empty
    // slot.
    const bool filled = !images[k].empty();
    set.imageTable[k] = filled ? images[k].data() : nullptr;
    set.nameTable[k] = filled ? names[k].c_str() : nullptr;
    set.versionTable[k] = filled ? versions[k] : nullptr;
  }
  set.getInfoEntry = getInfoEntry.data();
  set.bridgeEntry = bridgeEntry.data();
}

namespace {

// An image in the device's grammar: write blocks (types 1, 2 and 5 with the
// matching command), no-op entries here and there, the final frame somewhere
// in the stream, and perhaps a stop entry with frames after it that must never
// be sent.
Bytes MakeImage(FaultRandom& r, uint8_t marker, uint16_t h, uint16_t b, uint16_t s, uint32_t dataSeed) {
  using test_release::Entry;
  // The header has H, B and S in little-endian order at offsets 6, 8 and 10, where ReadImage and
  // ExpectedSlot look for them.
  Bytes bytes = {marker, 0, 0, 0, 0, 0,
                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                 static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                 static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                 0xFF, 0xFF, 0xFF, 0xFF};
  size_t writes = r.Between(1, 6);
  if (r.Chance(0.12)) writes = r.Between(7, 30);
  // The value runs from 0 to writes; when it equals writes, the loop below never reaches it and
  // the commit goes after the last write.
  const size_t commitAt = r.Below(writes + 1);  // the final frame's place among the writes
  const bool stop = r.Chance(0.1);

  int entryIndex = 0;
  Bytes flash;
  // Appends one write entry. Blocks before the stop follow one another without gaps and extend
  // flash, which the commit is later built from; blocks after it leave flash alone.
  auto addWrite = [&](size_t k, bool afterStop) {
    size_t size = r.Chance(0.85) ? r.Between(1, 300) : r.Between(301, 2067);
    const double kind = r.Unit();
    const int type = kind < 0.8 ? 1 : kind < 0.92 ? 5 : 2;
    const uint8_t command = type == 1 ? tq410::kWrite : type == 5 ? tq410::kWriteR5 : tq410::kWriteLong;
    const Bytes data = test_release::BlockData(size, dataSeed * 7919 + static_cast<uint32_t>(k));
    // After the stop the address is 4096 past the end, for 100 bytes of flash 4196, so by the rule
    // in ReadImage such a block neither restarts nor continues the flash.
    const uint32_t address = afterStop ? static_cast<uint32_t>(flash.size() + 4096) : static_cast<uint32_t>(flash.size());
    // The key comes from the entry's position in the stream. No-ops, the commit and the stop must
    // therefore advance entryIndex too, or later frames would carry the wrong keys.
    const Bytes frame = test_release::WriteFrame(tq410::ImageFrameKey(entryIndex++), command, address, data);
    if (!afterStop) flash.insert(flash.end(), data.begin(), data.end());
    const Bytes e = Entry(type, frame);
    bytes.insert(bytes.end(), e.begin(), e.end());
  };
  auto maybeNoOp = [&] {
    if (!r.Chance(0.1)) return;
    bytes.push_back(static_cast<uint8_t>(r.Between(6, 15) | r.Below(16) << 4));
    bytes.push_back(static_cast<uint8_t>(r.Next()));
    ++entryIndex;
  };
  // The commit needs the flash it checks, so its entry is written once the
  // data is known and spliced in at its place.
  size_t commitOffset = 0;
  // Stays -1 until the commit has its place. With 3 writes, commitAt 1 and no no-ops, the writes
  // take indexes 0, 2 and 3 and the commit takes 1.
  int commitIndex = -1;
  for (size_t k = 0; k < writes; ++k) {
    maybeNoOp();
    if (k == commitAt) {
      commitOffset = bytes.size();
      commitIndex = entryIndex++;
    }
    addWrite(k, false);
  }
  if (commitIndex < 0) {
    commitOffset = bytes.size();
    commitIndex = entryIndex++;
  }
  const size_t commitLength = r.Chance(0.8) ? 170 : r.Between(17, 400);
  const Bytes commit = test_release::CommitFrame(tq410::ImageFrameKey(commitIndex), s,
                                                 static_cast<uint16_t>(writes), flash, commitLength);
  const Bytes commitEntry = Entry(3, commit);
  // The saved offset still holds, since everything since then was appended behind it. The keys
  // need no change either, as the commit's index was reserved in the loop.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(commitOffset), commitEntry.begin(), commitEntry.end());
  maybeNoOp();
  if (stop) {
    const Bytes e = Entry(4, r.Chance(0.5) ? Bytes{} : Bytes{0x35, 0x00});
    bytes.insert(bytes.end(), e.begin(), e.end());
    ++entryIndex;
    for (size_t k = 0; k < r.Between(1, 2); ++k) addWrite(1000 + k, true);
  }
  bytes.push_back(0x00);
  return bytes;
}

// Draws a device's S relative to the image's. For an image at 0x0130, old gives 0x0100 to 0x012F
// and newer 0x0131 to 0x0160. An any-level image has no real level to compare with, so a base is
// drawn; equal still returns the image's own value, which ExpectedSlot answers with -2.
uint16_t LevelFor(FaultRandom& r, Level level, uint16_t imageS) {
  const uint16_t base = imageS == kAnyLevel ? static_cast<uint16_t>(r.Between(0x0100, 0x0160)) : imageS;
  switch (level) {
    case Level::kOld: return static_cast<uint16_t>(base - r.Between(1, 0x30));
    case Level::kEqual: return imageS;
    case Level::kNewer: return static_cast<uint16_t>(base + r.Between(1, 0x30));
    case Level::kUnknownType: return static_cast<uint16_t>(r.Between(0x0100, 0x0160));
  }
  return base;
}

// Draws one device against the release in sc.set, which must be bound already. Most devices copy H
// and B from a slot with marker 0x01, so that there is something to program.
DevicePlan DrawDevice(FaultRandom& r, const Scenario& sc, bool falseCommits) {
  DevicePlan d;
  d.identity.idA = static_cast<uint16_t>(r.Next());
  d.identity.idB = static_cast<uint16_t>(r.Next());
  std::vector<int> valid;
  for (int k = 0; k < kImageSlots; ++k)
    if (sc.set.imageTable[k] != nullptr && sc.set.imageTable[k][0] == 0x01) valid.push_back(k);
  // With no usable image the chance is not drawn at all, and the device is of unknown type in any
  // case.
  if (valid.empty() || r.Chance(0.12)) {
    d.level = Level::kUnknownType;
    d.identity.codeH = r.Chance(0.1) ? 0 : static_cast<uint16_t>(0x0B00 + r.Below(16));
    d.identity.codeB = kDeviceB;
    d.identity.codeS = LevelFor(r, d.level, 0);
  } else {
    const uint8_t* image = sc.set.imageTable[valid[r.Below(valid.size())]];
    const double p = r.Unit();
    // Of the devices that match an image, 68% are old, 17% equal and 15% newer.
    d.level = p < 0.68 ? Level::kOld : p < 0.85 ? Level::kEqual : Level::kNewer;
    d.identity.codeH = Le16(image + 6);
    d.identity.codeB = Le16(image + 8);
    d.identity.codeS = LevelFor(r, d.level, Le16(image + 10));
  }
  const double info = r.Unit();
  // Both ranges leave out 17; the other 93% of devices keep the default length of DevicePlan.
  if (info < 0.03) d.infoPayloadLength = r.Between(2, 16);
  else if (info < 0.07) d.infoPayloadLength = r.Between(18, 60);
  if (r.Chance(0.2)) d.probeMiss = r.Unit() * 0.6;

  if (r.Chance(0.25)) {
    // Refusals aim at frames of the image this device should receive. For -1 and -2 the facts stay
    // empty, and the branches that need a write or the commit are passed over.
    const int slot = ExpectedSlot(sc.set, d.identity.codeH, d.identity.codeB, d.identity.codeS);
    const ImageFacts facts = slot >= 0 ? ReadImage(sc.set.imageTable[slot]) : ImageFacts{};
    for (size_t n = r.Between(1, 2); n > 0; --n) {
      DevicePlan::Refusal refusal{};
      refusal.times = static_cast<int>(r.Between(1, 6));
      const double which = r.Unit();
      static const uint8_t kWrongCodes[] = {'7', '7', '9', '1', '2', '5', '6', '8'};
      // Code 0 means the device stays silent. Otherwise '7' comes up twice as often as each other
      // code.
      uint8_t code = r.Chance(0.4) ? 0 : kWrongCodes[r.Below(sizeof kWrongCodes)];
      if (which < 0.2) {
        refusal.key = tq410::kGetInfoKey;
      } else if (which < 0.3) {
        refusal.key = tq410::kBridgeKey;
      } else if (which < 0.8 && !facts.writes.empty()) {
        const Bytes& frame = facts.writes[r.Below(facts.writes.size())];
        refusal.key = frame[1];
        refusal.command = frame[2];  // not another image's final frame under the same key
        // The code that reports success for this command: '5' for kWriteR5, '8' for the other
        // writes. It can also come from the table above, so falseAck is set by comparing the final
        // code, not by the draw below.
        const uint8_t own = frame[2] == tq410::kWriteR5 ? '5' : '8';
        if (r.Chance(0.25)) code = own;  // says done, does nothing
        d.falseAck = d.falseAck || code == own;
      } else if (!facts.commit.empty()) {
        refusal.key = facts.commit[1];
        refusal.command = facts.commit[2];
        // A device that acknowledges a commit it did not make lies about the
        // one thing the window program must take its word for: outside its
        // model. The command line asks the device afterwards.
        if (code == '6' && !falseCommits) code = '7';
        // Kept across both possible refusals, so one false commit marks the whole device.
        d.falseCommit = d.falseCommit || code == '6';
      } else {
        // With no frame to aim at, one of the first eight image keys is refused, and command keeps
        // its zero value.
        refusal.key = tq410::ImageFrameKey(static_cast<int>(r.Below(8)));
        if (code == '6') code = '7';  // the key may be a final frame's: no false commit
      }
      refusal.code = code;
      d.refusals.push_back(refusal);
    }
  }
  return d;
}

// Each rate is drawn on its own, from 0 up to scale, so one scenario can be rich in drops and poor
// in flips.
sim::FaultRates DrawRates(FaultRandom& r, double scale) {
  sim::FaultRates rates;
  rates.flip = r.Unit() * scale;
  rates.drop = r.Unit() * scale;
  rates.duplicate = r.Unit() * scale;
  rates.insert = r.Unit() * scale;
  return rates;
}

}  // namespace

// Resets sc and draws everything from the seed. falseCommits changes only whether a '6' refusal of
// a commit is kept and whether a stop time is drawn at the very end, so both cycle kinds otherwise
// get the same scenario for a seed.
void Draw(uint64_t seed, Scenario& sc, bool falseCommits) {
  // The multiplication wraps modulo 2^64; as the factor is odd, different seeds still give
  // different start values.
  FaultRandom r(seed * 0x2545F4914F6CDD1Dull + 0x1234567);
  sc = Scenario();
  sc.seed = seed;

  // The release.
  sc.carried = r.Chance(0.015);
  if (!sc.carried) {
    sc.getInfoEntry = test_release::Entry(1, test_release::GetInfoFrame());
    sc.bridgeEntry = test_release::Entry(1, test_release::BridgeFrame());
    const size_t filled = r.Between(1, 3);
    for (size_t n = 0; n < filled; ++n) {
      const int slot = static_cast<int>(r.Below(kImageSlots));
      // A slot drawn twice keeps its first image, so there may be fewer images than filled, but at
      // least one.
      if (!sc.images[slot].empty()) continue;
      const uint16_t h = kTypes[r.Below(3)];
      const uint16_t b = r.Chance(0.08) ? kDeviceB + 1 : kDeviceB;
      const uint16_t s = r.Chance(0.06) ? kAnyLevel : static_cast<uint16_t>(r.Between(0x0110, 0x0150));
      sc.images[slot] = MakeImage(r, 0x01, h, b, s, static_cast<uint32_t>(seed * 4 + slot));
      sc.names[slot] = "TQ410_" + std::to_string(slot);
      sc.versions[slot][0] = static_cast<uint8_t>(s);
      sc.versions[slot][1] = static_cast<uint8_t>(s >> 8);
    }
    if (r.Chance(0.12)) {  // a slot passed over: disabled, or with a bad marker
      const int slot = static_cast<int>(r.Below(kImageSlots));
      if (sc.images[slot].empty()) {
        // Neither choice can give 0x01, so ExpectedSlot passes over this slot even when its H and
        // B match a device.
        const uint8_t marker = r.Chance(0.5) ? 0xFE : static_cast<uint8_t>(r.Between(2, 0xFD));
        sc.images[slot] = MakeImage(r, marker, kTypes[r.Below(3)], kDeviceB, 0x0150,
                                    static_cast<uint32_t>(seed * 4 + slot));
        sc.names[slot] = "TQ410_X";
      }
    }
  }
  // Must come after the last change to the images and before the devices, which are drawn from the
  // bound table.
  sc.Bind();

  // The units that will be plugged in.
  for (int n = 0; n < 5; ++n) {
    Unit unit;
    unit.front = DrawDevice(r, sc, falseCommits);
    unit.bridge = r.Chance(0.2);
    if (unit.bridge) unit.behind = DrawDevice(r, sc, falseCommits);
    sc.units.push_back(unit);
  }
  sc.operatorSwap = r.Unit();

  // The line.
  sc.echo = r.Chance(0.7);
  const double noise = r.Unit();
  // The shares are 30% clean, 30% light, 25% moderate and 15% heavy. Clean leaves the rates at
  // their defaults.
  if (noise < 0.3) {
    sc.noise = "clean";
  } else if (noise < 0.6) {
    sc.noise = "light";
    sc.toDevice = DrawRates(r, 2e-4);
    sc.toHost = DrawRates(r, 2e-4);
  } else if (noise < 0.85) {
    sc.noise = "moderate";
    sc.toDevice = DrawRates(r, 2e-3);
    sc.toHost = DrawRates(r, 2e-3);
  } else {
    sc.noise = "heavy";
    sc.toDevice = DrawRates(r, 1e-2);
    sc.toHost = DrawRates(r, 1e-2);
  }
  // Drawn whether or not a storm event follows, so the events don't shift the stream here.
  sc.storm = DrawRates(r, 0.1);

  // Events, most of them placed by the host's traffic so that they strike
  // in the middle of identification and programming.
  uint64_t traffic = 3000;
  // Adds the write frames of the first unit that has an image to program. Five frames of 311 bytes
  // make 3000 + 1555 = 4555, and events placed by bytes then fall between 0 and 9109, so some may
  // lie beyond the traffic of one pass.
  for (const Unit& unit : sc.units) {
    const int slot = ExpectedSlot(sc.set, unit.front.identity.codeH, unit.front.identity.codeB,
                                  unit.front.identity.codeS);
    if (slot >= 0) {
      for (const Bytes& frame : ReadImage(sc.set.imageTable[slot]).writes) traffic += frame.size();
      break;
    }
  }
  const double many = r.Unit();
  const int events = many < 0.25 ? 0 : many < 0.65 ? 1 : many < 0.85 ? 2 : 3;
  for (int n = 0; n < events; ++n) {
    Event e{};
    // Covers the six kinds named in the switch below; a new kind is drawn only if this bound is
    // raised as well.
    e.kind = static_cast<EventKind>(r.Below(6));
    e.byBytes = r.Chance(0.75);
    e.at = e.byBytes ? r.Below(traffic * 2) : r.Below(60000);
    switch (e.kind) {
      case EventKind::kDeviceUnplug: e.durationMs = r.Between(100, 4000); e.swap = r.Chance(0.4); break;
      case EventKind::kDeviceReset: e.durationMs = r.Between(1, 40); break;
      case EventKind::kAdapterPull: e.durationMs = r.Between(100, 8000); break;
      case EventKind::kStall: e.durationMs = r.Between(50, 1500); break;
      case EventKind::kStorm: e.durationMs = r.Between(20, 3000); break;
      // For a burst, durationMs holds a number of bytes, and Describe prints it as such.
      case EventKind::kBurst: e.durationMs = r.Between(1, 400); break;
    }
    sc.events.push_back(e);
  }

  sc.maxCycles = static_cast<int>(r.Between(2, 4));
  sc.yesAnswers = static_cast<int>(r.Below(3));

  // The PC and the devices' boot, drawn last so that everything above stays
  // what the same seed drew before they were drawn.
  sim::HostProfile& h = sc.host;
  h.tickStep = r.Between(1, 16) * sim::kMs;
  // Replaces the step only after it was drawn, and must stay ahead of the next two lines, which
  // take their bounds from the final step. Times here are in nanoseconds, so this is 15.625 ms.
  if (r.Chance(0.3)) h.tickStep = 15625000;  // the common Windows timer
  h.tickPhase = r.Below(h.tickStep);
  h.sleepLateMax = r.Chance(0.7) ? sim::kMs : r.Below(h.tickStep + 1);  // raised resolution, or not
  // Braces fix the order of evaluation from left to right, so each cost gets the same draw under
  // any compiler; call parentheses would not.
  h.cost = {r.Below(sim::kMs + 1), r.Below(sim::kMs + 1), r.Below(sim::kMs + 1), r.Below(sim::kMs + 1)};
  h.seed = r.Next();
  sc.bootMaxMs = r.Chance(0.5) ? 50 : r.Between(50, 1000);
  // Drawn after all else, and only for the command line's runs, so that
  // every other draw stays what the seed gave before. A run lasts about 20 s
  // of virtual time: the stop lands in any step, the verify step too.
  if (falseCommits && r.Chance(0.5)) sc.stopAtMs = static_cast<int64_t>(r.Between(50, 30000));
}

namespace {
const char* LevelName(Level level) {
  switch (level) {
    case Level::kOld: return "old";
    case Level::kEqual: return "equal";
    case Level::kNewer: return "newer";
    case Level::kUnknownType: return "unknown type";
  }
  return "?";
}

std::string DescribeDevice(const DevicePlan& d) {
  char text[300];
  std::snprintf(text, sizeof text, "H:%04X B:%04X S:%04X (%s), get-info payload %zu, probe miss %.2f",
                d.identity.codeH, d.identity.codeB, d.identity.codeS, LevelName(d.level),
                d.infoPayloadLength, d.probeMiss);
  std::string out = text;
  for (const auto& refusal : d.refusals) {
    // A code of '7' prints as R7, while code 0 prints as silence followed by a blank.
    std::snprintf(text, sizeof text, "; refuses key %02X %d times with %s%c", refusal.key, refusal.times,
                  refusal.code ? "R" : "silence", refusal.code ? refusal.code : ' ');
    out += text;
  }
  return out;
}
}  // namespace

// Reads the images through the bound set rather than from images, so a carried release is listed
// too; Bind must have run.
std::string Scenario::Describe() const {
  std::string out;
  char text[400];
  std::snprintf(text, sizeof text, "seed 0x%llx: %s release, line %s, noise %s, %d cycles, %d Yes\n",
                static_cast<unsigned long long>(seed), carried ? "carried" : "generated",
                echo ? "echoing" : "not echoing", noise, maxCycles, yesAnswers);
  out += text;
  if (stopAtMs >= 0) out += "  stopped (Ctrl+C) at " + std::to_string(stopAtMs) + " ms\n";
  std::snprintf(text, sizeof text,
                "  host: tick step %.3f ms, sleeps up to %.3f ms late, calls: status %.3f read %.3f "
                "write %.3f other %.3f ms; boots 50 to %llu ms\n",
                host.tickStep / 1e6, host.sleepLateMax / 1e6, host.cost.status / 1e6, host.cost.read / 1e6,
                host.cost.write / 1e6, host.cost.settings / 1e6, static_cast<unsigned long long>(bootMaxMs));
  out += text;
  for (int k = 0; k < kImageSlots; ++k) {
    if (set.imageTable[k] == nullptr) continue;
    const ImageFacts facts = ReadImage(set.imageTable[k]);
    size_t bytes = 0;
    // Counts whole frames, headers included, the same measure that places the events by host byte.
    for (const Bytes& frame : facts.writes) bytes += frame.size();
    std::snprintf(text, sizeof text,
                  "  slot %d: marker %02X H:%04X B:%04X S:%04X, %zu frames (%zu bytes), final frame %zu bytes\n", k,
                  facts.marker, facts.h, facts.b, facts.s, facts.writes.size(), bytes, facts.commit.size());
    out += text;
  }
  for (size_t n = 0; n < units.size(); ++n) {
    out += "  unit " + std::to_string(n) + ": " + DescribeDevice(units[n].front) + "\n";
    if (units[n].bridge) out += "    behind its bridge: " + DescribeDevice(units[n].behind) + "\n";
  }
  for (const Event& e : events) {
    std::snprintf(text, sizeof text, "  event: %s at %s %llu, %llu%s%s\n", EventName(e.kind),
                  e.byBytes ? "host byte" : "ms", static_cast<unsigned long long>(e.at),
                  static_cast<unsigned long long>(e.durationMs), e.kind == EventKind::kBurst ? " bytes" : " ms",
                  e.swap ? ", another unit plugged in" : "");
    out += text;
  }
  return out;
}

}  // namespace campaign
