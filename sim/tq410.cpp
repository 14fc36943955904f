/*
 * Plays the far end of a serial line: it takes bytes one at a time, assembles and checks frames,
 * executes them in order and sends timed replies. A byte passes through OnByte, Parse, Enqueue,
 * RunJobs and Execute, which takes a scripted answer or asks Decide; reply bytes wait in `out`
 * until ArmSender's timers release them. While relaying, OnByte hands bytes to the second device
 * instead, whose output comes back through RelayUp. Internal timers carry the epoch they were
 * armed in, so Stop disowns them all by raising it.
 */
#include "sim/tq410.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

// Entries are tried in the order added, and a spent one stays in the list with `times` at 0, where
// Execute passes over it.
void Tq410::RefuseKey(uint8_t key, int times, uint8_t code, uint8_t command) {
  refusals.push_back({key, times, code, command});
}

// Keeps the two links in step: `behind` carries bytes down and the other's `front` carries them
// up. Null just detaches; neither device owns the other.
void Tq410::SetBehind(Tq410* second) {
  if (behind != nullptr) behind->front = nullptr;
  behind = second;
  if (second != nullptr) second->front = this;
}

// With keepFrames off the result still has one entry per accepted frame, but each is empty.
std::vector<std::vector<uint8_t>> Tq410::AcceptedFrames() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& record : frames)
    if (record.outcome == Tq410Outcome::kAccepted) out.push_back(record.frame);
  return out;
}

// Power lost or reset held: everything in RAM goes, the flash stays.
void Tq410::Stop() {
  // Timers already handed to the World are not withdrawn; they see the changed epoch and return
  // before touching anything. That is why the armed flags can be cleared below.
  ++epoch;
  // Must come before out.clear(), or the unsent bytes could no longer be counted.
  counters.repliesCut += out.size();
  rx.clear();
  jobs.clear();
  out.clear();
  busyUntil = 0;
  jobTimerArmed = false;
  senderArmed = false;
  relaying = false;
  staged.clear();
  stagedBlocks = 0;
  runCommitted = false;
  // The staged run is gone, so a resent block or commit must not be acknowledged as a repeat of
  // something the device no longer holds.
  lastBlock.clear();
  lastCommit.clear();
}

void Tq410::Unplug(World& world, Nanos t) {
  (void)world, (void)t;
  if (!plugged) return;
  plugged = false;
  ++counters.unplugs;
  Stop();
}

// If the reset line is still held, the device stays deaf whatever bootUntil says, and the release
// starts a fresh boot.
void Tq410::Plug(World& world, Nanos t) {
  (void)world;
  if (plugged) return;
  plugged = true;
  Boot(t);
}

void Tq410::Boot(Nanos t) {
  Nanos time = bootTimeMin;
  if (bootTimeMax > bootTimeMin) {
    // A xorshift step, so equal seeds give equal boot times. A seed of 0 stays 0 and yields
    // bootTimeMin each time.
    bootSeed ^= bootSeed << 13, bootSeed ^= bootSeed >> 7, bootSeed ^= bootSeed << 17;
    // The + 1 makes both ends possible: 50 to 60 ms gives 10,000,001 nanosecond values.
    time += bootSeed % (bootTimeMax - bootTimeMin + 1);
  }
  bootUntil = t + time;
  ++counters.boots;
  counters.bootTime += time;
}

void Tq410::UnplugAt(World& world, Nanos t) {
  world.At(t, [this, &world, t] { Unplug(world, t); });
}

void Tq410::PlugAt(World& world, Nanos t) {
  world.At(t, [this, &world, t] { Plug(world, t); });
}

// State is lost when the line is asserted, but the boot time runs from its release. An unplugged
// device does not boot here; Plug does that later.
void Tq410::OnResetLine(World& world, Nanos t, bool asserted) {
  (void)world;
  if (asserted) {
    resetHeld = true;
    ++counters.resets;
    Stop();
  } else {
    resetHeld = false;
    if (plugged) Boot(t);
  }
}

// Bytes that arrive while the device is held, unplugged or booting are lost, not kept for later.
// In relay mode nothing reaches Parse, so probes and commands are seen only by the second device.
void Tq410::OnByte(World& world, Nanos t, uint8_t byte) {
  if (!Running(t)) return;
  ++counters.bytesHeard;
  if (relaying) {
    RelayDown(world, t, byte);
    return;
  }
  Parse(world, t, byte);
}

void Tq410::Parse(World& world, Nanos t, uint8_t byte) {
  // A gap of exactly 50 ms is still tolerated. The byte that ends a longer gap is then judged as a
  // possible lead byte.
  if (!rx.empty() && t - lastByteAt > kStallTimeout) {
    ++counters.framesStalled;
    rx.clear();
  }
  lastByteAt = t;
  if (rx.empty()) {
    if (byte == tq410::kCommandLead)
      rx.push_back(byte);
    else
      ++counters.noiseBytes;
    return;
  }
  rx.push_back(byte);

  // The probe is five raw bytes; no frame has its key (0x3A).
  if (rx[1] == tq410::kProbe[1]) {
    // The newest byte is compared with the probe byte at the same position; the second already
    // matched above, so a mismatch can first show at the third.
    if (byte != tq410::kProbe[rx.size() - 1]) {
      Resync(world, t);
    } else if (rx.size() == sizeof tq410::kProbe) {
      rx.clear();
      AnswerProbe(world, t);
    }
    return;
  }

  if (rx.size() < tq410::kHeaderSize) return;
  // The length counts the whole frame, header and CRC included, so 7 is the least possible. A
  // length out of range means the lead byte may have been chance data, hence Resync rather than a
  // plain drop.
  const size_t length = Le16(&rx[3]);
  if (length < tq410::kMinFrame || length > kMaxFrame) {
    ++counters.framesCorrupt;
    Resync(world, t);
    return;
  }
  if (rx.size() < length) return;
  std::vector<uint8_t> frame;
  // Leaves rx empty before the frame is processed, so the next byte starts a new one. The frame is
  // exactly `length` bytes long, since the size is tested after each byte.
  frame.swap(rx);
  // Running this CRC over a frame that ends in its own CRC, low byte first, gives 0 when the frame
  // is intact.
  if (tq410::Crc16(frame.data(), frame.size()) != 0) {
    // A damaged frame is dropped whole; the next lead byte starts afresh.
    ++counters.framesCorrupt;
    ++counters.framesCrcFailed;
    return;
  }
  ++counters.framesReceived;
  Enqueue(world, t, std::move(frame));
}

// A false start: look for the next lead byte among what was collected after
// the first byte.
void Tq410::Resync(World& world, Nanos t) {
  // Copied because Parse refills rx. The recursion ends, as each pass drops at least one byte. For
  // 35 3A 35 the third byte breaks the probe: 3A is replayed as noise and the last 35 opens a new
  // frame.
  std::vector<uint8_t> rest(rx.begin() + 1, rx.end());
  rx.clear();
  for (uint8_t b : rest) Parse(world, t, b);
}

void Tq410::AnswerProbe(World& world, Nanos t) {
  ++counters.probesHeard;
  if (answersProbe && !answersProbe(counters.probesHeard)) return;
  ++counters.probesAnswered;
  // Probes bypass the job queue, so they are answered even while a frame is being processed,
  // though behind reply bytes already in `out`.
  Transmit(world, t + kProbeAnswerDelay, tq410::kProbeAnswer, sizeof tq410::kProbeAnswer);
}

// Frames are processed one after another; one that completes while an earlier
// one is still being processed waits its turn.
void Tq410::Enqueue(World& world, Nanos t, std::vector<uint8_t> frame) {
  if (busyUntil > t || !jobs.empty()) ++counters.framesWhileBusy;
  jobs.push_back({t, std::move(frame)});
  RunJobs(world, t);
}

// Even a frame that gets no reply occupies the device for the default 2 ms, so a second frame
// completing 1 ms after the first waits another 1 ms. One timer is enough, because all waiting
// jobs depend on the same busyUntil.
void Tq410::RunJobs(World& world, Nanos t) {
  while (!jobs.empty() && busyUntil <= t) {
    // Taken off the queue before it runs: Execute can reach onCommit, and a callback that stops
    // the device clears `jobs` while the frame is still in use.
    Job job = std::move(jobs.front());
    jobs.pop_front();
    busyUntil = t + Execute(world, t, job.frame, job.received);
  }
  if (jobs.empty() || jobTimerArmed) return;
  jobTimerArmed = true;
  const uint64_t e = epoch;
  const Nanos at = busyUntil;
  world.At(at, [this, &world, e, at] {
    if (e != epoch) return;
    jobTimerArmed = false;
    RunJobs(world, at);
  });
}

// Decides and applies at once; the reply goes out when the processing time has
// passed. Returns that time.
Nanos Tq410::Execute(World& world, Nanos t, const std::vector<uint8_t>& frame, Nanos received) {
  Tq410FrameRecord record{received, kNever, frame[1], frame[2], 0, Tq410Outcome::kIgnored, {}};
  Reply reply;

  auto refusal = std::find_if(refusals.begin(), refusals.end(),
                              [&](const Refusal& r) {
                                return r.key == frame[1] && (r.command == 0 || r.command == frame[2]) && r.times > 0;
                              });
  // A matching refusal takes precedence over a false commit acknowledgement. Neither calls Decide,
  // so staged blocks and flash stay as they were.
  if (refusal == refusals.end() && frame[2] == tq410::kCommit && falseCommitAcks > 0) {
    --falseCommitAcks;
    ++counters.scriptedRefusals;
    reply.outcome = Tq410Outcome::kScripted;
    reply.send = true;
    reply.payload = {'R', tq410::kCodeCommitted};
  } else if (refusal != refusals.end()) {
    --refusal->times;
    ++counters.scriptedRefusals;
    reply.outcome = Tq410Outcome::kScripted;
    if (refusal->code != 0) {
      reply.send = true;
      reply.payload = {'R', refusal->code};
    }
  } else {
    reply = Decide(world, t, frame);
  }

  record.outcome = reply.outcome;
  if (keepFrames) record.frame = frame;
  // Only a genuine R6 uses up a loss. The record then shows the commit as accepted or repeated,
  // but with replyReady at kNever.
  if (reply.send && frame[2] == tq410::kCommit && reply.outcome != Tq410Outcome::kScripted &&
      reply.outcome != Tq410Outcome::kRefused && commitRepliesLost > 0) {
    --commitRepliesLost;
    reply.send = false;
  }
  if (reply.send) {
    record.replyReady = t + reply.time;
    record.replyCode = reply.payload.size() >= 2 ? reply.payload[1] : 0;
    const std::vector<uint8_t> bytes = tq410::BuildReply(frame[1], reply.payload);
    ++counters.repliesSent;
    Transmit(world, t + reply.time, bytes.data(), bytes.size());
  }
  frames.push_back(std::move(record));
  return reply.time;
}

// An untouched Reply means silence: nothing sent, outcome kIgnored, 2 ms of processing.
Tq410::Reply Tq410::Decide(World& world, Nanos t, const std::vector<uint8_t>& frame) {
  (void)world;
  Reply reply;
  switch (frame[2]) {
    case tq410::kGetInfo: {
      reply.send = true;
      reply.outcome = Tq410Outcome::kAccepted;
      reply.payload = {'R', tq410::kCodeInfo};
      // Each value goes out as a zero byte and two little-endian bytes: 2 + 5 × 3 = 17, the
      // default infoPayloadLength.
      for (uint16_t value :
           {identity.codeH, identity.codeB, identity.codeS, identity.idA, identity.idB}) {
        reply.payload.push_back(0);
        PutLe16(reply.payload, value);
      }
      // A reply states its payload size in one byte, hence the limit of 255.
      reply.payload.resize(std::min<size_t>(infoPayloadLength, 255), 0);
      return reply;
    }
    case tq410::kBridge:
      if (behind == nullptr) return reply;  // a lone device does not answer
      reply.send = true;
      reply.outcome = Tq410Outcome::kAccepted;
      reply.payload = {'R', tq410::kCodeBridge};
      // From the next byte on the host talks to the second device; the bridge reply itself still
      // leaves through `out`.
      relaying = true;
      downFreeAt = t;
      ++counters.bridgesEntered;
      return reply;
    case tq410::kWrite:
      return WriteBlock(frame, tq410::kCodeWritten);
    case tq410::kWriteLong:
      return WriteBlock(frame, tq410::kCodeWritten);
    case tq410::kWriteR5:
      return WriteBlock(frame, tq410::kCodeWrittenR5);
    case tq410::kCommit:
      return Commit(world, t, frame);
    default:
      return reply;  // unknown command: dropped
  }
}

Tq410::Reply Tq410::WriteBlock(const std::vector<uint8_t>& frame, uint8_t code) {
  Reply reply;
  reply.send = true;
  // Cannot go below zero, as Parse rejects frames shorter than header and CRC together.
  const size_t bodySize = frame.size() - tq410::kHeaderSize - tq410::kCrcSize;
  if (bodySize < tq410::kAddressSize) {
    ++counters.blocksRefused;
    reply.outcome = Tq410Outcome::kRefused;
    reply.payload = {'R', tq410::kCodeRefused};
    return reply;
  }
  const uint8_t* body = frame.data() + tq410::kHeaderSize;
  const uint32_t address = Le32(body);
  const uint8_t* data = body + tq410::kAddressSize;
  const size_t dataSize = bodySize - tq410::kAddressSize;
  reply.payload = {'R', code};

  // The host resends a frame whose reply it lost: acknowledge, change nothing.
  if (!lastBlock.empty() && std::equal(lastBlock.begin(), lastBlock.end(), body, body + bodySize)) {
    // The four-iterator comparison also requires equal lengths. A repeat costs only the default 2
    // ms, not the write time.
    ++counters.blocksRepeated;
    reply.outcome = Tq410Outcome::kRepeat;
    return reply;
  }
  // Address 0 starts a new run at any time; otherwise a block must continue where the last ended.
  // After two blocks of 256 bytes only 512 or 0 is accepted.
  const bool inOrder = address == 0 || (stagedBlocks > 0 && address == staged.size());
  if (!inOrder || static_cast<uint64_t>(address) + dataSize > kFlashSize) {
    ++counters.blocksRefused;
    reply.outcome = Tq410Outcome::kRefused;
    reply.payload = {'R', tq410::kCodeRefused};
    return reply;
  }
  if (address == 0) {
    staged.clear();
    stagedBlocks = 0;
  }
  staged.insert(staged.end(), data, data + dataSize);
  ++stagedBlocks;
  // A new block reopens the run, so even an identical commit frame is checked afresh rather than
  // taken as a repeat.
  runCommitted = false;
  lastBlock.assign(body, body + bodySize);
  lastCommit.clear();
  ++counters.blocksAccepted;
  reply.outcome = Tq410Outcome::kAccepted;
  // 256 data bytes take 4 ms + 256 × 8 µs = 6.048 ms.
  reply.time = frame[2] == tq410::kWriteLong
                   ? kLongWriteTime
                   : kWriteBaseTime + kWritePerByte * static_cast<Nanos>(dataSize);
  return reply;
}

Tq410::Reply Tq410::Commit(World& world, Nanos t, const std::vector<uint8_t>& frame) {
  Reply reply;
  reply.send = true;
  const size_t bodySize = frame.size() - tq410::kHeaderSize - tq410::kCrcSize;
  const uint8_t* body = frame.data() + tq410::kHeaderSize;
  if (runCommitted && !lastCommit.empty() &&
      std::equal(lastCommit.begin(), lastCommit.end(), body, body + bodySize)) {
    ++counters.commitsRepeated;
    reply.outcome = Tq410Outcome::kRepeat;
    reply.payload = {'R', tq410::kCodeCommitted};
    return reply;
  }
  // The size test guards the reads below: level at 0, block count at 2, byte total at 4 and CRC at
  // 8 make up the 10 bytes of kCommitFields.
  bool sound = bodySize >= tq410::kCommitFields && stagedBlocks > 0;
  if (sound) {
    const uint16_t blocks = Le16(body + 2);
    const uint32_t totalBytes = Le32(body + 4);
    const uint16_t dataCrc = Le16(body + 8);
    sound = blocks == stagedBlocks && totalBytes == staged.size() &&
            tq410::Crc16(staged.data(), staged.size()) == dataCrc;
  }
  // Nothing has been changed yet, so the staged blocks survive and a corrected commit can still
  // succeed.
  if (!sound) {
    ++counters.commitsRefused;
    reply.outcome = Tq410Outcome::kRefused;
    reply.payload = {'R', tq410::kCodeRefused};
    return reply;
  }
  const uint16_t level = Le16(body);
  // Copied, not moved: the staged run stays available for another commit with a different body.
  flash = staged;
  identity.codeS = level;
  runCommitted = true;
  lastCommit.assign(body, body + bodySize);
  ++counters.commits;
  commits.push_back({t, level, static_cast<uint32_t>(flash.size())});
  if (onCommit) onCommit(world, t);
  reply.outcome = Tq410Outcome::kAccepted;
  reply.payload = {'R', tq410::kCodeCommitted};
  reply.time = kCommitTime;
  return reply;
}

// Host to the device behind: each byte goes out again once it has come in.
void Tq410::RelayDown(World& world, Nanos t, uint8_t byte) {
  if (behind == nullptr) return;
  ++counters.bytesRelayedDown;
  // A byte leaves 20 µs after it came in, or when the previous one has finished, whichever is
  // later.
  const Nanos start = std::max(t + kRelayTurnaround, downFreeAt);
  const Nanos arrive = start + world.PeerByteTime();
  downFreeAt = arrive;
  const uint64_t e = epoch;
  // Captured now, so a byte in flight keeps its destination if SetBehind is called meanwhile.
  Tq410* second = behind;
  world.At(arrive, [this, second, &world, e, arrive, byte] {
    if (e != epoch) return;
    second->OnByte(world, arrive, byte);
  });
}

// A byte from the device behind has fully arrived at t.
void Tq410::RelayUp(World& world, Nanos t, uint8_t byte) {
  if (!relaying || !Running(t)) return;
  ++counters.bytesRelayedUp;
  Transmit(world, t + kRelayTurnaround, &byte, 1);
}

void Tq410::Transmit(World& world, Nanos ready, const uint8_t* bytes, size_t count) {
  // The bytes are copied, so callers may pass locals. The queue is strictly first in, first out: a
  // byte due early still waits behind one due late.
  for (size_t i = 0; i < count; ++i) out.push_back({ready, bytes[i]});
  ArmSender(world);
}

// Sends the next byte when it is due and the line is free; one timer per byte,
// so a reset or unplugging cuts a reply short.
void Tq410::ArmSender(World& world) {
  if (senderArmed || out.empty()) return;
  senderArmed = true;
  // Bytes of one reply share a ready time; lineFreeAt is what spaces them one byte time apart.
  const Nanos at = std::max(out.front().t, lineFreeAt);
  const uint64_t e = epoch;
  world.At(at, [this, &world, e, at] {
    if (e != epoch) return;
    senderArmed = false;
    const uint8_t byte = out.front().byte;
    out.pop_front();
    ++counters.bytesSent;
    lineFreeAt = at + world.PeerByteTime();
    // RelayUp expects the moment of full arrival and so gets the end of the byte; SendToHost adds
    // the byte time itself and so gets the start.
    if (front != nullptr)
      front->RelayUp(world, lineFreeAt, byte);
    else
      world.SendToHost(at, &byte, 1);
    ArmSender(world);
  });
}

}  // namespace sim
