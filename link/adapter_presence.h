// The adapters present, for a supervisor that watches them come and go while
// other processes hold some of them. Unlike AdapterEnumerate it opens no
// adapter to tell whether it is in use, so polling it disturbs nobody.
#pragma once
#include "link/adapter_select.h"

// Lists the attached adapters whose description is "FT232R USB UART", at most
// `max`, sorted by serial number; inUse is always false (not asked). Returns
// how many were stored, or -1 when the USB stack cannot be asked.
int AdapterListPresent(AdapterEntry* entries, int max);
