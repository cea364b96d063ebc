// The hardening set: trusted-path execution for exec and executable
// mappings, a lock that freezes its settings, and a rate-limited security
// log; its settings are per environment, under kernel.zokelan.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct file;
struct ctl_table;

// Log kinds and argument kinds of zk_log_varargs.
#define ZK_AUDIT 0
#define ZK_ALERT 1
#define ZK_ARGS_PLAIN 0
#define ZK_FILENAME 6 // the arguments are a dentry and a mount

// 1 to allow executing file, 0 to refuse (after logging).
KAPI int zk_tpe_allow(const struct file *file);
// Executable mappings of a file from an untrusted directory: 1 allows, 0
// refuses.
KAPI int zk_acl_handle_mmap(const struct file *file, unsigned long prot);
KAPI int zk_acl_handle_mprotect(const struct file *file, unsigned long prot);
// A write to the set's own sysctls once its lock is set: -EACCES.
KAPI int zk_handle_sysctl_mod(const char *dirname, const char *name, int op);
KAPI void zk_log_varargs(int audit, const char *msg, int argtypes, ...);
KAPI void zokelan_setup(void);

// The alert rate limit's window start (ticks, 0 at boot) and count.
KAPI unsigned long zokel_alert_wtime;
KAPI unsigned long zokel_alert_fyet;

// The directory kernel.zokelan and its handler.
KAPI struct ctl_table zokelan_table[];
KAPI int zokel_proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     loff_t *ppos);
KAPI int zokel_sysctl_intvec(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			     void *newval, size_t newlen);
