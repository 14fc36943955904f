// What a front end may ask of an adapter binding beyond the adapter seam: the
// update logic never calls these. Each binding that serves a front end with a
// choice of adapter (libftdi1, FTD2XX, simulator on the real clock) provides
// them; the window program never calls them.
#pragma once
#include <cstdint>
#include <vector>

struct AdapterEntry {
  char description[64];   // USB product string, e.g. "FT232R USB UART"
  char serialNumber[128];  // USB serial number string, whole (a string descriptor holds at most
                          // 126 characters); empty when the adapter has none
  bool inUse;             // open by this or another program
  bool serialPort;        // bound to the system's own serial driver (Linux: ftdi_sio, a
                          // /dev/ttyUSB* port); opening it takes it from that driver
};

// Lists every attached adapter whose description is "FT232R USB UART", sorted
// by serial number, and tells for each whether it is in use. An adapter held
// by another program or by the system's serial driver is only asked, never
// claimed or detached; a free one is claimed and released at once, sending it
// nothing. Returns false when the driver or USB stack cannot be asked (the
// front end reports "no adapter"); `entries` is then empty.
bool AdapterEnumerate(std::vector<AdapterEntry>* entries);

// From now on AdapterOpenByDescription opens only the adapter with this serial
// number (still required to have the description it is given). Null or "":
// any adapter with that description, the first found.
void AdapterRequireSerial(const char* serialNumber);
