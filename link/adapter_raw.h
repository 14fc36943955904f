// What an adapter binding writes: the fourteen operations of the adapter seam
// (link/adapter_ops.h), raw. The adapter layer (link/adapter_layer.cpp)
// defines the seam once over them: it writes each call to the line trace,
// honours a stop before every write, and keeps the seam's promise of zero
// counts after a failure, so a binding does none of that itself.
//
// Each Raw operation answers as its seam operation is documented in
// link/adapter_ops.h, statuses included. A binding is one file of these
// fifteen functions plus its build target (the lormix_add_binding function of
// the top-level CMakeLists.txt). Bindings today: link/adapter_ftd2xx.cpp
// (FTD2XX.dll), link/adapter_libftdi.cpp (libftdi1), sim/sim_adapter.cpp (the
// simulator on a virtual clock), sim/sim_realtime.cpp (the simulator on the
// real clock), replay/replay_binding.cpp (answers from a line trace).
#pragma once
#include "link/adapter_ops.h"

AdapterStatus RawListDevices(uint32_t* deviceCount);
AdapterStatus RawOpenByDescription(const char* description, uint32_t selector, AdapterHandleType* handle);
AdapterStatus RawClose(AdapterHandleType handle);
AdapterStatus RawSetFlowControl(AdapterHandleType handle, uint16_t flowControl, uint8_t xon, uint8_t xoff);
AdapterStatus RawSetDataCharacteristics(AdapterHandleType handle, uint8_t wordLength, uint8_t stopBits,
                                        uint8_t parity);
AdapterStatus RawSetBaudRate(AdapterHandleType handle, uint32_t baudRate);
AdapterStatus RawSetLatencyTimer(AdapterHandleType handle, uint8_t milliseconds);
AdapterStatus RawSetChars(AdapterHandleType handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                          uint8_t errorEnable);
AdapterStatus RawGetStatus(AdapterHandleType handle, uint32_t* rxQueue, uint32_t* txQueue,
                           uint32_t* eventStatus);
AdapterStatus RawRead(AdapterHandleType handle, void* buffer, uint32_t count, uint32_t* bytesRead);
AdapterStatus RawWrite(AdapterHandleType handle, const void* buffer, uint32_t count, uint32_t* bytesWritten);
AdapterStatus RawGetDeviceInfo(AdapterHandleType handle, uint32_t* deviceType, uint32_t* deviceId,
                               char* serialNumber, char* description, void* reserved);
AdapterStatus RawSetResetLine(AdapterHandleType handle);
AdapterStatus RawClearResetLine(AdapterHandleType handle);

// For a stop (link/stop_request.h): releases the reset line and closes the
// adapter this binding has open; nothing when none is open. The handle the
// logic holds is dead afterwards, as after RawClose.
void RawReleaseForStop();
