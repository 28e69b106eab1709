// SPDX-License-Identifier: Apache-2.0
// The time floor through its real store, and the machine's Here as its configuration makes it.
#include "commons/fleet/time_floor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <string>

#include "commons/config/config.hpp"
#include "commons/fleet/machine_policy.hpp"
#include "commons/verdict/claims.hpp"
#include "support/test_support.hpp"

namespace commons {
namespace {

using testsupport::ReadFile;
using testsupport::ReadFileIfAny;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::int64_t kLater = BuildTime() + 1'000'000;

void touchAt(const std::string& path, std::int64_t when) {
  WriteFile(path, "");
  const struct utimbuf times { static_cast<time_t>(when), static_cast<time_t>(when) };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(TimeFloorTest, IsTheNewestOfTheRecordsTheClockFileAndTheBuild) {
  TempDir tmp;
  const std::string floor = tmp / "floor", clock = tmp / "clock";
  // Nothing recorded, no clock file: the build time alone.
  EXPECT_EQ(TimeFloor(floor, clock), BuildTime());
  // Lines that are no number add nothing; the newest number counts, wherever it stands.
  WriteFile(floor, std::to_string(kLater + 5) + "\nx\n" + std::to_string(kLater) + "\n-\n");
  EXPECT_EQ(TimeFloor(floor, clock), kLater + 5);
  touchAt(clock, kLater + 9);
  EXPECT_EQ(TimeFloor(floor, clock), kLater + 9);
  // An older record or clock file never lowers what the build time says.
  WriteFile(floor, "1\n");
  touchAt(clock, 2);
  EXPECT_EQ(TimeFloor(floor, clock), BuildTime());
}

TEST(TimeFloorTest, RisesOnlyToNewerTimesAndNeverPastTheClock) {
  TempDir tmp;
  const std::string floor = tmp / "floor";
  ASSERT_TRUE(RaiseTimeFloor(floor, kLater, kLater + 60));
  ASSERT_TRUE(RaiseTimeFloor(floor, kLater - 10, kLater + 60));  // older: nothing written
  ASSERT_TRUE(RaiseTimeFloor(floor, kLater, kLater + 60));       // the same: nothing either
  // Issued on a clock running ahead of this one: the floor stops at what this clock read.
  ASSERT_TRUE(RaiseTimeFloor(floor, kLater + 3600, kLater + 60));
  EXPECT_EQ(ReadFile(floor), std::to_string(kLater) + "\n" + std::to_string(kLater + 60) + "\n");
  EXPECT_EQ(TimeFloor(floor, tmp / "no-clock"), kLater + 60);
  struct stat st {};
  ASSERT_EQ(::stat(floor.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(RaiseTimeFloor(tmp / "no-dir/floor", kLater, kLater).error().message,
            "open " + tmp / "no-dir/floor" + ": no such file or directory");
}

// Refused only for an envelope that carries a time, as for an unset clock; the unset clock is
// named first.
TEST(TimeFloorTest, AClockBehindTheFloorRefusesOnlyWhatCarriesATime) {
  const std::int64_t now = kLater;
  const auto here = [](std::int64_t clock, std::int64_t floor) {
    return Here{clock, [] { return Result<std::string>("id"); }, {}, floor};
  };
  const struct {
    const char* payload;
    std::int64_t now, floor;
    const char* error;
  } cases[] = {
      {R"({"exp":253402300799})", now, now + 1, "command refused : clock behind"},
      {R"({"nbf":1})", now, now + 1, "command refused : clock behind"},
      {R"({"exp":253402300799})", now, now, ""},
      {R"({"command":"ls","iat":1})", now, now + 1, ""},
      {R"({"exp":253402300799})", kClockSetSince - 1, now, "command refused : clock not set"},
      // Behind comes before the claims' own times: a clock wound back must not say "expired"
      // of what it would otherwise take.
      {R"({"exp":1})", now, now + 1, "command refused : clock behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = AcceptClaims(c.payload, PayloadKind::Command, here(c.now, c.floor));
    EXPECT_EQ(got ? "" : got.error().message, c.error);
  }
}

// The configuration gives the demands and the floor; without TIME_FLOOR there is no floor at
// all (not even the build time) and nothing is recorded, as before.
TEST(MachineHereTest, TakesItsDemandsAndFloorFromTheConfiguration) {
  TempDir tmp;
  Config none;
  const Here plain = MachineHere(none, tmp / "machine-id");
  EXPECT_EQ(plain.required, RequiredClaims{});
  EXPECT_EQ(plain.floor, 0);
  EXPECT_FALSE(plain.noteIssuedAt);

  Config fleet;
  fleet.Set("REQUIRE_CLAIMS", "exp");
  fleet.Set("TIME_FLOOR", tmp / "floor");
  WriteFile(tmp / "floor", std::to_string(kLater) + "\n");
  const Here here = MachineHere(fleet, tmp / "machine-id");
  EXPECT_TRUE(here.required.Exp);
  EXPECT_EQ(here.floor, std::max<std::int64_t>(kLater, TimeFloor(tmp / "floor")));
  Claims accepted;
  accepted.Iat = here.now - 5;
  NoteAccepted(here, accepted);
  EXPECT_EQ(TimeFloor(tmp / "floor", tmp / "no-clock"), std::max(kLater, here.now - 5));
}

}  // namespace
}  // namespace commons
