// File locks and leases. The lock and lease calls arrive with the lock
// code; the tunables below are read by it and set through sysctl.
#include <kavix/fs.h>

int leases_enable = 1;
int lease_break_time = 45;
