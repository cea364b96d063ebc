// The system's names as uname reports them, one record per UTS namespace;
// uts_sem guards reads and writes of every record.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/rwsem.h>
#include <asm/atomic.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390, "uname copies 390 bytes");

// The layouts of the older uname calls: the first five names, whole or cut
// to 8 characters.
struct old_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
};
static_assert(sizeof(struct old_utsname) == 325, "the old uname copies 325 bytes");

#define __OLD_UTS_LEN 8

struct oldold_utsname {
	char sysname[__OLD_UTS_LEN + 1];
	char nodename[__OLD_UTS_LEN + 1];
	char release[__OLD_UTS_LEN + 1];
	char version[__OLD_UTS_LEN + 1];
	char machine[__OLD_UTS_LEN + 1];
};
static_assert(sizeof(struct oldold_utsname) == 45, "the oldest uname copies 45 bytes");

struct uts_namespace {
	atomic_t kref;
	struct new_utsname name;
};

KAPI struct uts_namespace init_uts_ns;
// The release the container layer shows inside environments.
KAPI struct new_utsname virt_utsname;
KAPI struct rw_semaphore uts_sem;

// The caller's names, and the host's.
KAPI struct new_utsname *utsname(void);
static inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

static inline void get_uts_ns(struct uts_namespace *ns) { atomic_inc(&ns->kref); }
KAPI void free_uts_ns(struct uts_namespace *ns);
static inline void put_uts_ns(struct uts_namespace *ns)
{
	if (atomic_dec_and_test(&ns->kref))
		free_uts_ns(ns);
}
KAPI struct uts_namespace *copy_utsname(unsigned long flags, struct uts_namespace *old_ns);
KAPI struct uts_namespace *clone_uts_ns(struct uts_namespace *old_ns);

// A "kernel" sysctl entry's name in the caller's own namespace, with
// uts_sem taken for reading or writing; put_uts lets it go.
struct ctl_table;
KAPI char *get_uts(struct ctl_table *table, int write);
KAPI void put_uts(struct ctl_table *table, int write);
