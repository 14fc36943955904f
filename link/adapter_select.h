// What a front end may ask of an adapter binding beyond the adapter seam: the
// update logic never calls these. Each binding that serves a front end with a
// choice of adapter (libftdi1, FTD2XX console, simulator on the real clock)
// provides them; the window program does not link them.
#pragma once
#include <cstdint>

struct AdapterEntry {
  char description[64];   // USB product string, e.g. "FT232R USB UART"
  char serialNumber[64];  // USB serial number string; empty when the adapter has none
  bool inUse;             // open by this or another program
};

// Lists the attached adapters whose description is "FT232R USB UART", at most
// `max` of them. Returns how many were stored (0: none attached), or -1 when
// the driver or USB stack cannot be asked (the front end reports "no adapter").
int AdapterEnumerate(AdapterEntry* entries, int max);

// From now on AdapterOpenByDescription opens only the adapter with this serial
// number (still required to have the description it is given). Null or "":
// any adapter with that description, the first found.
void AdapterRequireSerial(const char* serialNumber);
