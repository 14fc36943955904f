// The identity of the device last read: written by identification (control/),
// read by image selection here and by the station's record.
#pragma once
#include <cstdint>

// Each field holds a 16-bit value.
struct DeviceIdentity {
  uint32_t codeH;  // hardware code; 0 suppresses the identity line
  uint32_t codeB;  // second device code
  uint32_t codeS;  // firmware level
  uint32_t idA;    // the device's ID, first number
  uint32_t idB;    // second number
};

// The same unit: hardware codes and ID. The level is left out, since a device
// may already report the new one before its final frame.
inline bool SameUnit(const DeviceIdentity& a, const DeviceIdentity& b) {
  return a.codeH == b.codeH && a.codeB == b.codeB && a.idA == b.idA && a.idB == b.idB;
}

// Written only by ReadDeviceInfo; all zero at program start and after a failed read.
extern DeviceIdentity DeviceInfo;
