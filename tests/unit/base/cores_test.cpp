// The core count follows the process's affinity, not the machine's size.

#include "base/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace base {
namespace {

TEST(UsableCores, FollowsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));

  // Narrowed to one core, as a cpuset or taskset would: one, whatever the
  // machine has. Done on a thread of its own, which the affinity call
  // narrows alone.
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usableCores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace base
