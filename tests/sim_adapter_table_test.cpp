// The simulated FTD2XX.dll's adapters (sim/adapter_table.h) on the virtual
// clock: serial numbers, the device list, opening by description and by
// serial number with other processes holding adapters, handles answered by
// their own adapter, and adapters pulled out and put back.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/adapter_table.h"

namespace {

using sim::kMs;

// Other processes and the unplug folder, as sets the test changes.
struct FakeHost final : sim::AdapterHost {
  std::set<std::string> elsewhere;  // held by another process
  std::set<std::string> claims;     // held by this one
  std::set<std::string> pulled;
  std::map<std::string, int> pullQueries;

  bool Claim(const std::string& serial) override {
    if (elsewhere.count(serial) != 0 || claims.count(serial) != 0) return false;
    claims.insert(serial);
    return true;
  }
  void Release(const std::string& serial) override { claims.erase(serial); }
  bool HeldElsewhere(const std::string& serial) override { return elsewhere.count(serial) != 0; }
  bool PulledOut(const std::string& serial) override {
    ++pullQueries[serial];
    return pulled.count(serial) != 0;
  }
};

struct Listed {
  uint32_t flags;
  std::string serial, description;
  void* handle;
};

class AdapterTableTest : public ::testing::Test {
 protected:
  sim::VirtualClock clock;
  FakeHost host;
  sim::AdapterTable table;

  void Start(size_t count, const char* scenario = "replace") {
    ASSERT_TRUE(table.Start(count, &clock, scenario, &host));
  }

  std::vector<Listed> List() {
    uint32_t count = 0;
    EXPECT_EQ(table.CreateList(&count), kAdapterOk);
    std::vector<Listed> out;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t flags = 99, type = 0, id = 0, location = 0;
      char serial[16] = "x", description[64] = "x";
      void* handle = reinterpret_cast<void*>(1);
      EXPECT_EQ(table.ListDetail(i, &flags, &type, &id, &location, serial, description, &handle), kAdapterOk);
      out.push_back({flags, serial, description, handle});
    }
    return out;
  }

  uint32_t Present() {
    uint32_t count = 99;
    EXPECT_EQ(table.CountPresent(&count), kAdapterOk);
    return count;
  }

  // Opens by serial number; returns the status, the handle in *handle.
  uint32_t OpenSerial(const char* serial, void** handle) {
    size_t which = 99;
    const uint32_t status = table.OpenBySerial(serial, handle, &which);
    table.Settle();
    return status;
  }

  void Later(sim::Nanos by) {
    clock.now += by;
    table.Settle();
  }
};

TEST_F(AdapterTableTest, SerialNumbersCountFromOneInFiveDigits) {
  EXPECT_EQ(sim::AdapterSerial(1), "LMX00001");
  EXPECT_EQ(sim::AdapterSerial(12), "LMX00012");
  EXPECT_EQ(sim::AdapterSerial(32), "LMX00032");
}

TEST_F(AdapterTableTest, UnknownScenarioIsRefused) {
  EXPECT_FALSE(table.Start(3, &clock, "nosuch", &host));
  for (const auto& a : table.adapters) EXPECT_EQ(a->scenario, nullptr);
}

// Free adapters tell everything; one open here its handle too; one open in
// another process only that it is open.
TEST_F(AdapterTableTest, ListShowsWhoHoldsEachAdapter) {
  Start(4);
  host.elsewhere.insert("LMX00002");
  void* mine = nullptr;
  ASSERT_EQ(OpenSerial("LMX00004", &mine), kAdapterOk);

  const std::vector<Listed> listed = List();
  ASSERT_EQ(listed.size(), 4u);
  const Listed want[] = {
      {0, "LMX00001", "FT232R USB UART", nullptr},
      {sim::kListFlagOpened, "", "", nullptr},
      {0, "LMX00003", "FT232R USB UART", nullptr},
      {sim::kListFlagOpened, "LMX00004", "FT232R USB UART", mine},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].flags, want[i].flags);
    EXPECT_EQ(listed[i].serial, want[i].serial);
    EXPECT_EQ(listed[i].description, want[i].description);
    EXPECT_EQ(listed[i].handle, want[i].handle);
  }
  EXPECT_EQ(Present(), 4u);  // the count includes adapters in use
  uint32_t flags = 0;
  EXPECT_NE(table.ListDetail(4, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kAdapterOk);
}

TEST_F(AdapterTableTest, OpenBySerialNumber) {
  struct Case {
    const char* name;
    const char* serial;
    bool elsewhere, openHere, pulled;
    uint32_t want;
  };
  const Case cases[] = {
      {"free", "LMX00002", false, false, false, kAdapterOk},
      {"held by another process", "LMX00002", true, false, false, kAdapterNotOpened},
      {"open here already", "LMX00002", false, true, false, kAdapterNotOpened},
      {"pulled out", "LMX00002", false, false, true, kAdapterNotFound},
      {"no such serial", "LMX00009", false, false, false, kAdapterNotFound},
      {"no serial", nullptr, false, false, false, kAdapterNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    Start(3);
    if (c.elsewhere) host.elsewhere.insert("LMX00002");
    if (c.pulled) host.pulled.insert("LMX00002");
    void* first = nullptr;
    if (c.openHere) {
      ASSERT_EQ(OpenSerial("LMX00002", &first), kAdapterOk);
    }
    void* handle = nullptr;
    size_t which = 99;
    EXPECT_EQ(table.OpenBySerial(c.serial, &handle, &which), c.want);
    if (c.want == kAdapterOk) {
      EXPECT_EQ(which, 1u);
      EXPECT_TRUE(table.adapters[1]->world.open);
      EXPECT_EQ(host.claims, std::set<std::string>{"LMX00002"});
    } else if (!c.openHere) {
      EXPECT_TRUE(host.claims.empty());  // a failed open leaves no claim behind
    }
  }
}

// By description: the first adapter in serial order that no process holds.
TEST_F(AdapterTableTest, OpenByDescriptionTakesTheFirstFreeAdapter) {
  Start(3);
  host.elsewhere.insert("LMX00001");
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  size_t which = 99;
  ASSERT_EQ(table.OpenByDescription("FT232R USB UART", &a, &which), kAdapterOk);
  EXPECT_EQ(which, 1u);
  ASSERT_EQ(table.OpenByDescription("FT232R USB UART", &b, &which), kAdapterOk);
  EXPECT_EQ(which, 2u);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.OpenByDescription("FT232R USB UART", &c, &which), kAdapterNotOpened);
  EXPECT_EQ(table.OpenByDescription("Some other adapter", &c, &which), kAdapterNotFound);
  EXPECT_EQ(host.claims, (std::set<std::string>{"LMX00002", "LMX00003"}));
}

TEST_F(AdapterTableTest, OpenByDescriptionWithNoAdapterPresent) {
  Start(2, "no-adapter");
  void* handle = nullptr;
  size_t which = 99;
  EXPECT_EQ(table.OpenByDescription("FT232R USB UART", &handle, &which), kAdapterNotFound);
  EXPECT_EQ(Present(), 0u);
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(host.claims.empty());
}

// Each handle is answered by the adapter that gave it out; a closed one by
// none, and the claim goes back to the other processes.
TEST_F(AdapterTableTest, HandlesBelongToTheirAdapter) {
  Start(3);
  void* second = nullptr;
  void* third = nullptr;
  ASSERT_EQ(OpenSerial("LMX00002", &second), kAdapterOk);
  ASSERT_EQ(OpenSerial("LMX00003", &third), kAdapterOk);
  EXPECT_EQ(table.Owner(second), 1u);
  EXPECT_EQ(table.Owner(third), 2u);

  sim::World& w = table.adapters[table.Owner(second)]->world;
  EXPECT_EQ(w.SetBaudRate(second, 38400), kAdapterOk);
  uint32_t written = 0;
  const uint8_t byte = 0x55;
  EXPECT_EQ(w.Write(second, &byte, 1, &written), kAdapterOk);
  EXPECT_EQ(table.adapters[1]->world.stats.writes, 1u);
  EXPECT_EQ(table.adapters[2]->world.stats.writes, 0u);
  EXPECT_EQ(table.adapters[0]->world.stats.writes, 0u);

  EXPECT_EQ(w.Close(second), kAdapterOk);
  table.Settle();
  EXPECT_EQ(host.claims, std::set<std::string>{"LMX00003"});
  EXPECT_EQ(table.adapters[table.Owner(second)]->world.Close(second), kAdapterInvalidHandle);
  void* again = nullptr;
  ASSERT_EQ(OpenSerial("LMX00002", &again), kAdapterOk);
  EXPECT_NE(again, second);  // a stale handle never comes back to life
}

// Pulled out: the open handle fails, listings leave the adapter out, opens
// fail and the claim is given up; put back: there again, its devices as they
// were.
TEST_F(AdapterTableTest, PulledOutAndPutBack) {
  Start(3);
  void* handle = nullptr;
  ASSERT_EQ(OpenSerial("LMX00002", &handle), kAdapterOk);
  const std::vector<std::string> devicesBefore = sim::DescribeDevices(*table.adapters[1]->scenario);

  host.pulled.insert("LMX00002");
  Later(sim::kPullCheckPeriod);
  const size_t owner = table.Owner(handle);
  table.WatchPull(owner);
  uint32_t rx = 0, tx = 0, events = 0;
  EXPECT_EQ(table.adapters[owner]->world.GetStatus(handle, &rx, &tx, &events), kAdapterIoError);
  table.Settle();
  EXPECT_TRUE(host.claims.empty());
  EXPECT_EQ(Present(), 2u);
  const std::vector<Listed> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].serial, "LMX00001");
  EXPECT_EQ(listed[1].serial, "LMX00003");
  void* none = nullptr;
  EXPECT_EQ(OpenSerial("LMX00002", &none), kAdapterNotFound);

  host.pulled.clear();
  Later(sim::kPullCheckPeriod);
  EXPECT_EQ(Present(), 3u);
  void* again = nullptr;
  ASSERT_EQ(OpenSerial("LMX00002", &again), kAdapterOk);
  EXPECT_EQ(table.adapters[1]->world.GetStatus(again, &rx, &tx, &events), kAdapterOk);
  EXPECT_EQ(table.adapters[1]->world.GetStatus(handle, &rx, &tx, &events), kAdapterIoError);
  EXPECT_EQ(sim::DescribeDevices(*table.adapters[1]->scenario), devicesBefore);
}

// However often the library is called, each adapter's file is looked at once
// per period.
TEST_F(AdapterTableTest, PullStateIsAskedOncePerPeriod) {
  Start(4);
  for (int i = 0; i < 20; ++i) Present();
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(host.pullQueries[sim::AdapterSerial(n)], 1) << n;
  clock.now += sim::kPullCheckPeriod - 1;
  for (int i = 0; i < 20; ++i) Present();
  EXPECT_EQ(host.pullQueries["LMX00001"], 1);
  clock.now += 1;
  for (int i = 0; i < 20; ++i) Present();
  EXPECT_EQ(host.pullQueries["LMX00001"], 2);
  clock.now += 10 * kMs;
  table.WatchPull(2);
  EXPECT_EQ(host.pullQueries["LMX00003"], 2);
}

}  // namespace
