// FT232R adapters emulated at the kernel's USB device-file interface
// (usbdevfs) with umockdev, so that Debian's own libftdi1 and libusb drive
// them. Behind each adapter: the simulated FT232R line (sim::World) with a
// named scenario's TQ410s, or a test's own peer, on the real clock.
//
// The process that opens the adapters must run under umockdev's preload
// library; RunUnderPreload re-executes the calling program that way. The
// library forwards each ioctl() on a device file to the emulation over a
// socket; each open file is served on a thread of its own while the caller
// waits in ioctl() (umockdev's own ioctl server, all adapters on one GLib
// thread, cost a core at eight adapters). Every state below is guarded by
// one lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/world.h"

namespace usbemu {

// Beside sim's scenarios: an old TQ410 of a hardware variant (codeH 0A2F) that
// no image of the carried release fits.
constexpr const char* kNoImageScenario = "no-image";

struct AdapterSpec {
  std::string serial;             // USB serial number string
  std::string description = "FT232R USB UART";  // USB product string
  std::string scenario;           // sim scenario behind it ("" : the default), or kNoImageScenario
  sim::LinePeer* peer = nullptr;  // instead of a scenario: the test's own far end
  bool echo = true;               // with a peer: does the line echo
  uint32_t peerBaud = 0;          // with a peer: its baud rate (0: 38400)
  bool serialDriver = true;       // ftdi_sio bound at the start, as the kernel binds a
                                  // new adapter; false: detached earlier (used before)
  int unitIdB = -1;               // >= 0: the scenario's first device gets this second ID number
};

// What one emulated adapter went through, read under the lock.
struct AdapterState {
  std::string serial;
  bool pluggedIn = true;        // false while unplugged
  bool claimed = false;         // an open file holds the interface now
  int claims = 0;               // successful claims so far
  bool serialDriver = true;     // ftdi_sio (a /dev/ttyUSB* port) holds it now
  int detaches = 0;             // times ftdi_sio was detached from it
  int resets = 0;               // SIO reset requests (open sends one)
  bool resetLineAsserted = false;
  std::vector<std::pair<sim::Nanos, bool>> resetHistory;
  sim::LineSettings settings;   // as the chip holds them
  uint64_t bytesToDevice = 0, bytesToHost = 0;
  uint64_t overrunBytes = 0;    // received bytes lost: the host did not read in time
  sim::Nanos firstOverrun = sim::kNever;  // when the first was lost (line time)
  uint64_t starvedCatchUps = 0;  // the emulation ran late (busy machine) and caught up without loss
  // The longest of those that held a device's answer to its final frame past
  // the host's window, which no adapter does: one that began as the frame's
  // echo completed (at the commit) and lasted past the 100 ms echo window, or
  // one that began before the R6 was out (30 ms after the commit) and lasted
  // past the 200 ms reply window. 0: none.
  sim::Nanos longestStallAtCommit = 0;
  int64_t unsentAtLastWriteDone = -1;  // bytes still for the line when the last bulk OUT completed
  uint64_t statusPackets = 0, dataPackets = 0;
  uint64_t bytesInPackets = 0;  // received bytes the chip sent the host in bulk IN packets
  size_t inQueued = 0;
  uint64_t requests = 0;        // usbdevfs requests on the adapter's files (each one a round trip)
  uint64_t reaps = 0, emptyReaps = 0, submits = 0;  // of which: reaps handing a transfer back, reaps with
                                                    // nothing to hand back, transfers submitted          // bulk IN transfers the host has queued now, waiting for the chip
  std::vector<std::string> devices;  // sim::DescribeDevices (scenario adapters)
};

// The scheduling priority of the last Start: the emulation's threads (those
// serving the device files, and the ticker) run at a nice value 10 below that of the thread that
// started it, and so than the command lormix-usb-emu forks from that thread,
// when the system allows it (root); under load only the host side may then be
// starved.
struct Priority {
  bool raised = false;
  int emulationNice = 0, commandNice = 0;
};
Priority LastPriority();

// True when this process runs under umockdev's preload library.
bool UnderPreload();

// Re-executes this program (argv as given to main) with umockdev's preload
// library added to LD_PRELOAD. Returns only on failure (errno set).
void RunUnderPreload(char** argv);

// Builds the testbed with one adapter per spec (devices /dev/bus/usb/00N/001,
// N from 1). Returns false with `error` set when a scenario is unknown or the
// testbed cannot be built. Only one emulation per process at a time.
bool Start(const std::vector<AdapterSpec>& adapters, std::string* error);

// Removes the testbed; the adapters vanish.
void Stop();

// Unplugs adapter `index` now: the hotplug event goes out, the device files
// go, open files answer every request with ENODEV and transfers in flight
// fail.
void Unplug(size_t index);

// Plugs adapter `index` back in after Unplug: a fresh device with the same
// serial, on the same device file (scenarios that put the adapter back do the
// same). Nothing for an adapter that is plugged in.
void Replug(size_t index);

// Brings every world up to the present, lets the scenarios react, answers the
// reaps held for transfers that finished and carries out an unplug a scenario
// made. A thread of the emulation calls it every 2 ms at the latest, sooner
// when a held reap is due; the ioctl handler does the same for its adapter on
// every request.
void Poll();

size_t AdapterCount();
// Everything about adapter `index`, the devices behind it included (their
// lines checksum each device's flash: not for a tight loop).
AdapterState State(size_t index);
// The bytes adapter `index` has sent to the line so far; cheap.
uint64_t BytesToDevice(size_t index);

// One line per adapter and per device behind it, for reports.
std::vector<std::string> Describe();

}  // namespace usbemu
