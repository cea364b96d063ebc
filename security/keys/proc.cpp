// /proc/keys and /proc/key-users: the keys the reader may view and the
// accounting records, of the reader's own environment only, each listing
// walked under the lock of its tree.
#include "internal.h"
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/ve.h>
#include <kavix/bitops.h>

namespace {

// Position 0 is the leftmost node; a position past the end gives null, which ends the listing. It
// walks from the start each time, and the caller must hold the lock of the tree.
struct rb_node *nth(struct rb_root *root, loff_t pos)
{
	struct rb_node *p = rb_first(root);
	while (pos > 0 && p) {
		pos--;
		p = rb_next(p);
	}
	return p;
}

void *proc_keys_start(struct seq_file *, loff_t *pos) __acquires(&key_serial_lock)
{
	// Held until proc_keys_stop, across every show and next in between, so nothing on that path
	// may sleep.
	spin_lock(&key_serial_lock);
	return nth(&key_serial_tree, *pos);
}

void *proc_keys_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return rb_next((struct rb_node *)v);
}

void proc_keys_stop(struct seq_file *, void *) __releases(&key_serial_lock) { spin_unlock(&key_serial_lock); }

// Seconds left as the time column shows them, the count truncated.
void time_left(char *xbuf, size_t size, const struct key *key, s32 now)
{
	if (key->expiry == 0) {
		strlcpy(xbuf, "perm", size);
		return;
	}
	// A key counts as expired in the very second of its expiry, as in keyring_search_aux.
	// Returning here also keeps the difference below positive before it is cast to unsigned.
	if (now >= key->expiry) {
		strlcpy(xbuf, "expd", size);
		return;
	}
	// Each unit is used until the next one fits: 90 seconds show as 1m, 604799 as 6d and 604800 as
	// 1w.
	unsigned long timo = (unsigned long)(key->expiry - now);
	if (timo < 60)
		snprintf(xbuf, size, "%lus", timo);
	else if (timo < 60 * 60)
		snprintf(xbuf, size, "%lum", timo / 60);
	else if (timo < 60 * 60 * 24)
		snprintf(xbuf, size, "%luh", timo / (60 * 60));
	else if (timo < 60 * 60 * 24 * 7)
		snprintf(xbuf, size, "%lud", timo / (60 * 60 * 24));
	else
		snprintf(xbuf, size, "%luw", timo / (60 * 60 * 24 * 7));
}

// The flag is a bit number for test_bit, not a mask.
char showflag(const struct key *key, char letter, int flag) { return test_bit(flag, &key->flags) ? letter : '-'; }

int proc_keys_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry((struct rb_node *)v, struct key, serial_link);
	// Returning 0 without output hides the key, while the walk continues with the next one.
	if (key->owner->ve != get_exec_env())
		return 0;
	// Checked without possession, so a key the reader could view only by possessing it is not
	// listed.
	if (key_task_permission(make_key_ref(key, 0), current, KEY_VIEW) < 0)
		return 0;
	// Room enough: 2147483647 seconds, the largest s32 value, give 3550w, six bytes with the
	// terminator.
	char xbuf[12];
	time_left(xbuf, sizeof(xbuf), key, key_now());
	// Covers the describe call, whose payload may be replaced under RCU while the line is printed.
	rcu_read_lock();
	seq_printf(m, "%08x %c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   showflag(key, 'I', KEY_FLAG_INSTANTIATED), showflag(key, 'R', KEY_FLAG_REVOKED),
		   showflag(key, 'D', KEY_FLAG_DEAD), showflag(key, 'Q', KEY_FLAG_IN_QUOTA),
		   showflag(key, 'U', KEY_FLAG_USER_CONSTRUCT), showflag(key, 'N', KEY_FLAG_NEGATIVE),
		   atomic_read(&key->usage), xbuf, key->perm, (int)key->uid, (int)key->gid, key->type->name);
	// Optional for a type; without it the line ends after the type name.
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
	rcu_read_unlock();
	return 0;
}

const struct seq_operations proc_keys_ops = {
	.start = proc_keys_start,
	.stop = proc_keys_stop,
	.next = proc_keys_next,
	.show = proc_keys_show,
};

int proc_keys_open(struct inode *, struct file *file) { return seq_open(file, &proc_keys_ops); }

const struct file_operations proc_keys_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_keys_open,
	.release = seq_release,
};

// Same scheme as the key listing, but over the accounting records and under key_user_lock, which
// stays held until the stop call.
void *proc_key_users_start(struct seq_file *, loff_t *pos) __acquires(&key_user_lock)
{
	spin_lock(&key_user_lock);
	return nth(&key_user_tree, *pos);
}

void *proc_key_users_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return rb_next((struct rb_node *)v);
}

void proc_key_users_stop(struct seq_file *, void *) __releases(&key_user_lock) { spin_unlock(&key_user_lock); }

int proc_key_users_show(struct seq_file *m, void *v)
{
	struct key_user *user = rb_entry((struct rb_node *)v, struct key_user, node);
	if (user->ve != get_exec_env())
		return 0;
	// Usage, then keys owned/instantiated, then the number of keys and the bytes charged, each
	// against its fixed limit.
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", user->uid, atomic_read(&user->usage),
		   atomic_read(&user->keys_owned), atomic_read(&user->keys_instantiated), user->quota_keys,
		   KEY_QUOTA_MAXKEYS, user->quota_bytes, KEY_QUOTA_MAXBYTES);
	return 0;
}

const struct seq_operations proc_key_users_ops = {
	.start = proc_key_users_start,
	.stop = proc_key_users_stop,
	.next = proc_key_users_next,
	.show = proc_key_users_show,
};

int proc_key_users_open(struct inode *, struct file *file) { return seq_open(file, &proc_key_users_ops); }

const struct file_operations proc_key_users_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_key_users_open,
	.release = seq_release,
};

} // namespace

KAPI int __init key_proc_init(void)
{
	// Every environment reads them; each sees its own keys.
	struct proc_dir_entry *p = create_proc_glob_entry("keys", 0444, nullptr);
	// The entry is dereferenced just below, so a failed creation stops the boot here.
	if (!p)
		panic("Cannot create /proc/keys\n");
	p->proc_fops = &proc_keys_fops;
	p = create_proc_glob_entry("key-users", 0444, nullptr);
	if (!p)
		panic("Cannot create /proc/key-users\n");
	p->proc_fops = &proc_key_users_fops;
	return 0;
}
device_initcall(key_proc_init);
