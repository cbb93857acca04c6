#pragma once

namespace base {

// The number of cores this process may run on (its affinity: a cpuset or
// taskset narrows it), at least 1.
unsigned usableCores();

}  // namespace base
