// The routing-netlink mutex: every change of a device, address, route,
// neighbour, rule or queueing discipline, and every routing-netlink
// request, runs under it; walkers of the namespace list may hold it too.
#pragma once

#include <kavix/compiler.h>

KAPI void rtnl_lock(void);
KAPI void rtnl_unlock(void);
KAPI int rtnl_trylock(void);
