// The routing-netlink mutex: every change of a device, address, route,
// neighbour, rule or queueing discipline, and every routing-netlink
// request, runs under it; walkers of the namespace list may hold it too.
// Releasing it with rtnl_unlock completes the deferred device
// unregistrations (net/core/rtnetlink.cpp).
#pragma once

#include <kavix/compiler.h>

KAPI void rtnl_lock(void);
KAPI void rtnl_unlock(void);
KAPI void __rtnl_unlock(void); // without the deferred unregistrations
KAPI int rtnl_trylock(void);
KAPI int rtnl_is_locked(void);

// The check in front of every operation that needs the mutex: a report
// and a stack dump, then on.
KAPI void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL()                                        \
	do {                                                 \
		if (unlikely(!rtnl_is_locked()))             \
			rtnl_assert_failed(__FILE__, __LINE__); \
	} while (0)

// Holds RTNL for a scope; the release runs the deferred unregistrations.
class RtnlGuard {
public:
	RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};
