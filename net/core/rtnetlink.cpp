// The routing-netlink mutex. Releasing it completes the device
// unregistrations deferred while it was held.
#include <kavix/rtnetlink.h>
#include <kavix/netdevice.h>
#include <kavix/mutex.h>
#include <kavix/printk.h>
#include <asm/bug.h>

static DEFINE_MUTEX(rtnl_mutex);

KAPI void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

KAPI void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

KAPI void rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
	netdev_run_todo();
}

KAPI int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

KAPI int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

KAPI void rtnl_assert_failed(const char *file, int line)
{
	printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}
