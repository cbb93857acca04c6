#pragma once

// Starts service containers with the Docker command-line client. Both calls
// block until the tool has exited: run them off the I/O threads.

#include <string>
#include <utility>

#include "base/error.hpp"

namespace containermgmt {

// Whether a container, running or stopped, was made from the image `name`
// (compared as text). When the listing fails, its error is logged on standard
// error and returned.
std::pair<bool, base::Error> IsExist(const std::string& name);

// Starts a detached container from `name` unless one exists already.
base::Error CreateContainer(const std::string& name);

}  // namespace containermgmt
