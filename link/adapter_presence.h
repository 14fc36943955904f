// The adapters present, for a front end that only needs their serial numbers
// (update checking --adapter, a supervisor watching adapters come and go while
// other processes hold some of them). Unlike AdapterEnumerate it claims,
// detaches and sends nothing, so calling it disturbs nobody.
#pragma once
#include "link/adapter_select.h"

// Lists every attached adapter whose description is "FT232R USB UART", sorted
// by serial number; inUse and serialPort are always false (not asked). Returns
// false when the USB stack cannot be asked; `entries` is then empty.
bool AdapterListPresent(std::vector<AdapterEntry>* entries);
