// sysctl tables: registration into the calling environment's list or the
// global one, the walk over both, the permission rule, per-environment
// copies of tables, the text handlers and the binary system call.
#include <kavix/sysctl.h>
#include <kavix/zokelan.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/cred.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/ctype.h>
#include <kavix/completion.h>
#include <kavix/spinlock.h>
#include <kavix/smp_lock.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/capability.h>
#include <kavix/nsproxy.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/reboot.h>
#include <kavix/kobject.h>
#include <asm/uaccess.h>

static DEFINE_SPINLOCK(sysctl_lock);

struct ctl_table_header root_table_header = {
	.ctl_table = root_table,
	.ctl_entry = LIST_HEAD_INIT(root_table_header.ctl_entry),
	.used = 0,
	.unregistering = nullptr,
};

// ---- registration -----------------------------------------------------------------

static int use_table(struct ctl_table_header *p)
{
	if (p->unregistering)
		return 0;
	p->used++;
	return 1;
}

static void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used && p->unregistering)
		complete(p->unregistering);
}

static void sysctl_set_parent(struct ctl_table *parent, struct ctl_table *table)
{
	for (; table->ctl_name || table->procname; table++) {
		table->parent = parent;
		if (table->child)
			sysctl_set_parent(table, table->child);
	}
}

static struct list_head *env_list(void)
{
	struct ve_struct *env = get_exec_env();
	return env ? &env->sysctl_lh : &ve0.sysctl_lh;
}

// Run on every table before it is registered and on the built-in tree;
// this system checks no table's structure, so every table passes.
KAPI int sysctl_check_table(struct ctl_table *) { return 0; }

static struct ctl_table_header *__register_sysctl_table(struct list_head *list, struct ctl_table *table)
{
	if (sysctl_check_table(table))
		return nullptr;
	auto *tmp = (struct ctl_table_header *)kmalloc(sizeof(struct ctl_table_header), GFP_KERNEL);
	if (!tmp)
		return nullptr;
	tmp->ctl_table = table;
	INIT_LIST_HEAD(&tmp->ctl_entry);
	tmp->used = 0;
	tmp->unregistering = nullptr;
	sysctl_set_parent(nullptr, table);
	SpinGuard g(&sysctl_lock);
	list_add_tail(&tmp->ctl_entry, list);
	return tmp;
}

KAPI struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	return __register_sysctl_table(env_list(), table);
}

KAPI struct ctl_table_header *register_glob_sysctl_table(struct ctl_table *table)
{
	return __register_sysctl_table(&root_table_header.ctl_entry, table);
}

KAPI void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	if (header->used) {
		DECLARE_COMPLETION(wait);
		header->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
	} else {
		header->unregistering = (struct completion *)ERR_PTR(-EINVAL);
	}
	list_del_init(&header->ctl_entry);
	spin_unlock(&sysctl_lock);
	kfree(header);
}

// The calling environment's headers first, then the global ones from
// root_table_header round to it again.
KAPI struct ctl_table_header *sysctl_head_next(struct ctl_table_header *prev)
{
	struct list_head *env = env_list();
	struct list_head *global = &root_table_header.ctl_entry;
	SpinGuard g(&sysctl_lock);
	struct list_head *tmp;
	if (prev) {
		tmp = prev->ctl_entry.next;
		unuse_table(prev);
	} else {
		tmp = env->next;
	}
	for (;;) {
		// The end of the environment's ring leads into the global one;
		// the global one's end is the walk's end.
		if (tmp == env)
			tmp = global;
		else if (prev && tmp == global)
			return nullptr;
		struct ctl_table_header *head = list_entry(tmp, struct ctl_table_header, ctl_entry);
		if (use_table(head))
			return head;
		prev = head;
		tmp = tmp->next;
	}
}

KAPI void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	SpinGuard g(&sysctl_lock);
	unuse_table(head);
}

// ---- permission -------------------------------------------------------------------

static int test_perm(int mode, int op)
{
	if (!current->euid)
		mode >>= 6;
	else if (in_egroup_p(0))
		mode >>= 3;
	if ((mode & op & 0007) == op)
		return 0;
	return -EACCES;
}

KAPI int sysctl_perm(struct ctl_table *table, int op)
{
	int mode = table->mode;
	struct ve_struct *env = get_exec_env();
	// Tunables of the whole machine stay the host's: a container may read
	// them but not change what the host runs or keeps.
	if (env && !ve_is_super(env) && env != table->owner_env && !table->virt_handler)
		mode &= ~0222;
	if (table->procname && table->parent) {
		int err = zk_handle_sysctl_mod(table->parent->procname, table->procname, op);
		if (err)
			return err;
	}
	return test_perm(mode, op);
}

// ---- per-environment copies ----------------------------------------------------------

KAPI void free_sysctl_clone(struct ctl_table *clone)
{
	if (!clone)
		return;
	for (struct ctl_table *t = clone; t->ctl_name || t->procname; t++)
		if (t->child)
			free_sysctl_clone(t->child);
	kfree(clone);
}

KAPI struct ctl_table *clone_sysctl_template(struct ctl_table *tmpl)
{
	int n = 0;
	while (tmpl[n].ctl_name || tmpl[n].procname)
		n++;
	auto *clone = (struct ctl_table *)kmemdup(tmpl, sizeof(struct ctl_table) * (size_t)(n + 1), GFP_KERNEL);
	if (!clone)
		return nullptr;
	for (int i = 0; i < n; i++) {
		clone[i].owner_env = get_exec_env();
		if (!tmpl[i].child)
			continue;
		clone[i].child = clone_sysctl_template(tmpl[i].child);
		if (!clone[i].child) {
			for (int j = i - 1; j >= 0; j--)
				if (tmpl[j].child)
					free_sysctl_clone(clone[j].child);
			kfree(clone);
			return nullptr;
		}
	}
	return clone;
}

// ---- text handlers ----------------------------------------------------------------

static int _proc_do_string(void *data, int maxlen, int write, struct file *, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		size_t len = 0;
		const char *p = (const char *)buffer;
		while (len < *lenp) {
			char c;
			if (get_user(c, p++))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			len++;
		}
		if (len >= (size_t)maxlen)
			len = (size_t)maxlen - 1;
		if (copy_from_user(data, buffer, len))
			return -EFAULT;
		((char *)data)[len] = 0;
		*ppos += (loff_t)*lenp;
	} else {
		size_t len = strlen((const char *)data);
		if (len > (size_t)maxlen)
			len = (size_t)maxlen;
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		const char *from = (const char *)data + *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buffer, from, len))
			return -EFAULT;
		if (len < *lenp) {
			if (put_user('\n', (char *)buffer + len))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += (loff_t)len;
	}
	return 0;
}

KAPI int proc_dostring(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	return _proc_do_string(table->data, table->maxlen, write, filp, buffer, lenp, ppos);
}

typedef int int_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// A stored integer as sign and magnitude.
static unsigned long split_sign(int val, bool *negp)
{
	*negp = val < 0;
	return val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
}

static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		*valp = *negp ? -(int)*lvalp : (int)*lvalp;
	} else {
		*lvalp = split_sign(*valp, negp);
	}
	return 0;
}

#define TMPBUFLEN 21

// An unsigned number with automatic base, as simple_strtoul reads it, but
// false for one too large for an unsigned long: a wrapped value would pass
// the range checks of the conversions as a small one.
static bool parse_ulong(const char *p, char **endp, unsigned long *val)
{
	simple_strtoul(p, endp, 0);
	unsigned base = 10;
	if (*p == '0') {
		base = 8;
		p++;
		if (tolower(*p) == 'x' && isxdigit(p[1])) {
			base = 16;
			p++;
		}
	}
	unsigned long acc = 0;
	for (; p < *endp; p++) {
		unsigned digit = isdigit(*p) ? (unsigned)(*p - '0') : (unsigned)(tolower(*p) - 'a' + 10);
		if (__builtin_mul_overflow(acc, base, &acc) || __builtin_add_overflow(acc, digit, &acc))
			return false;
	}
	*val = acc;
	return true;
}

// Reads one number from the user's text at *s, first moving *s and *left
// past white space: returns 1 with the value and its length, 0 at the end
// of input, -1 for text that is not a number, or -EFAULT.
static int get_number(char **sp, size_t *leftp, bool *neg, unsigned long *val, size_t *used)
{
	for (;;) {
		if (!*leftp)
			return 0;
		char c;
		if (get_user(c, *sp))
			return -EFAULT;
		if (!isspace(c))
			break;
		++*sp;
		--*leftp;
	}
	const char *s = *sp;
	size_t left = *leftp;
	char buf[TMPBUFLEN];
	size_t len = left < TMPBUFLEN - 1 ? left : TMPBUFLEN - 1;
	if (copy_from_user(buf, s, len))
		return -EFAULT;
	buf[len] = 0;
	char *p = buf;
	*neg = false;
	if (*p == '-' && left > 1) {
		*neg = true;
		p++;
	}
	if (*p < '0' || *p > '9')
		return -1;
	char *end;
	if (!parse_ulong(p, &end, val))
		return -1;
	size_t n = (size_t)(end - buf);
	if (n < left && *end && !isspace(*end))
		return -1;
	*used = n;
	return 1;
}

// Puts one value of a vector as text, a tab before all but the first, cut
// at what the reader's buffer still holds.
static int put_vector_value(char **s, size_t *left, bool first, bool neg, unsigned long val)
{
	char buf[TMPBUFLEN + 2];
	int len = snprintf(buf, sizeof(buf), "%s%s%lu", first ? "" : "\t", neg ? "-" : "", val);
	size_t n = (size_t)len > *left ? *left : (size_t)len;
	if (copy_to_user(*s, buf, n))
		return -EFAULT;
	*left -= n;
	*s += n;
	return 0;
}

static int skip_space(char **s, size_t *left)
{
	while (*left) {
		char c;
		if (get_user(c, *s))
			return -EFAULT;
		if (!isspace(c))
			break;
		(*left)--;
		(*s)++;
	}
	return 0;
}

static int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, struct file *, void *buffer,
			      size_t *lenp, loff_t *ppos, int_conv *conv, void *data)
{
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	int *i = (int *)tbl_data;
	int vleft = table->maxlen / (int)sizeof(int);
	size_t left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;
	char *s = (char *)buffer;
	bool first = true;
	bool refused = false;
	for (; left && vleft--; i++, first = false) {
		if (write) {
			bool neg;
			unsigned long lval;
			size_t used = 0;
			char *taken = s; // where the text taken so far ends
			int r = get_number(&s, &left, &neg, &lval, &used);
			if (r == -EFAULT)
				return -EFAULT;
			if (r <= 0)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				// Refused: report only what was taken before it.
				refused = true;
				left += (size_t)(s - taken);
				s = taken;
				break;
			}
			s += used;
			left -= used;
		} else {
			bool neg;
			unsigned long lval;
			if (conv(&neg, &lval, i, 0, data))
				break;
			if (put_vector_value(&s, &left, first, neg, lval))
				return -EFAULT;
		}
	}
	if (!write && !first && left) {
		if (put_user('\n', s))
			return -EFAULT;
		left--;
		s++;
	}
	if (write && !refused) {
		// Trailing white space counts as taken.
		if (skip_space(&s, &left))
			return -EFAULT;
	}
	if (write && s == (char *)buffer)
		return -EINVAL;
	if (write && first)
		return -EINVAL;
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

static int do_proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			    loff_t *ppos, int_conv *conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, filp, buffer, lenp, ppos, conv, data);
}

KAPI int proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, nullptr, nullptr);
}

KAPI int proc_do_uevent_helper(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	if (write && !uevent_helper_may_change())
		return -EPERM;
	return proc_dostring(table, write, filp, buffer, lenp, ppos);
}

// Taint bits can be added, never taken away.
static int do_proc_dointvec_bset_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		int val = *negp ? -(int)*lvalp : (int)*lvalp;
		*valp |= val;
	} else {
		*lvalp = split_sign(*valp, negp);
	}
	return 0;
}

KAPI int proc_dointvec_taint(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, do_proc_dointvec_bset_conv, nullptr);
}

// The Ctrl-Alt-Del receiver, numbered as the caller sees it.
KAPI int proc_do_cad_pid(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	pid_t tmp = pid_nr_ns(cad_pid, current->nsproxy->pid_ns);
	int r = __do_proc_dointvec(&tmp, table, write, filp, buffer, lenp, ppos, nullptr, nullptr);
	if (write && !r) {
		struct pid *new_pid = find_get_pid(tmp);
		if (!new_pid)
			return -ESRCH;
		put_pid(__atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_SEQ_CST));
	}
	return r;
}

// Bit 0 of the caller's pid namespace's flags as 0 or 1: namespaces made
// below it are hidden from the outer levels.
KAPI int proc_pid_ns_hide_child(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	struct pid_namespace *ns = current->nsproxy->pid_ns;
	int tmp = (ns->flags & PID_NS_HIDE_CHILD) ? 1 : 0;
	int r = __do_proc_dointvec(&tmp, table, write, filp, buffer, lenp, ppos, nullptr, nullptr);
	if (write && !r) {
		if (tmp)
			ns->flags |= PID_NS_HIDE_CHILD;
		else
			ns->flags &= ~PID_NS_HIDE_CHILD;
	}
	return r;
}

static struct ctl_table pid_ns_kern_table[] = {
	{0, "pid_ns_hide_child", nullptr, sizeof(int), 0600, nullptr, nullptr, proc_pid_ns_hide_child},
	{},
};

static struct ctl_table pid_ns_root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, pid_ns_kern_table},
	{},
};

static int __init pid_ns_sysctl_init(void)
{
	register_sysctl_table(pid_ns_root_table);
	return 0;
}
postcore_initcall(pid_ns_sysctl_init);

struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	if (write) {
		long val = *negp ? -(long)*lvalp : (long)*lvalp;
		if (*lvalp > 0x7fffffffUL + (*negp ? 1 : 0))
			return -EINVAL;
		if ((param->min && *param->min > val) || (param->max && *param->max < val))
			return -EINVAL;
		*valp = (int)val;
		return 0;
	}
	return do_proc_dointvec_conv(negp, lvalp, valp, 0, nullptr);
}

KAPI int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {(int *)table->extra1, (int *)table->extra2};
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > (unsigned long)(0x7fffffff / HZ))
			return 1;
		*valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
	} else {
		unsigned long lval = split_sign(*valp, negp);
		*lvalp = lval / HZ;
	}
	return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (USER_HZ < HZ && *lvalp > (unsigned long)(0x7fffffff / (HZ / USER_HZ)))
			return 1;
		long j = (long)clock_t_to_jiffies(*lvalp);
		*valp = *negp ? -(int)j : (int)j;
	} else {
		unsigned long lval = split_sign(*valp, negp);
		*lvalp = (unsigned long)jiffies_to_clock_t((long)lval);
	}
	return 0;
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		long j = (long)msecs_to_jiffies((unsigned int)*lvalp);
		*valp = *negp ? -(int)j : (int)j;
	} else {
		unsigned long lval = split_sign(*valp, negp);
		*lvalp = jiffies_to_msecs(lval);
	}
	return 0;
}

KAPI int proc_dointvec_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

KAPI int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv,
				nullptr);
}

KAPI int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer,
				  size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, filp, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

static int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	auto *i = (unsigned long *)data;
	auto *min = (unsigned long *)table->extra1;
	auto *max = (unsigned long *)table->extra2;
	int vleft = table->maxlen / (int)sizeof(unsigned long);
	size_t left = *lenp;
	char *s = (char *)buffer;
	bool first = true;
	for (; left && vleft--; i++, min = min ? min + 1 : nullptr, max = max ? max + 1 : nullptr, first = false) {
		if (write) {
			bool neg;
			unsigned long val;
			size_t used = 0;
			int r = get_number(&s, &left, &neg, &val, &used);
			if (r == -EFAULT)
				return -EFAULT;
			if (r <= 0)
				break;
			s += used;
			left -= used;
			if (neg)
				continue;
			// A value the scaling would wrap is beyond any range.
			if (val > ~0UL / convmul)
				continue;
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max))
				continue;
			*i = val;
		} else {
			if (put_vector_value(&s, &left, first, false, convdiv * (*i) / convmul))
				return -EFAULT;
		}
	}
	if (!write && !first && left) {
		if (put_user('\n', s))
			return -EFAULT;
		left--;
	}
	if (write) {
		if (skip_space(&s, &left))
			return -EFAULT;
		if (first)
			return -EINVAL;
	}
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

static int do_proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, convmul, convdiv);
}

KAPI int proc_doulongvec_minmax(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, 1, 1);
}

KAPI int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, struct file *, void *buffer,
					   size_t *lenp, loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, HZ, 1000);
}

// ---- binary strategies --------------------------------------------------------------

KAPI int sysctl_data(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval,
		     size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			if (len > (size_t)table->maxlen)
				len = (size_t)table->maxlen;
			if (copy_to_user(oldval, table->data, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen;
		if (copy_from_user(table->data, newval, len))
			return -EFAULT;
	}
	return 1;
}

KAPI int sysctl_string(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval,
		       size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t bufsize;
		if (get_user(bufsize, oldlenp))
			return -EFAULT;
		if (bufsize) {
			size_t len = strlen((const char *)table->data);
			if (len > (size_t)table->maxlen)
				len = (size_t)table->maxlen;
			size_t copied = len >= bufsize ? bufsize - 1 : len;
			if (copy_to_user(oldval, table->data, copied) || put_user((char)0, (char *)oldval + copied) ||
			    put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen;
		if (copy_from_user(table->data, newval, len))
			return -EFAULT;
		if (len == (size_t)table->maxlen)
			len--;
		((char *)table->data)[len] = 0;
	}
	return 1;
}

KAPI int sysctl_uevent_helper(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			      void *newval, size_t newlen)
{
	if (newval && newlen && !uevent_helper_may_change())
		return -EPERM;
	return sysctl_string(table, name, nlen, oldval, oldlenp, newval, newlen);
}

KAPI int sysctl_intvec(struct ctl_table *table, int *, int, void *, size_t *, void *newval, size_t newlen)
{
	if (!newval || !newlen)
		return 0;
	if (newlen % sizeof(int))
		return -EINVAL;
	if (!table->extra1 && !table->extra2)
		return 0;
	size_t n = (newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen) / sizeof(int);
	auto *vec = (int *)newval;
	auto *min = (int *)table->extra1, *max = (int *)table->extra2;
	for (size_t i = 0; i < n; i++) {
		int value;
		if (get_user(value, vec + i))
			return -EFAULT;
		if ((min && value < min[i]) || (max && value > max[i]))
			return -EINVAL;
	}
	return 0;
}

static int jiffies_strategy(struct ctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
			    bool ms)
{
	if (oldval && oldlenp) {
		size_t olen;
		if (get_user(olen, oldlenp))
			return -EFAULT;
		if (olen) {
			if (olen < sizeof(int))
				return -EINVAL;
			int v = *(int *)table->data;
			int val = ms ? (int)jiffies_to_msecs((unsigned long)v) : v / HZ;
			if (put_user(val, (int *)oldval) || put_user(sizeof(int), oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		int v;
		if (newlen != sizeof(int))
			return -EINVAL;
		if (get_user(v, (int *)newval))
			return -EFAULT;
		// Seconds that overflow in jiffies would store a wrapped
		// interval; the text handler refuses them as well.
		if (!ms && (v > 0x7fffffff / HZ || v < -(0x7fffffff / HZ)))
			return -EINVAL;
		*(int *)table->data = ms ? (int)msecs_to_jiffies((unsigned int)v) : v * HZ;
	}
	return 1;
}

KAPI int sysctl_jiffies(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval,
			size_t newlen)
{
	return jiffies_strategy(table, oldval, oldlenp, newval, newlen, false);
}

KAPI int sysctl_ms_jiffies(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval,
			   size_t newlen)
{
	return jiffies_strategy(table, oldval, oldlenp, newval, newlen, true);
}

// ---- the binary call -----------------------------------------------------------------

static int do_sysctl_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			      void *newval, size_t newlen)
{
	int op = 0;
	if (oldval)
		op |= 4;
	if (newval)
		op |= 2;
	if (sysctl_perm(table, op))
		return -EPERM;
	if (table->strategy) {
		int rc = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
		if (rc > 0)
			return 0;
	}
	if (table->data && table->maxlen) {
		int rc = sysctl_data(table, name, nlen, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
	}
	return 0;
}

static int parse_table(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
		       struct ctl_table *table)
{
	for (;;) {
		if (!nlen)
			return -ENOTDIR;
		int n;
		if (get_user(n, name))
			return -EFAULT;
		for (; table->ctl_name || table->procname; table++) {
			if (!table->ctl_name)
				continue;
			if (n != table->ctl_name)
				continue;
			if (table->child) {
				if (sysctl_perm(table, 1))
					return -EPERM;
				name++;
				nlen--;
				table = table->child;
				goto repeat;
			}
			return do_sysctl_strategy(table, name, nlen, oldval, oldlenp, newval, newlen);
		}
		return -ENOTDIR;
	repeat:;
	}
}

KAPI int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (nlen <= 0 || nlen >= CTL_MAXNAME)
		return -ENOTDIR;
	if (oldval) {
		size_t old_len;
		if (!oldlenp || get_user(old_len, oldlenp))
			return -EFAULT;
	}
	int error = -ENOTDIR;
	for (struct ctl_table_header *head = sysctl_head_next(nullptr); head; head = sysctl_head_next(head)) {
		error = parse_table(name, nlen, oldval, oldlenp, newval, newlen, head->ctl_table);
		if (error != -ENOTDIR) {
			sysctl_head_finish(head);
			break;
		}
	}
	return error;
}

static int deprecated_sysctl_warning(struct __sysctl_args *args)
{
	static int msg_count;
	int name[CTL_MAXNAME];
	if (args->nlen < 0 || args->nlen > CTL_MAXNAME)
		return -ENOTDIR;
	if (copy_from_user(name, args->name, sizeof(int) * (size_t)args->nlen))
		return -EFAULT;
	if (args->nlen == 2 && name[0] == CTL_KERN && name[1] == 4)
		return 0;
	if (msg_count < 5) {
		msg_count++;
		printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ", current->comm);
		for (int i = 0; i < args->nlen; i++)
			printk("%d.", name[i]);
		printk("\n");
	}
	return 0;
}

KAPI long sys_sysctl(struct __sysctl_args *args)
{
	struct __sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	int error = deprecated_sysctl_warning(&tmp);
	if (error)
		return error;
	lock_kernel();
	error = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
	unlock_kernel();
	return error;
}

static int __init sysctl_init(void)
{
	sysctl_set_parent(nullptr, root_table);
	return sysctl_check_table(root_table);
}
core_initcall(sysctl_init);
