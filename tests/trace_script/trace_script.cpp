// lormix_trace_script FILE: one fixed script of adapter calls, written to the
// line trace FILE. Every call in it answers the same on every run (nothing is
// read that the line brought), so the trace, its times stripped, is the same
// text run after run: linked against a binding, it shows that binding's trace
// of each call, and two builds of one binding can be compared line by line.
// The script: list, open, each setting, the identity, the reset pulse, a
// write, a stop requested before a write (no stop handler: the write fails),
// then every operation on the closed handle.
#include <cstdio>
#include <string>

#include "link/adapter_ops.h"
#include "link/line_trace.h"
#include "link/stop_request.h"

#ifdef LORMIX_TRACE_SCRIPT_SIM
#include "sim/sim_host.h"
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lormix_trace_script TRACE-FILE\n");
    return 2;
  }
#ifdef LORMIX_TRACE_SCRIPT_SIM
  sim::ResetSimulation();
#endif
  if (const std::string error = TraceOpenFile(argv[1]); !error.empty()) {
    std::fprintf(stderr, "lormix_trace_script: %s\n", error.c_str());
    return 1;
  }
  uint32_t count = 0, type = 0, id = 0, rx = 0, tx = 0, events = 0, done = 0;
  char serial[260] = {}, description[260] = {};
  uint8_t byte = 0;
  const uint8_t probe[] = {0xAD, 0x00};
  AdapterHandleType handle = nullptr;

  AdapterListDevices(&count);
  AdapterOpenByDescription("FT232R USB UART", kOpenByDescription, &handle);
  FT_SetFlowControl(handle, 0x0000, 0x11, 0x13);
  FT_SetDataCharacteristics(handle, 8, 0, 0);
  FT_SetBaudRate(handle, 115200);
  FT_SetLatencyTimer(handle, 2);
  FT_SetChars(handle, 0xAD, 1, 0, 0);
  AdapterGetDeviceInfo(handle, &type, &id, serial, description, nullptr);
  AdapterSetResetLine(handle);
  AdapterClearResetLine(handle);
  AdapterWrite(handle, probe, sizeof probe, &done);
  TraceMark("stop requested");
  RequestStop();
  AdapterWrite(handle, probe, sizeof probe, &done);
  ClearStopRequest();
  TraceMark("the handle is closed");
  AdapterGetStatus(handle, &rx, &tx, &events);
  AdapterRead(handle, &byte, 1, &done);
  AdapterWrite(handle, probe, sizeof probe, &done);
  AdapterGetDeviceInfo(handle, &type, &id, serial, description, nullptr);
  AdapterSetResetLine(handle);
  AdapterClose(handle);
  TraceCloseFile();
  return TraceFileError().empty() ? 0 : 1;
}
