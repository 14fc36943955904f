#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "link/adapter_connection.h"
#include "link/frame_exchange.h"
#include "sim/tq410_grammar.h"
#include "tests/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::kMs;
using sim::Nanos;

// A far end that, once it has heard a whole frame, sends the scripted pieces,
// each `delay` after the frame's last byte arrived.
struct ScriptedPeer : sim::LinePeer {
  struct Piece {
    Nanos delay;
    Bytes bytes;
  };
  size_t frameLength = 0;
  std::vector<Piece> pieces;
  Bytes heard;
  void OnByte(sim::World& w, Nanos t, uint8_t byte) override {
    heard.push_back(byte);
    if (frameLength != 0 && heard.size() % frameLength == 0)
      for (const Piece& p : pieces) w.SendToHost(t + p.delay, p.bytes);
  }
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FrameExchangeTest : public SimTest {
 public:
  void SetUp() override {
    SimTest::SetUp();
    world->peer = &peer;
    ASSERT_EQ(OpenAdapter(0), 0);
    SetAdapterLatency();
    SetAdapterEventChar();
    SetFrame(tq410::BuildCommand(0x41, tq410::kWrite, Bytes(33, 0x00)));
  }
  void SetFrame(const Bytes& frame) {
    std::memcpy(TransmitFrame, frame.data(), frame.size());
    txLength = static_cast<uint32_t>(frame.size());
    peer.frameLength = frame.size();
  }
  void ReplyAfter(double ms, const Bytes& bytes) {
    peer.pieces.push_back({static_cast<Nanos>(ms * kMs), bytes});
  }
  // Runs one exchange and returns its result and its virtual duration in ms.
  int Exchange(uint32_t timeoutMs, double* elapsedMs = nullptr) {
    const double start = NowMs();
    const int r = ExchangeFrame(timeoutMs);
    if (elapsedMs) *elapsedMs = NowMs() - start;
    return r;
  }
  Bytes Received() const { return Bytes(ReceiveBuffer, ReceiveBuffer + rxCount); }
  uint8_t key() const { return TransmitFrame[1]; }
  Bytes R8() const { return tq410::BuildReply(key(), {'R', '8'}); }
  ScriptedPeer peer;
};

TEST(FrameCrc16, KnownValues) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(FrameCrc16(nullptr, 0), 0x7777);
  EXPECT_EQ(FrameCrc16(abc, 3), 0xE9F8);
  for (const Bytes& run : {Bytes{}, Bytes{0x61, 0x62, 0x63}, Bytes(300, 0xA5), Bytes{0xAD, 0x41, 0}}) {
    Bytes withCrc = run;
    const uint16_t crc = FrameCrc16(run.data(), run.size());
    withCrc.push_back(static_cast<uint8_t>(crc & 0xFF));
    withCrc.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(FrameCrc16(withCrc.data(), withCrc.size()), 0) << run.size();
  }
}

TEST(ValidateReplyTest, FirstFailingTest) {
  const Bytes good = tq410::BuildReply(0x41, {'R', '8'});
  Bytes badLead = good;
  badLead[0] = 0xAC;
  Bytes badLength = good;
  badLength.push_back(0);
  Bytes badCrc = good;
  badCrc[4] ^= 1;
  struct Case {
    Bytes bytes;
    int expected;
  };
  for (const Case& c : {Case{good, 0}, Case{Bytes(good.begin(), good.begin() + 4), 1},
                        Case{badLead, 2}, Case{badLength, 3}, Case{badCrc, 4}}) {
    std::memcpy(ReceiveBuffer, c.bytes.data(), c.bytes.size());
    rxCount = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(ValidateReply(), c.expected);
  }
}

TEST_F(FrameExchangeTest, EchoThenValidReplyIsDescrambled) {
  ReplyAfter(5, tq410::BuildReply(key(), {'R', '8', 0x00, 0xFF, 0x5D}));
  ASSERT_EQ(Exchange(200), 0);
  EXPECT_EQ(rxCount, 10u);
  EXPECT_EQ(ReceiveBuffer[0], 0xAD);
  EXPECT_EQ(ReceiveBuffer[1], key());
  EXPECT_EQ(ReceiveBuffer[2], 5);
  EXPECT_EQ(Bytes(ReceiveBuffer + 3, ReceiveBuffer + 8), (Bytes{'R', '8', 0x00, 0xFF, 0x5D}));
  EXPECT_EQ(peer.heard, Bytes(TransmitFrame, TransmitFrame + txLength));
}

TEST_F(FrameExchangeTest, NoEchoReturnsOneAfterBothWindowsEvenIfTheReplyCame) {
  world->echo = false;
  ReplyAfter(5, R8());
  double elapsed = 0;
  EXPECT_EQ(Exchange(200, &elapsed), 1);
  // Each window closes at the first pass that reads its difference above the limit.
  EXPECT_GE(elapsed, 302);
  EXPECT_LE(elapsed, 304);
}

TEST_F(FrameExchangeTest, SkipEchoGoesStraightToTheReply) {
  world->echo = false;
  skipEcho = 1;
  ReplyAfter(5, R8());
  double elapsed = 0;
  EXPECT_EQ(Exchange(200, &elapsed), 0);
  EXPECT_LT(elapsed, 30);

  peer.pieces.clear();
  EXPECT_EQ(Exchange(200, &elapsed), 2);
  EXPECT_GE(elapsed, 201);
  EXPECT_LE(elapsed, 203);
}

TEST_F(FrameExchangeTest, SkipEchoOnAnEchoingLine) {
  skipEcho = 1;
  ReplyAfter(5, R8());
  EXPECT_EQ(Exchange(200), 0) << "an echo without 0xAC/0xAD is discarded byte by byte";

  // An echo that holds 0xAD and the frame's own key starts a candidate that
  // fails its CRC; it is slid past, and the reply behind it is taken.
  SetFrame(tq410::BuildCommand(0x42, tq410::kWrite, Bytes{0xAD, 0x42, 0x00, 0x00, 0x00}));
  peer.heard.clear();
  peer.pieces.clear();
  ReplyAfter(5, R8());
  EXPECT_EQ(Exchange(200), 0);
  EXPECT_EQ(Received()[1], 0x42);
}

TEST_F(FrameExchangeTest, StrayBytesAndAFalseStartBeforeTheEcho) {
  // Stray bytes reach the chip before the echo's first byte (260 us after the
  // write): a byte other than the lead is dropped, a copy of the lead starts a
  // false match that the one-byte slide must cure.
  const Nanos t = world->Now();
  for (uint8_t stray : {0x11, 0x35, 0x99}) world->InjectAtChip(t + kMs / 10, stray);
  ReplyAfter(5, R8());
  EXPECT_EQ(Exchange(200), 0);
}

TEST_F(FrameExchangeTest, ReplyWithOtherKeyIsNeverValidated) {
  ReplyAfter(5, tq410::BuildReply(static_cast<uint8_t>(key() + 1), {'R', '8'}));
  EXPECT_EQ(Exchange(200), 2);
}

// Bytes that look like the start of a reply but can never become one are slid
// past; the reply behind them is accepted. Each case is what a line showed.
TEST_F(FrameExchangeTest, NotAReplyIsSlidPastToTheReplyBehindIt) {
  struct Case {
    const char* what;
    std::function<Bytes(FrameExchangeTest&)> ahead;
  } cases[] = {
      {"a reply with a bad CRC", [](FrameExchangeTest& t) {
         Bytes bad = t.R8();
         bad.back() ^= 0x01;
         return bad;
       }},
      {"a probe answer", [](FrameExchangeTest&) { return Bytes{0xAC, 0x3A}; }},
      {"a lead byte and another key", [](FrameExchangeTest& t) {
         return Bytes{0xAD, static_cast<uint8_t>(t.key() + 1), 0x02};
       }},
      // A length byte that claims more than follows: the reply lies inside
      // the span it claims, and must not wait for the rest of it.
      {"a lead byte, the key and a length of 255", [](FrameExchangeTest& t) {
         return Bytes{0xAD, t.key(), 0xFF, 0x11};
       }},
      {"an echo of a frame holding 0xAD", [](FrameExchangeTest& t) {
         return tq410::BuildCommand(t.key(), tq410::kWrite, Bytes{0xAD, t.key(), 0x00, 0xAD, 0xAC});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.pieces.clear();
    peer.heard.clear();
    ReplyAfter(5, Concat({c.ahead(*this), R8()}));
    double elapsed = 0;
    ASSERT_EQ(Exchange(200, &elapsed), 0);
    EXPECT_LT(elapsed, 100) << "taken when it arrives, not at the end of the window";
    EXPECT_EQ(rxCount, 7u);
    EXPECT_EQ(Received()[3], 'R');
    EXPECT_EQ(Received()[4], '8');
  }
}

TEST_F(FrameExchangeTest, WithoutTheEchoNothingValidatesHoweverItIsSlid) {
  world->echo = false;
  ReplyAfter(5, Concat({Bytes{0xAD, key(), 0xFF}, R8(), R8()}));
  EXPECT_EQ(Exchange(200), 1);
}

TEST_F(FrameExchangeTest, ReplyInPiecesIsAcceptedAtItsLastByte) {
  const Bytes reply = tq410::BuildReply(key(), {'R', '8', 1, 2, 3, 4});
  ReplyAfter(5, Bytes(reply.begin(), reply.begin() + 3));
  ReplyAfter(120, Bytes(reply.begin() + 3, reply.end()));
  double elapsed = 0;
  ASSERT_EQ(Exchange(200, &elapsed), 0);
  EXPECT_GT(elapsed, 120);
  EXPECT_LT(elapsed, 140);
}

TEST_F(FrameExchangeTest, EmptyPayloadDescramblesOnlyTheCrc) {
  const Bytes reply = tq410::BuildReply(key(), {});
  ReplyAfter(5, reply);
  ASSERT_EQ(Exchange(200), 0);
  ASSERT_EQ(rxCount, 5u);
  EXPECT_EQ(ReceiveBuffer[2], 0);
  for (int i = 3; i < 5; ++i)
    EXPECT_EQ(ReceiveBuffer[i], static_cast<uint8_t>((reply[i] + 0x5D) ^ key()));
}

TEST_F(FrameExchangeTest, FloodHoldsNoMoreThanOneReplyCanSpan) {
  world->echo = false;
  skipEcho = 1;
  const Nanos t = world->Now();
  world->InjectAtChip(t + kMs, 0xAD);
  for (int i = 0; i < 6000; ++i) world->InjectAtChip(t + kMs, static_cast<uint8_t>(i));
  double elapsed = 0;
  EXPECT_EQ(Exchange(800, &elapsed), 2);
  EXPECT_LE(rxCount, 260u) << "only what can still become a reply is held";
  EXPECT_LE(elapsed, 803) << "the window ends however much arrives";
}

TEST_F(FrameExchangeTest, FailedWriteRaisesTheFaultAndTheWindowsStillRun) {
  world->refuse.write = true;
  double elapsed = 0;
  EXPECT_EQ(Exchange(200, &elapsed), 1);
  EXPECT_EQ(adapterFault, 1);
  EXPECT_GT(elapsed, 300);
  EXPECT_EQ(Exchange(200), 1);
  EXPECT_EQ(adapterFault, 2);
}

TEST_F(FrameExchangeTest, DrainsStaleBytesFirst) {
  for (int i = 0; i < 5000; ++i) world->hostQueue.push_back(0xAD);
  ReplyAfter(5, R8());
  EXPECT_EQ(Exchange(200), 0);
}

TEST_F(FrameExchangeTest, RepeatedCallsSendTheSameBytes) {
  ReplyAfter(5, R8());
  ASSERT_EQ(Exchange(200), 0);
  ASSERT_EQ(Exchange(200), 0);
  const Bytes frame(TransmitFrame, TransmitFrame + txLength);
  EXPECT_EQ(peer.heard, Concat({frame, frame}));
}

TEST_F(FrameExchangeTest, WindowsSurviveTheTickCounterWrap) {
  world->tickBase = 0xFFFFFFFFu - 150;  // wraps inside the reply window
  world->echo = false;
  double elapsed = 0;
  EXPECT_EQ(Exchange(200, &elapsed), 1);
  EXPECT_GE(elapsed, 302);
  EXPECT_LE(elapsed, 304);
}

TEST_F(FrameExchangeTest, LongFrameEchoArrivesAfterTheWriteReturns) {
  // A 2078-byte frame: the write blocks for all but the chip's 256-byte
  // buffer; the tail's echo comes within the 100 ms echo window.
  SetFrame(tq410::BuildCommand(0x43, tq410::kWrite, Bytes(2071, 0x5A)));
  ReplyAfter(20, R8());
  double elapsed = 0;
  ASSERT_EQ(Exchange(200, &elapsed), 0);
  const double line = 2078 * 10 * 1000.0 / 38400;
  EXPECT_GT(elapsed, line + 20);
  EXPECT_LT(elapsed, line + 20 + 10);
}

// --- The same exchange on a real PC's host: coarse tick, late sleeps, a cost
// for every driver call. The outcomes must not depend on the host.

struct HostCase {
  const char* name;
  sim::HostProfile host;
};

void PrintTo(const HostCase& h, std::ostream* os) { *os << h.name; }

sim::HostProfile Windows(Nanos perCall) { return sim::WindowsHost(7, perCall); }

const HostCase kHosts[] = {
    {"ideal", sim::IdealHost()},
    {"windows_50us", Windows(50000)},
    {"windows_1ms", Windows(kMs)},
};

class HostExchangeTest : public FrameExchangeTest {
 protected:
  void SetUp() override {
    FrameExchangeTest::SetUp();
    world->SetHost(host);
  }
  sim::HostProfile host = Windows(kMs);
};

TEST_F(HostExchangeTest, LongFrameGetsEchoAndReplyInOneAttempt) {
  // About 1,800 echoed bytes are already queued when the write returns: taken
  // one per pass at 2 ms a pass they would need far more than 100 ms.
  SetFrame(tq410::BuildCommand(0x43, tq410::kWrite, Bytes(2071, 0x5A)));
  ReplyAfter(20, R8());
  ASSERT_EQ(Exchange(200), 0);
  EXPECT_EQ(Bytes(ReceiveBuffer + 3, ReceiveBuffer + 5), (Bytes{'R', '8'}));
  EXPECT_LT(world->stats.reads, 200u) << "the queued echo is read in large pieces";
}

TEST_F(HostExchangeTest, ReplyInTheSameReadAsTheEndOfTheEchoIsAccepted) {
  // The reply follows the frame at once: the chip sends the echo's tail and
  // the whole reply in one packet, so one read holds both.
  world->stats.recordReads = true;
  ReplyAfter(0.1, R8());
  ASSERT_EQ(Exchange(200), 0);
  ASSERT_FALSE(world->stats.readRequests.empty());
  EXPECT_GT(world->stats.readRequests.back(), R8().size()) << "echo tail and reply in the last read";
}

TEST_F(HostExchangeTest, ReadBeyondTheQueueIsAFaultNotAShortRead) {
  // What the real library does with no time-outs: the read waits for the
  // bytes; when none can come it would wait for ever, and the simulator says so.
  uint8_t buffer[16];
  uint32_t got = 0;
  world->SendToHost(world->Now(), Bytes{1, 2, 3});
  EXPECT_EQ(AdapterRead(AdapterHandle, buffer, 3, &got), 0u);
  EXPECT_EQ(got, 3u) << "waited for bytes still on the line";
  EXPECT_EQ(world->stats.readsBeyondQueue, 1u);
  EXPECT_THROW(AdapterRead(AdapterHandle, buffer, 1, &got), sim::ReadBlocksForever);
  world->stats.readsBeyondQueue = 0;  // both made on purpose
}

// Every edge case of the exchange, with the outcome it must have on any host.
struct EdgeCase {
  const char* name;
  int expected;
  std::function<void(FrameExchangeTest&, sim::World&, ScriptedPeer&)> arrange;
  uint32_t timeoutMs = 200;
};

class ExchangeEdgeTest : public FrameExchangeTest,
                         public ::testing::WithParamInterface<std::tuple<HostCase, int>> {
 protected:
  void SetUp() override {
    FrameExchangeTest::SetUp();
    world->SetHost(std::get<0>(GetParam()).host);
  }
};

Bytes Corrupt(Bytes b) {
  b.back() ^= 0x01;
  return b;
}

const std::vector<EdgeCase>& EdgeCases() {
  using F = FrameExchangeTest;
  static const std::vector<EdgeCase> cases = {
      {"EchoThenReply", 0, [](F&, sim::World&, ScriptedPeer&) {}},
      {"NoEchoLine", 1, [](F&, sim::World& w, ScriptedPeer&) { w.echo = false; }},
      {"SkipEchoNoEchoLine", 0, [](F&, sim::World& w, ScriptedPeer&) { w.echo = false, skipEcho = 1; }},
      {"SkipEchoNoReply", 2,
       [](F&, sim::World& w, ScriptedPeer& p) { w.echo = false, skipEcho = 1, p.pieces.clear(); }},
      {"SkipEchoPlainEcho", 0, [](F&, sim::World&, ScriptedPeer&) { skipEcho = 1; }},
      {"SkipEchoEchoHoldsLead", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         skipEcho = 1;
         t.SetFrame(
             tq410::BuildCommand(0x42, tq410::kWrite, Bytes{0xAD, 0x42, 0x00, 0x00, 0x00}));
         p.pieces = {{5 * kMs, t.R8()}};
       }},
      {"StrayBytesAndFalseStart", 0,
       [](F&, sim::World& w, ScriptedPeer&) {
         // In the chip before the echo's first byte, whatever the drain costs:
         // the latency timer holds them with the echo in one packet.
         for (uint8_t stray : {0x11, 0x35, 0x99}) w.InjectAtChip(w.Now() + kMs / 10, stray);
       }},
      {"OtherKey", 2,
       [](F& t, sim::World&, ScriptedPeer& p) {
         p.pieces = {{5 * kMs, tq410::BuildReply(static_cast<uint8_t>(t.key() + 1), {'R', '8'})}};
       }},
      {"BadCrcThenTheGoodOne", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         p.pieces = {{5 * kMs, Corrupt(t.R8())}, {10 * kMs, t.R8()}};
       }},
      {"ProbeAnswerLead", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         p.pieces = {{5 * kMs, Concat({Bytes{0xAC, 0x3A}, t.R8()})}};
       }},
      {"ReplyInPieces", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         const Bytes r = tq410::BuildReply(t.key(), {'R', '8', 1, 2, 3, 4});
         p.pieces = {{5 * kMs, Bytes(r.begin(), r.begin() + 3)}, {120 * kMs, Bytes(r.begin() + 3, r.end())}};
       }},
      {"EmptyPayload", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         p.pieces = {{5 * kMs, tq410::BuildReply(t.key(), {})}};
       }},
      {"LongFrame", 0,
       [](F& t, sim::World&, ScriptedPeer& p) {
         t.SetFrame(tq410::BuildCommand(0x43, tq410::kWrite, Bytes(2071, 0x5A)));
         p.pieces = {{20 * kMs, t.R8()}};
       }},
      {"Flood", 2,
       [](F&, sim::World& w, ScriptedPeer& p) {
         w.echo = false, skipEcho = 1, p.pieces.clear();
         const Nanos t = w.Now();
         w.InjectAtChip(t + kMs, 0xAD);
         for (int i = 0; i < 6000; ++i) w.InjectAtChip(t + kMs, static_cast<uint8_t>(i));
       },
       800},
      {"FailedWrite", 1, [](F&, sim::World& w, ScriptedPeer&) { w.refuse.write = true; }},
      {"StaleBytesDrained", 0,
       [](F&, sim::World& w, ScriptedPeer&) {
         for (int i = 0; i < 5000; ++i) w.hostQueue.push_back(0xAD);
       }},
  };
  return cases;
}

TEST_P(ExchangeEdgeTest, SameOutcomeOnEveryHost) {
  const EdgeCase& c = EdgeCases()[static_cast<size_t>(std::get<1>(GetParam()))];
  ReplyAfter(5, R8());
  c.arrange(*this, *world, peer);
  const double start = NowMs();
  EXPECT_EQ(ExchangeFrame(c.timeoutMs), c.expected) << c.name;
  const double line = txLength * 10 * 1000.0 / 38400;
  EXPECT_LT(NowMs() - start, line + 100 + c.timeoutMs + 40) << "windows end on any host";
  if (c.expected == 0) {
    EXPECT_EQ(rxCount, ReceiveBuffer[2] + 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ExchangeEdgeTest,
    ::testing::Combine(::testing::ValuesIn(kHosts),
                       ::testing::Range(0, static_cast<int>(EdgeCases().size()))),
    [](const ::testing::TestParamInfo<std::tuple<HostCase, int>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             EdgeCases()[static_cast<size_t>(std::get<1>(info.param))].name;
    });

}  // namespace
