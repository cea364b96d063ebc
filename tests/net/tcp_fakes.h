// See tcp_fakes.cpp.
#pragma once
#include <string>

namespace tcpfake {
// What capable() answers.
extern bool privileged;
// The module names requested so far, each followed by ';'.
extern std::string module_requests;
// Soft receive charges the beancounter still refuses; the state of its
// receive memory and its threshold; forced charges it took.
extern int ub_refusals;
extern int ub_rmem_state;
extern int ub_rmem_thres;
extern int ub_forced;
// Urgent signals sent to socket owners.
extern int sigurgs;
// Send-buffer charges the beancounter still refuses.
extern int ub_send_refusals;
// Sleepers woken.
extern int wakeups;
// Socket timers armed, and the last deadline given.
extern int timer_resets;
extern unsigned long timer_expiry;
} // namespace tcpfake
