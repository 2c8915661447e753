// What the EDK II runner's host-side tests share: the platform as built
// from the host build's fixtures, and a table of scenario changes the
// runner must refuse, each by the JSON key at fault.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include <nlohmann/json.hpp>

#include "Host/Runners/Edk2Runner.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::host::test {

// The platform as built from the host build's fixtures (the tables its
// volume carries are these files).
inline Edk2Platform FixtureEdk2Platform() {
  Edk2Platform platform;
  platform.source = defaults::AcpiFixtureDir().string();
  for (const char *name : {"ApeiSsdt1", "OtherSsdt", "ApeiSsdt2"}) {
    platform.tables.push_back(defaults::AcpiFixture(name));
  }
  return platform;
}

struct RefusalCase {
  const char *what;
  std::function<void(nlohmann::json &)> change;
  const char *where;  // the JSON pointer the refusal must name
};

// Each case's change, made to a copy of `base`, must make `check` refuse
// the scenario naming the case's key.
inline void ExpectRefusedByKey(const nlohmann::json &base, const std::function<void(const nlohmann::json &)> &check,
                               std::span<const RefusalCase> cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json json = base;
    c.change(json);
    try {
      check(json);
      ADD_FAILURE() << "not refused";
    } catch (const QemuRefusal &e) {
      EXPECT_EQ(e.Where(), c.where) << e.what();
    }
  }
}

}  // namespace pelorin::host::test
