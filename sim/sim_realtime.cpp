// The raw adapter operations (link/adapter_raw.h) and the adapter choice on
// the simulated world on the real clock (portable: std::chrono's steady clock
// and sleeps). Every operation brings the world up to now and lets the
// scenario react, as the drop-in FTD2XX.dll does on Windows.
#include "sim/sim_realtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "link/adapter_raw.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "sim/scenarios.h"
#include "sim/steady_clock.h"
#include "sim/world.h"

namespace {

sim::SteadyClock steadyClock;
sim::World world;
sim::Scenario* scenario = nullptr;
std::string requiredSerial;

template <typename Operation>
AdapterStatus Call(Operation operation) {
  const AdapterStatus status = operation();
  world.Advance();
  if (scenario != nullptr) sim::TickScenario(*scenario, world);
  return status;
}

}  // namespace

namespace sim {

bool StartRealtimeScenario(const char* name, std::function<void(double, const std::string&)> notes) {
  steadyClock.start = std::chrono::steady_clock::now();
  world.Reset(&steadyClock);
  Scenario* started = StartScenario(name, world);
  if (started == nullptr) return false;
  scenario = started;
  if (notes)
    SetScenarioNotes(*scenario, [notes](Nanos t, const std::string& text) { notes(t / 1e9, text); });
  return true;
}

bool SetRealtimeAdapterSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > 15) return false;
  for (const char c : serial)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  world.serialNumber = serial;
  return true;
}

std::vector<std::string> DescribeRealtimeWorld() {
  std::vector<std::string> out;
  if (scenario != nullptr) out = DescribeDevices(*scenario);
  out.push_back(std::string("adapter open=") + (world.open ? "yes" : "no") +
                " reset-line=" + (world.resetAsserted ? "asserted" : "released"));
  return out;
}

}  // namespace sim

bool AdapterEnumerate(std::vector<AdapterEntry>* entries) {
  entries->clear();
  uint32_t count = 0;
  if (Call([&] { return world.ListDevices(&count); }) != 0) return false;
  if (count == 0) return true;
  AdapterEntry e{};
  std::snprintf(e.description, sizeof e.description, "%s", world.description.c_str());
  std::snprintf(e.serialNumber, sizeof e.serialNumber, "%s", world.serialNumber.c_str());
  e.inUse = world.open;
  entries->push_back(e);
  return true;
}

// LORMIX_SIM_LIST_HANG_AFTER_MS=T: the simulated USB stack hangs for good in
// every listing of the adapters present asked T ms or more after the
// simulation started, as a USB library stuck on a failing adapter does (for
// the --all supervisor's listing time-out; its workers list once, at their
// start).
// LORMIX_SIM_LIST_BUSY_MS=T: the simulated USB stack cannot be asked for the
// adapters present during the first T ms of the simulation, as a process
// started beside many others may find a USB stack for a moment.
bool AdapterListPresent(std::vector<AdapterEntry>* entries) {
  if (const char* busy = std::getenv("LORMIX_SIM_LIST_BUSY_MS"); busy != nullptr && busy[0] != '\0') {
    if (steadyClock.Now() < std::atoll(busy) * sim::kMs) {
      entries->clear();
      return false;
    }
  }
  if (const char* hang = std::getenv("LORMIX_SIM_LIST_HANG_AFTER_MS"); hang != nullptr && hang[0] != '\0') {
    if (steadyClock.Now() >= std::atoll(hang) * sim::kMs)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!AdapterEnumerate(entries)) return false;
  for (AdapterEntry& e : *entries) e.inUse = false;  // not asked, as the hardware binding's
  return true;
}

void AdapterRequireSerial(const char* serialNumber) { requiredSerial = serialNumber ? serialNumber : ""; }

AdapterStatus RawListDevices(uint32_t* deviceCount) {
  return Call([&] { return world.ListDevices(deviceCount); });
}

AdapterStatus RawOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  return Call([&]() -> AdapterStatus {
    if (!requiredSerial.empty() && world.present && requiredSerial != world.serialNumber)
      return kAdapterNotFound;
    return world.OpenByDescription(description, selector, handle);
  });
}

AdapterStatus RawClose(AdapterHandleType handle) {
  return Call([&] { return world.Close(handle); });
}

AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  return Call([&] { return world.SetFlowControl(handle, flowControl, xon, xoff); });
}

AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  return Call([&] { return world.SetDataCharacteristics(handle, wordLength, stopBits, parity); });
}

AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  return Call([&] { return world.SetBaudRate(handle, baudRate); });
}

AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  return Call([&] { return world.SetLatencyTimer(handle, milliseconds); });
}

AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  return Call([&] { return world.SetChars(handle, eventChar, eventEnable, errorChar, errorEnable); });
}

AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                           uint32_t* eventStatus) {
  return Call([&] { return world.GetStatus(handle, rxQueue, txQueue, eventStatus); });
}

AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return Call([&] { return world.Read(handle, buffer, count, bytesRead); });
}

AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  return Call([&] { return world.Write(handle, buffer, count, bytesWritten); });
}

AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                               char* serialNumber, char* description, void* reserved) {
  (void)reserved;
  return Call([&] { return world.GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description); });
}

AdapterStatus RawSetResetLine(AdapterHandleType handle) {
  return Call([&] { return world.SetResetLine(handle, true); });
}

AdapterStatus RawClearResetLine(AdapterHandleType handle) {
  return Call([&] { return world.SetResetLine(handle, false); });
}

// A stop: the reset line released, the adapter closed.
void RawReleaseForStop() {
  if (!world.open) return;
  void* handle = sim::HandleFor(world.handleId);
  world.SetResetLine(handle, false);
  world.Close(handle);
}
