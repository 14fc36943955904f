// The libftdi1 binding against emulated FT232R adapters: Debian's libftdi1 and
// libusb, the kernel's usbdevfs requests answered by tests/usb/usb_ft232r.cpp,
// and the simulated line behind. Real clock; nothing here checks a duration.
#include <gtest/gtest.h>
#include <libftdi1/ftdi.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/adapter_ops.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/line_trace.h"
#include "link/stop_request.h"
#include "tests/usb/usb_ft232r.h"

namespace {

constexpr char kDescription[] = "FT232R USB UART";

// A far end that answers a frame of `expect` bytes with `reply`, sent 1 ms
// after the frame's last byte.
struct ReplyingPeer final : sim::LinePeer {
  size_t expect = 0;
  std::vector<uint8_t> reply;
  size_t heard = 0;
  void OnByte(sim::World& world, sim::Nanos t, uint8_t byte) override {
    (void)byte;
    if (++heard == expect) world.SendToHost(t + sim::kMs, reply);
  }
};

// A far end that, on hearing its first byte, talks for a while: `count` bytes
// from 1 ms later on, at the line's pace (0, 1, 2, ... 250, 0, ...).
struct TalkingPeer final : sim::LinePeer {
  size_t count = 0;
  sim::Nanos after = sim::kMs;  // from the first byte heard
  bool talked = false;
  void OnByte(sim::World& world, sim::Nanos t, uint8_t byte) override {
    (void)byte;
    if (talked) return;
    talked = true;
    std::vector<uint8_t> words(count);
    for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint8_t>(i % 251);
    world.SendToHost(t + after, words);
  }
};

// A far end that hears and says nothing.
struct SilentPeer final : sim::LinePeer {
  void OnByte(sim::World&, sim::Nanos, uint8_t) override {}
};

class UsbBinding : public ::testing::Test {
 protected:
  void Start(std::vector<usbemu::AdapterSpec> specs) {
    std::string error;
    ASSERT_TRUE(usbemu::Start(specs, &error)) << error;
  }
  // One adapter with `peer` behind it.
  void StartOne(sim::LinePeer* peer, const char* serial = "LMXU0001") {
    usbemu::AdapterSpec spec;
    spec.serial = serial;
    spec.peer = peer;
    Start({spec});
  }
  void StartTwo(const char* first, const char* second) {
    usbemu::AdapterSpec a, b;
    a.serial = first, a.peer = &idle;
    b.serial = second, b.peer = &idle;
    Start({a, b});
  }
  // Opens and sets the line as the update logic does.
  AdapterStatus OpenAndConfigure() {
    const AdapterStatus status = AdapterOpenByDescription(kDescription, kOpenByDescription, &handle);
    if (status != 0) return status;
    EXPECT_EQ(FT_SetFlowControl(handle, 0, 0, 0), 0u);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 8, 0, 0), 0u);
    EXPECT_EQ(FT_SetBaudRate(handle, 38400), 0u);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 4), 0u);
    EXPECT_EQ(FT_SetChars(handle, 13, 1, 0, 0), 0u);
    return 0;
  }
  void TearDown() override {
    if (handle != nullptr) AdapterClose(handle);
    AdapterRequireSerial(nullptr);
    usbemu::Stop();
  }
  // Collects what arrives until `count` bytes came or the adapter fails;
  // gives up after `patience` of real time so a lost byte fails the test
  // rather than hanging it.
  std::vector<uint8_t> Collect(size_t count, std::chrono::milliseconds patience) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      uint32_t rx = 0, tx = 0, events = 0;
      if (AdapterGetStatus(handle, &rx, &tx, &events) != 0) break;
      if (rx == 0) continue;
      std::vector<uint8_t> chunk(rx);
      uint32_t n = 0;
      if (AdapterRead(handle, chunk.data(), rx, &n) != 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
  }

  SilentPeer idle;
  AdapterHandleType handle = nullptr;
};

// Opening by the description and setting the line: every setting arrives at
// the chip as the update logic asked for it.
TEST_F(UsbBinding, OpensByDescriptionAndTheChipHoldsTheLineSettings) {
  StartOne(&idle, "LMXA17");
  ASSERT_EQ(OpenAndConfigure(), 0u);
  ASSERT_NE(handle, nullptr);

  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_TRUE(s.claimed);
  EXPECT_GE(s.resets, 1);  // libftdi1 resets the chip on open
  EXPECT_EQ(s.settings.baudRate, 38400u);
  EXPECT_EQ(s.settings.wordLength, 8);
  EXPECT_EQ(s.settings.stopBits, 0);
  EXPECT_EQ(s.settings.parity, 0);
  EXPECT_EQ(s.settings.flowControl, 0);
  EXPECT_EQ(s.settings.latencyMs, 4);
  EXPECT_EQ(s.settings.eventChar, 13);
  EXPECT_EQ(s.settings.eventEnable, 1);
  EXPECT_EQ(s.settings.errorEnable, 0);

  uint32_t type = 0, id = 0;
  char serial[260] = {}, description[260] = {};
  ASSERT_EQ(AdapterGetDeviceInfo(handle, &type, &id, serial, description, nullptr), 0u);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(id, 0x04036001u);
  EXPECT_STREQ(serial, "LMXA17");
  EXPECT_STREQ(description, kDescription);

  // A second open while this one holds the adapter is refused, not shared.
  AdapterHandleType second = nullptr;
  EXPECT_NE(AdapterOpenByDescription(kDescription, kOpenByDescription, &second), 0u);

  EXPECT_EQ(AdapterClose(handle), 0u);
  EXPECT_FALSE(usbemu::State(0).claimed);
  EXPECT_EQ(AdapterClose(handle), 1u) << "a closed handle is dead";
  handle = nullptr;
}

TEST_F(UsbBinding, RefusesSettingsTheChipCannotTake) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  struct Case {
    const char* what;
    AdapterStatus status;
  };
  const Case cases[] = {
      {"9 data bits", FT_SetDataCharacteristics(handle, 9, 0, 0)},
      {"stop-bit code 1", FT_SetDataCharacteristics(handle, 8, 1, 0)},
      {"parity code 5", FT_SetDataCharacteristics(handle, 8, 0, 5)},
      {"baud rate 0", FT_SetBaudRate(handle, 0)},
      {"latency 0", FT_SetLatencyTimer(handle, 0)},
      {"flow control 0x0300", FT_SetFlowControl(handle, 0x0300, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, 6u) << c.what;
  // Nothing refused reached the chip.
  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_EQ(s.settings.baudRate, 38400u);
  EXPECT_EQ(s.settings.wordLength, 8);
  EXPECT_EQ(s.settings.latencyMs, 4);
  // A handle the binding never gave out.
  int other = 0;
  uint32_t rx = 0, tx = 0, events = 0;
  EXPECT_EQ(AdapterGetStatus(&other, &rx, &tx, &events), 1u);
  EXPECT_EQ(FT_SetBaudRate(&other, 38400), 1u);
}

struct SerialCase {
  const char* name;
  const char* require;  // serial asked for
  int opened;           // adapter index expected open, -1: none
  AdapterStatus status;
};

void PrintTo(const SerialCase& c, std::ostream* out) { *out << c.name; }

class UsbBindingSerial : public UsbBinding, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(UsbBindingSerial, OpensOnlyTheAdapterWithTheSerial) {
  const SerialCase& c = GetParam();
  StartTwo("LMXU0001", "LMXU0002");
  AdapterRequireSerial(c.require);
  EXPECT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), c.status);
  if (c.status != 0) handle = nullptr;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(usbemu::State(i).claimed, i == c.opened) << "adapter " << i;
  if (c.opened >= 0) {
    char serial[260] = {}, description[260] = {};
    ASSERT_EQ(AdapterGetDeviceInfo(handle, nullptr, nullptr, serial, description, nullptr), 0u);
    EXPECT_EQ(std::string(serial), usbemu::State(c.opened).serial);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Serials, UsbBindingSerial,
    ::testing::Values(SerialCase{"first", "LMXU0001", 0, 0}, SerialCase{"second", "LMXU0002", 1, 0},
                      SerialCase{"any_takes_the_lowest_serial", "", 0, 0},
                      SerialCase{"unknown", "LMXU0003", -1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The reset wire: asserting DTR holds the device in reset, clearing lets it go.
TEST_F(UsbBinding, ResetLineFollowsDtr) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  EXPECT_FALSE(usbemu::State(0).resetLineAsserted);
  ASSERT_EQ(AdapterSetResetLine(handle), 0u);
  EXPECT_TRUE(usbemu::State(0).resetLineAsserted);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(AdapterClearResetLine(handle), 0u);
  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_FALSE(s.resetLineAsserted);
  ASSERT_EQ(s.resetHistory.size(), 2u);
  EXPECT_TRUE(s.resetHistory[0].second);
  EXPECT_FALSE(s.resetHistory[1].second);
  EXPECT_LT(s.resetHistory[0].first, s.resetHistory[1].first);
}

// A whole programming frame on an echoing line: the write returns once the
// chip holds only its tail, the echo taken during the write is not lost in the
// chip's small buffer, and the reply follows the echo.
TEST_F(UsbBinding, LongFrameIsEchoedAndAnswered) {
  ReplyingPeer peer;
  peer.expect = 2078;
  peer.reply = {0xA5, 0x33, 0x07, 'R', '0', 1, 2, 3, 4, 5, 6, 13};
  StartOne(&peer);
  ASSERT_EQ(OpenAndConfigure(), 0u);

  std::vector<uint8_t> frame(2078);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 256);
  uint32_t written = 0;
  ASSERT_EQ(AdapterWrite(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written), 0u);
  EXPECT_EQ(written, frame.size());
  const usbemu::AdapterState afterWrite = usbemu::State(0);
  EXPECT_GT(afterWrite.unsentAtLastWriteDone, 0) << "the write waited for the whole line";
  EXPECT_LE(afterWrite.unsentAtLastWriteDone, 256) << "the write returned before the chip could take the rest";

  const std::vector<uint8_t> got = Collect(frame.size() + peer.reply.size(), std::chrono::seconds(3));
  ASSERT_EQ(got.size(), frame.size() + peer.reply.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin())) << "echo differs";
  EXPECT_TRUE(std::equal(peer.reply.begin(), peer.reply.end(), got.begin() + frame.size()))
      << "reply differs";
  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_EQ(s.overrunBytes, 0u);
  EXPECT_EQ(s.bytesToDevice, frame.size());
  EXPECT_GT(s.dataPackets, frame.size() / 62) << "data came in 62-byte packets";
}

// Asking more than the receive buffer holds would block the vendor's read;
// this binding refuses at once and reads nothing.
TEST_F(UsbBinding, ReadBeyondTheBufferIsRefused) {
  ReplyingPeer peer;
  peer.expect = 3;
  peer.reply = {'o', 'k', 13};
  StartOne(&peer);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  const uint8_t hello[3] = {'h', 'i', 13};
  uint32_t written = 0;
  ASSERT_EQ(AdapterWrite(handle, hello, 3, &written), 0u);
  uint32_t rx = 0, tx = 0, events = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (rx == 0 && std::chrono::steady_clock::now() < until)
    ASSERT_EQ(AdapterGetStatus(handle, &rx, &tx, &events), 0u);
  ASSERT_GT(rx, 0u);
  uint8_t buffer[64];
  uint32_t got = 99;
  EXPECT_EQ(AdapterRead(handle, buffer, rx + 10, &got), 6u);
  EXPECT_EQ(got, 0u);
  const std::vector<uint8_t> all = Collect(6, std::chrono::seconds(2));
  const std::vector<uint8_t> expected = {'h', 'i', 13, 'o', 'k', 13};
  EXPECT_EQ(all, expected) << "the refused read took nothing";
}

// Pulled out while open: every operation that reaches the adapter fails, the
// adapter is gone from the lists, and a new open finds nothing.
TEST_F(UsbBinding, UnpluggedAdapterFailsAsDocumented) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  usbemu::Unplug(0);

  uint32_t rx = 1, tx = 1, events = 1, n = 1;
  char serial[260], description[260];
  uint8_t byte = 0;
  EXPECT_EQ(AdapterGetDeviceInfo(handle, nullptr, nullptr, serial, description, nullptr), 4u);
  EXPECT_EQ(AdapterGetStatus(handle, &rx, &tx, &events), 4u);
  EXPECT_EQ(rx + tx + events, 0u);
  EXPECT_NE(AdapterRead(handle, &byte, 1, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(AdapterWrite(handle, "x", 1, &n), 4u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(AdapterSetResetLine(handle), 4u);
  EXPECT_EQ(FT_SetBaudRate(handle, 38400), 4u);
  EXPECT_EQ(AdapterClose(handle), 0u);
  handle = nullptr;

  uint32_t count = 9;
  EXPECT_EQ(AdapterListDevices(&count), 0u);
  EXPECT_EQ(count, 0u);
  std::vector<AdapterEntry> entries(1);
  EXPECT_TRUE(AdapterEnumerate(&entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), 2u);
  handle = nullptr;
}

// Put back after an unplugging: a new open finds it and works.
TEST_F(UsbBinding, AdapterPutBackOpensAgain) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  usbemu::Unplug(0);
  EXPECT_EQ(AdapterClose(handle), 0u);
  handle = nullptr;
  ASSERT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), 2u);
  handle = nullptr;
  usbemu::Replug(0);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  EXPECT_TRUE(usbemu::State(0).pluggedIn);
  EXPECT_TRUE(usbemu::State(0).claimed);
  EXPECT_EQ(AdapterSetResetLine(handle), 0u);
  EXPECT_TRUE(usbemu::State(0).resetLineAsserted);
  EXPECT_EQ(AdapterClearResetLine(handle), 0u);
}

// Pulled out in the middle of a long write: the write fails, it does not hang.
TEST_F(UsbBinding, UnpluggedDuringWriteFailsTheWrite) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  std::thread puller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    usbemu::Unplug(0);
  });
  std::vector<uint8_t> frame(2078, 0x55);
  uint32_t written = 0;
  const AdapterStatus status = AdapterWrite(handle, frame.data(), 2078, &written);
  puller.join();
  EXPECT_EQ(status, 4u);
  EXPECT_LT(written, 2078u);
  EXPECT_LT(usbemu::State(0).bytesToDevice, 2078u + 1);
}

// The list shows each adapter with its serial and what holds it; asking
// disturbs no holder: another program's line keeps its settings, and the
// kernel's serial driver (a /dev/ttyUSB* a terminal may have open) is not
// detached. The presence list used by update and --all touches nothing at
// all, and opening by serial takes only that adapter.
// Processes started at once (a supervisor's workers) each listen for hotplug
// events, as libusb does at its start, under the same descriptor number:
// like the kernel's netlink, the emulation gives every one of them its own
// socket and the unplug's event, and no bind fails because of another's.
TEST_F(UsbBinding, EveryProcessHearsTheUnplugOnItsOwnUeventSocket) {
  StartOne(&idle);
  constexpr int kProcesses = 2;
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  std::vector<pid_t> children;
  for (int n = 0; n < kProcesses; ++n) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child: its listener, bound as libusb's udev monitor binds it;
      // one byte up ("b" bound, "f" bind failed), then the event: "e" heard
      // within 5 s, "-" not.
      const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = 2;
      const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (write(toParent[1], bound ? "b" : "f", 1) != 1 || !bound) _exit(1);
      pollfd wait{fd, POLLIN, 0};
      char event[4096];
      const bool heard = poll(&wait, 1, 5000) == 1 && recv(fd, event, sizeof event, 0) > 0;
      _exit(write(toParent[1], heard ? "e" : "-", 1) == 1 ? 0 : 1);
    }
    children.push_back(pid);
    char said = 0;  // the second binds only after the first has bound
    ASSERT_EQ(read(toParent[0], &said, 1), 1);
    EXPECT_EQ(said, 'b') << "process " << n + 1 << " could not bind its uevent socket";
  }
  usbemu::Unplug(0);
  std::string heard;
  for (int n = 0; n < kProcesses; ++n) {
    char said = 0;
    ASSERT_EQ(read(toParent[0], &said, 1), 1);
    heard += said;
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  for (const int fd : toParent) close(fd);
  EXPECT_EQ(heard, std::string(kProcesses, 'e')) << "a process missed the unplug's uevent";
}

TEST_F(UsbBinding, ListingDisturbsNoAdapter) {
  usbemu::AdapterSpec free, held, port;
  free.serial = "LMXU0001", free.peer = &idle, free.serialDriver = false;  // used by us before
  held.serial = "LMXU0002", held.peer = &idle, held.serialDriver = false;
  port.serial = "LMXU0003", port.peer = &idle;  // ftdi_sio's, as plugged in
  Start({free, held, port});
  // Another program holds the second adapter at 19200 baud.
  ftdi_context* other = ftdi_new();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(ftdi_usb_open_desc(other, 0x0403, 0x6001, nullptr, "LMXU0002"), 0);
  ASSERT_EQ(ftdi_set_baudrate(other, 19200), 0);
  const usbemu::AdapterState heldBefore = usbemu::State(1);

  std::vector<AdapterEntry> entries;
  ASSERT_TRUE(AdapterListPresent(&entries));
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(usbemu::State(i).claims, i == 1 ? 1 : 0) << "the presence list claimed adapter " << i + 1;
    EXPECT_EQ(usbemu::State(i).detaches, 0);
  }

  ASSERT_TRUE(AdapterEnumerate(&entries));
  ASSERT_EQ(entries.size(), 3u);
  struct Expected {
    const char* serial;
    bool inUse, serialPort;
  } const expected[] = {{"LMXU0001", false, false}, {"LMXU0002", true, false}, {"LMXU0003", true, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].serial);
    EXPECT_STREQ(entries[i].serialNumber, expected[i].serial);
    EXPECT_STREQ(entries[i].description, kDescription);
    EXPECT_EQ(entries[i].inUse, expected[i].inUse);
    EXPECT_EQ(entries[i].serialPort, expected[i].serialPort);
  }
  const usbemu::AdapterState heldAfter = usbemu::State(1);
  EXPECT_EQ(heldAfter.settings.baudRate, 19200u) << "the holder's line was changed";
  EXPECT_EQ(heldAfter.resets, heldBefore.resets) << "the holder's adapter was reset";
  EXPECT_EQ(heldAfter.claims, heldBefore.claims);
  EXPECT_TRUE(heldAfter.claimed);
  EXPECT_FALSE(usbemu::State(0).claimed) << "the probe left the free adapter open";
  EXPECT_EQ(usbemu::State(0).resets, 0) << "the probe sent the free adapter a reset";
  EXPECT_TRUE(usbemu::State(2).serialDriver) << "the probe took the serial port from ftdi_sio";
  EXPECT_EQ(usbemu::State(2).detaches, 0);
  EXPECT_EQ(usbemu::State(2).claims, 0);

  // Asking for the held one by serial: refused as in use. The serial port by
  // serial: taken from ftdi_sio, and no other adapter claimed for it.
  AdapterRequireSerial("LMXU0002");
  EXPECT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), 3u);
  handle = nullptr;
  const int freeClaims = usbemu::State(0).claims;
  AdapterRequireSerial("LMXU0003");
  ASSERT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), 0u);
  EXPECT_TRUE(usbemu::State(2).claimed);
  EXPECT_EQ(usbemu::State(2).detaches, 1);
  EXPECT_EQ(usbemu::State(0).claims, freeClaims);
  ASSERT_TRUE(AdapterEnumerate(&entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[2].inUse) << "our own open adapter";
  EXPECT_FALSE(entries[2].serialPort);

  ftdi_usb_close(other);
  ftdi_free(other);
}

// Any adapter: one no serial driver holds is taken first; only when there is
// none is a serial port taken from ftdi_sio, and then only the first.
TEST_F(UsbBinding, AnyAdapterLeavesSerialPortsToTheLast) {
  struct Case {
    const char* name;
    bool bound[3];     // ftdi_sio holds adapter i at the start
    size_t opened;     // the adapter that must be opened
  } const cases[] = {
      {"the unbound one among serial ports", {true, false, true}, 1},
      {"the first unbound one", {false, true, false}, 0},
      {"all serial ports: the first", {true, true, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<usbemu::AdapterSpec> specs(3);
    for (size_t i = 0; i < 3; ++i) {
      specs[i].serial = "LMXU000" + std::to_string(i + 1);
      specs[i].peer = &idle;
      specs[i].serialDriver = c.bound[i];
    }
    Start(specs);
    ASSERT_EQ(AdapterOpenByDescription(kDescription, kOpenByDescription, &handle), 0u);
    for (size_t i = 0; i < 3; ++i) {
      const usbemu::AdapterState s = usbemu::State(i);
      EXPECT_EQ(s.claimed, i == c.opened) << "adapter " << i + 1;
      EXPECT_EQ(s.claims, i == c.opened ? 1 : 0) << "adapter " << i + 1;
      EXPECT_EQ(s.serialDriver, c.bound[i] && i != c.opened) << "adapter " << i + 1 << " detached";
    }
    EXPECT_EQ(AdapterClose(handle), 0u);
    handle = nullptr;
    usbemu::Stop();
  }
}

// From open to close the binding keeps several bulk IN transfers queued, so
// the chip always has somewhere to send; the close takes them all back.
TEST_F(UsbBinding, KeepsReceiveTransfersQueuedFromOpenToClose) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (usbemu::State(0).inQueued < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(usbemu::State(0).inQueued, 2u) << "several transfers, not one at a time";
  // The chip sends its status packet every latency period; the transfers
  // carrying them are queued again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_GE(s.statusPackets, 10u);
  EXPECT_GE(s.inQueued, 2u);
  ASSERT_EQ(AdapterClose(handle), 0u);
  handle = nullptr;
  const usbemu::AdapterState closed = usbemu::State(0);
  EXPECT_EQ(closed.inQueued, 0u) << "the close left transfers queued";
  EXPECT_FALSE(closed.claimed);
}

// The logic sleeps through one of its pauses (here 1.5 s without a single
// adapter call) while the device talks: the chip's 256-byte buffer would
// overflow after 67 ms, but the queued transfers take every byte as it comes.
// The device begins once the write has long returned, so that nothing the
// write itself does can read the talk.
TEST_F(UsbBinding, DeviceTalkingThroughAPauseLosesNothing) {
  TalkingPeer peer;
  peer.count = 4000;  // about 1.04 s of the line
  peer.after = 200 * sim::kMs;
  StartOne(&peer);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  const uint8_t hello = 0x55;
  uint32_t written = 0;
  ASSERT_EQ(AdapterWrite(handle, &hello, 1, &written), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const usbemu::AdapterState talked = usbemu::State(0);
  EXPECT_EQ(talked.overrunBytes, 0u) << "the chip dropped bytes while the caller slept";
  uint32_t rx = 0, tx = 0, events = 0;
  ASSERT_EQ(AdapterGetStatus(handle, &rx, &tx, &events), 0u);
  EXPECT_GE(rx, 1u + 3900u) << "the bytes were not received while the caller slept";
  const std::vector<uint8_t> got = Collect(1 + peer.count, std::chrono::seconds(3));
  ASSERT_EQ(got.size(), 1 + peer.count);
  EXPECT_EQ(got[0], hello) << "the echo first";
  for (size_t i = 0; i < peer.count; ++i)
    ASSERT_EQ(got[1 + i], static_cast<uint8_t>(i % 251)) << "byte " << i;
  EXPECT_EQ(usbemu::State(0).overrunBytes, 0u);
}

// Pulled out while open and idle: the receive transfers fail, and the next
// status query says so without any other call first.
TEST_F(UsbBinding, UnpluggedAdapterFailsTheNextStatusQuery) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  usbemu::Unplug(0);
  AdapterStatus status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint32_t rx = 0, tx = 0, events = 0;
  while (status == 0 && std::chrono::steady_clock::now() < until) {
    status = AdapterGetStatus(handle, &rx, &tx, &events);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, 4u);
  uint8_t byte = 0;
  uint32_t n = 1;
  EXPECT_EQ(AdapterRead(handle, &byte, 0, &n), 4u) << "the fault stays";
  EXPECT_EQ(AdapterWrite(handle, "x", 1, &n), 4u);
  EXPECT_EQ(AdapterClose(handle), 0u) << "the close takes the failed transfers back";
  handle = nullptr;
}

// Nobody reads while the device sends more than the receive buffer holds (at
// 1 Mbaud, 90,000 bytes in 0.9 s): the buffer keeps the first 65,536 bytes,
// and the rest is counted, said on stderr and marked in the line trace.
TEST_F(UsbBinding, ReceiveBufferFullDropsAreCountedAndReported) {
  TalkingPeer peer;
  peer.count = 90000;
  usbemu::AdapterSpec spec;
  spec.serial = "LMXU0001";
  spec.peer = &peer;
  spec.peerBaud = 1000000;
  Start({spec});
  char tracePath[] = "/tmp/lormix-usb-drop-XXXXXX";
  const int fd = mkstemp(tracePath);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(TraceOpenFile(tracePath), "");
  ASSERT_EQ(OpenAndConfigure(), 0u);
  ASSERT_EQ(FT_SetBaudRate(handle, 1000000), 0u);
  const uint8_t hello = 0x55;
  uint32_t written = 0;
  ASSERT_EQ(AdapterWrite(handle, &hello, 1, &written), 0u);
  // Wait until the chip has passed on or dropped every byte, without a call
  // to the adapter, and a little more for the last transfers to be handled.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const usbemu::AdapterState s = usbemu::State(0);
    if (s.bytesInPackets + s.overrunBytes >= 1 + peer.count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const usbemu::AdapterState s = usbemu::State(0);
  ASSERT_EQ(s.bytesInPackets + s.overrunBytes, 1 + peer.count);
  const uint64_t delivered = 1 + peer.count - s.overrunBytes;  // the echo and what the chip kept
  ASSERT_GT(delivered, 65536u);
  testing::internal::CaptureStderr();
  uint32_t rx = 0, tx = 0, events = 0;
  ASSERT_EQ(AdapterGetStatus(handle, &rx, &tx, &events), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rx, 65536u);
  const std::string dropped = std::to_string(delivered - 65536);
  EXPECT_NE(said.find("receive buffer (65536 bytes) was full: " + dropped + " received byte(s) dropped"),
            std::string::npos)
      << said;
  // What the buffer kept is the beginning, whole.
  std::vector<uint8_t> kept(rx);
  uint32_t n = 0;
  ASSERT_EQ(AdapterRead(handle, kept.data(), rx, &n), 0u);
  EXPECT_EQ(kept[0], hello);
  if (s.overrunBytes == 0) {
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], static_cast<uint8_t>((i - 1) % 251)) << i;
  }
  ASSERT_EQ(AdapterClose(handle), 0u);
  handle = nullptr;
  TraceCloseFile();
  std::ifstream in(tracePath);
  std::stringstream trace;
  trace << in.rdbuf();
  std::remove(tracePath);
  EXPECT_NE(trace.str().find(" M receive-buffer-full dropped=" + dropped + " total=" + dropped),
            std::string::npos)
      << trace.str().substr(0, 2000);
}

// Ctrl+C: the next write releases the reset line, closes the adapter and
// fails. The stop request cannot be withdrawn, so this runs last in the
// program (ctest runs every case in its own process).
TEST_F(UsbBinding, StopRequestReleasesAndClosesAtTheNextWrite) {
  StartOne(&idle);
  ASSERT_EQ(OpenAndConfigure(), 0u);
  ASSERT_EQ(AdapterSetResetLine(handle), 0u);
  ASSERT_TRUE(usbemu::State(0).resetLineAsserted);
  RequestStop();
  uint32_t written = 7;
  EXPECT_NE(AdapterWrite(handle, "probe", 5, &written), 0u);
  EXPECT_EQ(written, 0u);
  const usbemu::AdapterState s = usbemu::State(0);
  EXPECT_FALSE(s.resetLineAsserted);
  EXPECT_FALSE(s.claimed);
  EXPECT_EQ(s.bytesToDevice, 0u) << "the write went out after the stop";
  EXPECT_EQ(AdapterClose(handle), 1u) << "the stop already closed it";
  handle = nullptr;
}

}  // namespace
