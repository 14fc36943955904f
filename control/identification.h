// Device identification and bridge mode: the stored get-info and bridge frames
// sent through the frame exchange. Worker thread only, while an adapter is open.
#pragma once
#include <cstdint>

#include "update/device_identity.h"  // DeviceInfo, which ReadDeviceInfo writes

constexpr uint32_t kGetInfoTimeoutMs = 200;
constexpr uint32_t kBridgeTimeoutMs = 200;
constexpr int kGetInfoAttempts = 5;
constexpr int kBridgeExchanges = 3;
constexpr uint32_t kInfoPayloadSize = 17;  // reply code and the five values with their gaps

// Sends the stored get-info frame, up to five attempts with a probe after each
// failed one. The first awaits the echo (skipEcho 0). A failed attempt that
// did not see its echo (result 1), or did not await it, switches the setting
// for the next; one that saw its echo keeps awaiting it, since the line has
// shown that it echoes. skipEcho keeps the setting that worked. An attempt
// fails on any exchange failure, a reply code other than R1, or a payload too
// short to hold the five values. Returns 0 DeviceInfo read; 7 failed
// ("Error_GetDeviceInfo !!!", DeviceInfo all zero, skipEcho as the last
// attempt left it: 1 on a line that never echoed, 0 on one that did).
int ReadDeviceInfo();

// Appends "ID (idA:idB) H:codeH B:codeB S:codeS", unless codeH is 0.
void ShowDeviceIdentity();

// Sends the stored bridge frame, up to three exchanges with no pause between.
// Any valid reply counts. Returns 0 bridge mode active, 13 not.
int EnterBridgeMode();
