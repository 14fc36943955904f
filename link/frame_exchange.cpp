#include "link/frame_exchange.h"

#include <cstring>

#include "link/adapter_connection.h"
#include "host/host_services.h"

uint8_t TransmitFrame[kTransmitFrameSize];
uint32_t txLength = 0;
uint8_t ReceiveBuffer[kReceiveBufferSize];
uint32_t rxCount = 0;
int skipEcho = 0;

uint16_t FrameCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0x7777;
  for (size_t i = 0; i < length; ++i) {
    uint8_t x = static_cast<uint8_t>(data[i] ^ (crc & 0xFF));
    x = static_cast<uint8_t>(x ^ (x << 4));
    crc = static_cast<uint16_t>(((x << 8) | (crc >> 8)) ^ (x >> 4) ^ (x << 3));
  }
  return crc;
}

int ValidateReply() {
  if (rxCount < 5) return 1;
  if (ReceiveBuffer[0] != kReplyLead) return 2;
  if (static_cast<uint32_t>(ReceiveBuffer[2]) + 5 != rxCount) return 3;
  if (FrameCrc16(ReceiveBuffer, rxCount) != 0) return 4;
  return 0;
}

// The read of one pass: every byte waiting, in one call. A pass that reads
// nothing (empty queue, failed read) sleeps 1 ms. Taking one byte per pass
// would cost two driver calls a byte, and a real PC cannot make the ~1,800
// calls a long frame's queued echo then needs inside the 100 ms echo window.
static uint32_t TakeBytes(uint8_t* bytes) {
  uint32_t rxQueue = 0, txQueue = 0, events = 0, got = 0;
  AdapterGetStatus(AdapterHandle, &rxQueue, &txQueue, &events);
  if (rxQueue != 0) {
    const uint32_t want = rxQueue < kReceiveBufferSize ? rxQueue : kReceiveBufferSize;
    if (AdapterRead(AdapterHandle, bytes, want, &got) == 0 && got != 0) return got <= want ? got : want;
  }
  HostSleep(1);
  return 0;
}

static void StoreByte(uint8_t byte) {
  if (rxCount < kReceiveBufferSize) ReceiveBuffer[rxCount++] = byte;
}

// Echo phase, one byte: true once the last txLength bytes received equal the
// frame.
static bool EchoByte(uint8_t byte) {
  StoreByte(byte);
  if (rxCount == 1 && byte != TransmitFrame[0]) rxCount = 0;
  if (rxCount == txLength) {
    if (std::memcmp(ReceiveBuffer, TransmitFrame, txLength) == 0) return true;
    // A false start: slide by one byte. The new front is not retested.
    --rxCount;
    std::memmove(ReceiveBuffer, ReceiveBuffer + 1, rxCount);
  }
  return false;
}

// Whether the bytes held from `bytes` on can still grow into a reply to this
// frame: a lead byte, this frame's key, and fewer bytes than their length
// byte asks for (a complete one that was valid has already been taken).
static bool CanBecomeReply(const uint8_t* bytes, uint32_t count) {
  if (bytes[0] != kReplyLead) return false;
  if (count >= 2 && bytes[1] != TransmitFrame[1]) return false;
  return count < 3 || count < static_cast<uint32_t>(bytes[2]) + 5;
}

// Reply phase, one byte: true once a valid reply to this frame ends with this
// byte; it is then moved to the front. Bytes that can no longer begin a reply
// (an echo's or noise's lead byte, another key, a CRC that failed) are slid
// past, as the echo phase does, so they cannot hide the reply behind them.
// A reply inside the span that a false length byte claims is found as well.
// Without the echo (result 1) nothing validates; the bytes are only slid past.
static bool ReplyByte(uint8_t byte, int result) {
  StoreByte(byte);
  if (result == 2) {
    for (uint32_t from = 0; from + 5 <= rxCount; ++from) {
      const uint8_t* p = ReceiveBuffer + from;
      const uint32_t length = rxCount - from;
      if (p[0] != kReplyLead || p[1] != TransmitFrame[1] || static_cast<uint32_t>(p[2]) + 5 != length) continue;
      if (FrameCrc16(p, length) != 0) continue;
      std::memmove(ReceiveBuffer, p, length);
      rxCount = length;
      return ValidateReply() == 0;
    }
  }
  uint32_t from = 0;
  while (from < rxCount && !CanBecomeReply(ReceiveBuffer + from, rxCount - from)) ++from;
  rxCount -= from;
  std::memmove(ReceiveBuffer, ReceiveBuffer + from, rxCount);
  return false;
}

static void Descramble() {
  const uint8_t key = ReceiveBuffer[1];
  for (uint32_t i = 3; i < rxCount; ++i)
    ReceiveBuffer[i] = static_cast<uint8_t>((ReceiveBuffer[i] + 0x5D) & 0xFF) ^ key;
}

int ExchangeFrame(uint32_t timeoutMs) {
  static uint8_t scratch[kReceiveBufferSize];
  DrainAdapterInto(scratch, kReceiveBufferSize);

  uint32_t written = 0;
  if (AdapterWrite(AdapterHandle, TransmitFrame, txLength, &written) != 0) adapterFault += 1;

  rxCount = 0;
  int result = skipEcho != 0 ? 2 : 1;
  bool inEcho = skipEcho == 0;
  uint32_t windowStart = HostTickCount();  // the echo window, or the reply window
  for (;;) {
    uint32_t now = HostTickCount();
    const uint32_t n = TakeBytes(scratch);
    // Each byte goes through the rules of the phase it falls in: bytes behind
    // a completed echo in the same read belong to the reply phase.
    for (uint32_t i = 0; i < n; ++i) {
      if (inEcho) {
        if (!EchoByte(scratch[i])) continue;
        inEcho = false;
        rxCount = 0;
        result = 2;
        now = windowStart = HostTickCount();
      } else if (ReplyByte(scratch[i], result)) {
        Descramble();
        return 0;
      }
    }
    if (inEcho) {
      if (now - windowStart > kEchoWindowMs) {
        inEcho = false;  // on to the reply window, result still 1, rxCount kept
        windowStart = HostTickCount();
      }
    } else if (now - windowStart > timeoutMs) {
      return result;
    }
  }
}
