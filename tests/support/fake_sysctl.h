// sysctl stand-ins for units that register tables at start-up: the
// registrations are kept for the test to look at, and the integer handler
// leaves the values as the test set them (it stores through data itself).
// Link with STUBS sysctl.
#pragma once

#include <vector>
#include <kavix/sysctl.h>

namespace fakesysctl {
extern std::vector<struct ctl_table *> registered; // in order
extern bool refuse;                                // the next registrations fail
extern int dointvec_calls;
} // namespace fakesysctl
