// What the /proc listings of the container units need when tested hosted
// with the real sequence files: user copies as plain copies, mutexes as
// counters (the tests are single-threaded), and no path names.
#include <cstring>
#include "hosted.h"
#include <kavix/mutex.h>
#include <kavix/dcache.h>
#include <kavix/errno.h>
#include <kavix/err.h>

extern "C" {
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
void __mutex_init(struct mutex *, const char *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
char *d_path(struct dentry *, struct vfsmount *, char *, int) { return (char *)ERR_PTR(-ENAMETOOLONG); }
}
