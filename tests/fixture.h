// Common ground for tests that run the logic against the simulated world.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status_log.h"
#include "sim/sim_host.h"
#include "sim/world.h"
#include "control/logic_reset.h"

// The ten status slots as strings, top to bottom.
std::vector<std::string> StatusLines();

// A fresh virtual world (time 0, adapter present, echoing line, no far end) and
// fresh logic state for every test.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = &sim::ResetSimulation();
    ResetLogicState();
  }
  // A read that asks for more than is queued would block on the real library:
  // whatever else a test checks, the logic must never make one.
  void TearDown() override {
    EXPECT_EQ(world->stats.readsBeyondQueue, 0u) << "a read asked for more bytes than were queued";
  }
  // Virtual milliseconds since the test began.
  double NowMs() const { return static_cast<double>(world->Now()) / sim::kMs; }
  sim::World* world = nullptr;
};
