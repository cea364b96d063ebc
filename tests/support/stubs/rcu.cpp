// RCU's tick hooks for units tested without RCU: no grace period is pending.
#include "hosted.h"
#include <kavix/rcupdate.h>

extern "C" {
int rcu_pending(int cpu) { return 0; }
void rcu_check_callbacks(int cpu, int user) {}
}
