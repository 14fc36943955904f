// Binds the adapter seam and the adapter choice to the simulated world on the
// real clock (portable: std::chrono's steady clock and sleeps). Every
// operation brings the world up to now and lets the scenario react, as the
// drop-in FTD2XX.dll does on Windows, and is reported to the line trace.
#include "sim/sim_realtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "link/adapter_ops.h"
#include "link/adapter_presence.h"
#include "link/adapter_select.h"
#include "link/line_trace.h"
#include "link/stop_request.h"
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

// A stop: the reset line released, the adapter closed.
void Release() {
  if (!world.open) return;
  void* handle = sim::HandleFor(world.handleId);
  world.SetResetLine(handle, false);
  world.Close(handle);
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
bool AdapterListPresent(std::vector<AdapterEntry>* entries) {
  if (const char* hang = std::getenv("LORMIX_SIM_LIST_HANG_AFTER_MS"); hang != nullptr && hang[0] != '\0') {
    if (steadyClock.Now() >= std::atoll(hang) * sim::kMs)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!AdapterEnumerate(entries)) return false;
  for (AdapterEntry& e : *entries) e.inUse = false;  // not asked, as the hardware binding's
  return true;
}

void AdapterRequireSerial(const char* serialNumber) { requiredSerial = serialNumber ? serialNumber : ""; }

AdapterStatus AdapterListDevices(uint32_t* deviceCount) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.ListDevices(deviceCount); });
  TraceListDevices(status, *deviceCount);
  return status;
}

AdapterStatus AdapterOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle) {
  TraceBegin();
  const AdapterStatus status = Call([&]() -> AdapterStatus {
    if (!requiredSerial.empty() && world.present && requiredSerial != world.serialNumber)
      return sim::kFtDeviceNotFound;
    return world.OpenByDescription(description, selector, handle);
  });
  TraceOpenByDescription(status, description, selector);
  return status;
}

AdapterStatus AdapterClose(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.Close(handle); });
  TraceAdapterClose(status);
  return status;
}

AdapterStatus FT_SetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetFlowControl(handle, flowControl, xon, xoff); });
  TraceSetFlowControl(status, flowControl, xon, xoff);
  return status;
}

AdapterStatus FT_SetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetDataCharacteristics(handle, wordLength, stopBits, parity); });
  TraceSetDataCharacteristics(status, wordLength, stopBits, parity);
  return status;
}

AdapterStatus FT_SetBaudRate(AdapterHandleType handle, uint32_t baudRate) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetBaudRate(handle, baudRate); });
  TraceSetBaudRate(status, baudRate);
  return status;
}

AdapterStatus FT_SetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetLatencyTimer(handle, milliseconds); });
  TraceSetLatencyTimer(status, milliseconds);
  return status;
}

AdapterStatus FT_SetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetChars(handle, eventChar, eventEnable, errorChar, errorEnable); });
  TraceSetChars(status, eventChar, eventEnable, errorChar, errorEnable);
  return status;
}

AdapterStatus AdapterGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                               uint32_t* eventStatus) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.GetStatus(handle, rxQueue, txQueue, eventStatus); });
  TraceGetStatus(status, *rxQueue, *txQueue, *eventStatus);
  return status;
}

AdapterStatus AdapterRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.Read(handle, buffer, count, bytesRead); });
  TraceRead(status, count, buffer, *bytesRead);
  return status;
}

AdapterStatus AdapterWrite(AdapterHandleType handle, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
  TraceBegin();
  if (StopIfRequested(&Release)) {
    *bytesWritten = 0;
    return sim::kFtIoError;
  }
  const AdapterStatus status = Call([&] { return world.Write(handle, buffer, count, bytesWritten); });
  TraceWrite(status, buffer, count, *bytesWritten);
  return status;
}

AdapterStatus AdapterGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                                   char* serialNumber, char* description, void* reserved) {
  TraceBegin();
  (void)reserved;
  const AdapterStatus status =
      Call([&] { return world.GetDeviceInfo(handle, deviceType, deviceId, serialNumber, description); });
  TraceGetDeviceInfo(status, *deviceType, *deviceId, serialNumber, description);
  return status;
}

AdapterStatus AdapterSetResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetResetLine(handle, true); });
  TraceReset(status, true);
  return status;
}

AdapterStatus AdapterClearResetLine(AdapterHandleType handle) {
  TraceBegin();
  const AdapterStatus status = Call([&] { return world.SetResetLine(handle, false); });
  TraceReset(status, false);
  return status;
}
