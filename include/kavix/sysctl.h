// sysctl: the kernel's named tunables, as trees of tables registered per
// environment or globally, reached through /proc/sys and the binary call.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

struct file;
struct completion;
struct ve_struct;

struct ctl_table;
// This is a function type, not a pointer type, so the table field adds its own star. That field
// reuses the name, which is why it is written with a leading ::, and the typedef has to stay at
// global scope for that to resolve.
typedef int proc_handler(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 loff_t *ppos);
// The old length goes by pointer so that a strategy can report a size back, while the new length
// is a plain value and is input only.
typedef int ctl_handler(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			void *newval, size_t newlen);

struct ctl_table {
	int ctl_name;
	const char *procname;
	// Untyped: data, maxlen and the handlers must agree on the element type and size, since the
	// compiler checks none of it. Three ints, for example, take a maxlen of 12.
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child;
	struct ctl_table *parent;
	::proc_handler *proc_handler;
	ctl_handler *strategy;
	void *extra1;
	void *extra2;
	struct ve_struct *owner_env;
	int virt_handler; // non-zero: environments other than the owner may write
};

struct ctl_table_header {
	struct ctl_table *ctl_table;
	// The list node is embedded, so a header must stay at its address for as long as it is linked.
	struct list_head ctl_entry;
	int used;
	struct completion *unregistering;
};

// Binary ids of the top-level directories.
enum { CTL_KERN = 1, CTL_VM = 2, CTL_NET = 3, CTL_FS = 5, CTL_DEBUG = 6, CTL_DEV = 7 };

#define CTL_MAXNAME 10

struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	// These words count towards the size asserted below, so a new field has to be carved out of
	// them, not added after them.
	unsigned long __unused[4];
};
// Six 4-byte fields give 24 bytes and the four spare words 16, making 40. This holds only where
// pointers, size_t and long are 4 bytes wide; a 64-bit build stops here.
static_assert(sizeof(struct __sysctl_args) == 40, "the binary call copies 40 bytes");

// 0 when a table may be registered.
KAPI int sysctl_check_table(struct ctl_table *table);
// Keep the returned header, because unregistering takes it and not the table.
KAPI struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
KAPI struct ctl_table_header *register_glob_sysctl_table(struct ctl_table *table);
KAPI void unregister_sysctl_table(struct ctl_table_header *header);
KAPI struct ctl_table_header *sysctl_head_next(struct ctl_table_header *prev);
KAPI void sysctl_head_finish(struct ctl_table_header *head);
KAPI int sysctl_perm(struct ctl_table *table, int op);
KAPI struct ctl_table *clone_sysctl_template(struct ctl_table *tmpl);
// A registered header points at its table, so unregister the header before freeing a clone it
// refers to.
KAPI void free_sysctl_clone(struct ctl_table *clone);
// nlen counts ints, not bytes: the path { CTL_VM, id } has an nlen of 2.
KAPI int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen);

// Text handlers.
KAPI int proc_dostring(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec_minmax(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec_jiffies(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec_userhz_jiffies(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec_ms_jiffies(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_doulongvec_minmax(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_dointvec_taint(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_do_cad_pid(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_pid_ns_hide_child(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int proc_do_uevent_helper(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);

// Binary strategies.
KAPI int sysctl_data(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);
KAPI int sysctl_string(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);
KAPI int sysctl_uevent_helper(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);
KAPI int sysctl_intvec(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);
KAPI int sysctl_jiffies(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);
KAPI int sysctl_ms_jiffies(struct ctl_table *, int *, int, void *, size_t *, void *, size_t);

// No bound is given, so code including this header cannot use sizeof or a count on the array.
KAPI struct ctl_table root_table[];
// The root's net/ directory, the networking core's.
KAPI struct ctl_table net_table[];
KAPI struct ctl_table_header root_table_header;
KAPI void proc_sys_init(void);

// vm.drop_caches.
KAPI int sysctl_drop_caches;
KAPI int drop_caches_sysctl_handler(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
