// Scaffolding: the destination cache is not built yet, so no route is ever
// attached to a buffer or a socket; its reference helpers exist for the code
// that drops one, and the cache's own issue fills them in.
#include <net/dst.h>

KAPI struct dst_entry *dst_clone(struct dst_entry *dst) { return dst; }

KAPI void dst_release(struct dst_entry *) {}
