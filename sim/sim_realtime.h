// The simulated adapter and devices of sim/scenarios.h on the real clock,
// behind the adapter seam (link/adapter_ops.h) and the adapter choice
// (link/adapter_select.h): what lormix-sim links instead of a USB binding.
// AdapterWrite stops at a requested stop (link/stop_request.h) like the
// hardware bindings: reset line released, adapter closed.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Sets up the named scenario (null or empty: the default) on a fresh world
// whose clock is the real one, from now. `notes` receives the scenario's own
// events ("device 1 (TQ410_EN) unplugged"), with seconds since the start.
// Returns false for an unknown name; nothing is set up then.
bool StartRealtimeScenario(const char* name, std::function<void(double, const std::string&)> notes);

// Gives the simulated adapter this serial number (after the start). Returns
// false, changing nothing, unless it is 1 to 15 ASCII letters and digits
// (the chip's device-info answer holds 15).
bool SetRealtimeAdapterSerial(const std::string& serial);

// The devices as sim::DescribeDevices gives them, then one line on the
// adapter: "adapter open=no reset-line=released".
std::vector<std::string> DescribeRealtimeWorld();

}  // namespace sim
