// The routing-netlink mutex. The routing-netlink requests and the deferred
// device unregistrations that its release completes come with the device
// layer; the namespace list is changed under it already.
#include <kavix/rtnetlink.h>
#include <kavix/mutex.h>

static DEFINE_MUTEX(rtnl_mutex);

KAPI void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

KAPI void rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

KAPI int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
