/*
 * Brings the shared AdapterHandle from closed to configured and empties its receive queue.
 * OpenAdapter comes first, as the other functions work on the handle it leaves. Latency timer and
 * event character are separate steps that a reopen does not repeat.
 */
#include "link/adapter_connection.h"

#include "status/status_log.h"

AdapterHandleType AdapterHandle = nullptr;
int adapterFault = 0;

int OpenAdapter(int quiet) {
  if (AdapterHandle != nullptr) AdapterClose(AdapterHandle);
  // Cleared before listing, so a 101 return cannot leave a closed handle to be closed again.
  AdapterHandle = nullptr;

  uint32_t deviceCount = 0;
  if (AdapterListDevices(&deviceCount) != 0) {
    // Reported even when quiet: a driver that cannot list adapters needs the operator.
    AppendStatusLine("Error USB adapter invalid");
    return 101;
  }

  if (AdapterOpenByDescription(kAdapterDescription, kOpenByDescription, &AdapterHandle) != 0) {
    AdapterHandle = nullptr;
    if (quiet == 1) return 102;
    AppendStatusLine("USB adapter connection - Failed");
    AppendStatusLine("Insert USB adapter please.");
    return 102;
  }

  if (FT_SetFlowControl(AdapterHandle, 0, 0, 0) != 0)
    AppendStatusLine("Error FT_SetFlowControl Failed");
  // 8 data bits, one stop bit, no parity.
  if (FT_SetDataCharacteristics(AdapterHandle, 8, 0, 0) != 0)
    AppendStatusLine("Error FT_SetDataCharacteristics Failed");
  if (FT_SetBaudRate(AdapterHandle, kLineBaudRate) != 0)
    AppendStatusLine("Error FT_SetBaudRate Failed");

  // Reached only after a successful open; 101 and 102 leave an earlier fault standing.
  adapterFault = 0;
  AppendStatusLine("USB adapter o.k.");
  return 0;
}

int SetAdapterLatency() {
  if (FT_SetLatencyTimer(AdapterHandle, kLatencyTimerMs) != 0) {
    AppendStatusLine("\r\n FT_SetLatencyTimer Failed");
    return 2;
  }
  return 0;
}

int SetAdapterEventChar() {
  if (FT_SetChars(AdapterHandle, kEventChar, 1, 0, 0) != 0) {
    AppendStatusLine("\r\n FT_SetChars Failed");
    return 2;
  }
  return 0;
}

void DrainAdapterInto(uint8_t* scratch, uint32_t size) {
  for (;;) {
    uint32_t rxQueue = 0, txQueue = 0, events = 0;
    // A failed query hands back zero counts, which ends the loop below.
    AdapterGetStatus(AdapterHandle, &rxQueue, &txQueue, &events);
    if (rxQueue == 0) return;
    // Never asks beyond the queue, since a larger read could block or be refused: 600 queued bytes
    // with size 260 go as 260, 260, 80.
    const uint32_t want = rxQueue < size ? rxQueue : size;
    uint32_t got = 0;
    if (AdapterRead(AdapterHandle, scratch, want, &got) != 0 || got == 0) return;
  }
}

void DrainAdapter() {
  uint8_t scratch[260];
  DrainAdapterInto(scratch, sizeof scratch);
}
