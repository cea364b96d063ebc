// sysfs through the file calls, from the init thread: a set with a member
// whose default attributes, group, binary file and link are reached by path
// lookup, read and written; readdir order and resumption; duplicate names;
// the parent reference of a failed add; rename; polling an attribute for
// changes; and removal of an object whose attribute file is still open.
#include <kavix/selftest.h>
#include <kavix/poll.h>
#include <kavix/kthread.h>
#include <kavix/timer.h>
#include <kavix/completion.h>
#include <kavix/syscalls.h>
#include <kavix/kobject.h>
#include <kavix/sysfs.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/stat.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/page.h>

namespace {

#define T __kt

struct tobj {
	struct kobject kobj;
	int value;
	int stores;
	size_t last_store_len;
	bool released;
};

struct tobj *to_tobj(struct kobject *k) { return container_of(k, struct tobj, kobj); }

ssize_t tshow(struct kobject *k, struct attribute *a, char *page)
{
	if (!strcmp(a->name, "big")) {
		memset(page, 'b', PAGE_SIZE - 1);
		return PAGE_SIZE - 1;
	}
	if (!strcmp(a->name, "broken"))
		return -EIO;
	return sprintf(page, "%d\n", to_tobj(k)->value);
}

ssize_t tstore(struct kobject *k, struct attribute *a, const char *buf, size_t len)
{
	struct tobj *t = to_tobj(k);
	t->stores++;
	t->last_store_len = len;
	if (!strcmp(a->name, "big"))
		return len;
	char *end;
	long v = simple_strtol(buf, &end, 10);
	if (end == buf || (*end && *end != '\n'))
		return -EINVAL;
	t->value = (int)v;
	return len;
}

const struct sysfs_ops tops = {.show = tshow, .store = tstore};
struct attribute attr_value = {.name = "value", .owner = nullptr, .mode = 0644};
struct attribute attr_ro = {.name = "ro", .owner = nullptr, .mode = 0444};
struct attribute attr_big = {.name = "big", .owner = nullptr, .mode = 0644};
struct attribute attr_broken = {.name = "broken", .owner = nullptr, .mode = 0444};
struct attribute *tdefaults[] = {&attr_value, &attr_ro, &attr_big, &attr_broken, nullptr};

void trelease(struct kobject *k) { to_tobj(k)->released = true; }

struct kobj_type tktype = {.release = trelease, .sysfs_ops = &tops, .default_attrs = tdefaults};

struct kset tset;
struct tobj one, two, dup;

struct attribute attr_g1 = {.name = "g1", .owner = nullptr, .mode = 0444};
struct attribute attr_g2 = {.name = "g2", .owner = nullptr, .mode = 0444};
struct attribute *gattrs[] = {&attr_g1, &attr_g2, nullptr};
const struct attribute_group tgroup = {.name = "grp", .attrs = gattrs};
// "value" already exists in the object's directory: the group must fail whole.
struct attribute *badattrs[] = {&attr_g1, &attr_value, nullptr};
const struct attribute_group badgroup = {.name = nullptr, .attrs = badattrs};
const struct attribute_group badnamed = {.name = "bad", .attrs = badattrs};

ssize_t bread(struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	for (size_t i = 0; i < count; i++)
		buf[i] = (char)(off + i);
	return count;
}
struct bin_attribute tbin = {
	.attr = {.name = "blob", .owner = nullptr, .mode = 0444}, .size = 100, .private_data = nullptr,
	.read = bread, .write = nullptr, .mmap = nullptr};

char buf[5000];

long read_file(const char *path, char *out, size_t len)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_read(fd, out, len);
	sys_close(fd);
	if (n >= 0 && (size_t)n < len)
		out[n] = 0;
	return n;
}

long write_file(const char *path, const char *text, size_t len)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write(fd, text, len);
	sys_close(fd);
	return n;
}

struct dirlist {
	char names[12][12];
	int n;
	int limit;
};

int collect_name(void *b, const char *name, int len, loff_t, u64, unsigned)
{
	auto *d = (struct dirlist *)b;
	if (d->n >= d->limit || len >= 12)
		return -1;
	memcpy(d->names[d->n], name, len);
	d->names[d->n][len] = 0;
	d->n++;
	return 0;
}

int init_tobj(struct tobj *t, const char *name)
{
	memset(t, 0, sizeof(*t));
	t->kobj.kset = &tset;
	t->kobj.ktype = &tktype;
	return kobject_set_name(&t->kobj, "%s", name);
}

void test_tree(struct selftest_ctx *__kt)
{
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/syst/tset", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFDIR | 0755));
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/value", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFREG | 0644));
	KT_EXPECT_EQ(st.st_size, (long long)PAGE_SIZE);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/ro", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFREG | 0444));
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/nosuch", &st), -ENOENT);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/grp/g2", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/blob", &st), 0);
	KT_EXPECT_EQ(st.st_size, 100);
	// A member added without a parent sits in its set's directory.
	KT_EXPECT(one.kobj.parent == &tset.kobj);
}

void test_attributes(struct selftest_ctx *__kt)
{
	one.value = 42;
	KT_EXPECT_EQ(read_file("/syst/tset/one/value", buf, sizeof(buf)), 3);
	KT_EXPECT(!strcmp(buf, "42\n"));
	KT_EXPECT_EQ(write_file("/syst/tset/one/value", "7\n", 2), 2);
	KT_EXPECT_EQ(one.value, 7);
	// A store's refusal is the write's result, never a success report.
	KT_EXPECT_EQ(write_file("/syst/tset/one/value", "x", 1), -EINVAL);
	KT_EXPECT_EQ(one.value, 7);
	// A zero-length write never reaches store.
	int stores = one.stores;
	KT_EXPECT_EQ(write_file("/syst/tset/one/value", "", 0), 0);
	KT_EXPECT_EQ(one.stores, stores);
	// Long writes are cut to a page less its terminator.
	memset(buf, '1', sizeof(buf));
	KT_EXPECT_EQ(write_file("/syst/tset/one/big", buf, 5000), 4095);
	KT_EXPECT_EQ(one.last_store_len, 4095u);
	// A show of 4095 bytes is read whole.
	KT_EXPECT_EQ(read_file("/syst/tset/one/big", buf, sizeof(buf)), 4095);
	KT_EXPECT_EQ(read_file("/syst/tset/one/broken", buf, sizeof(buf)), -EIO);
	// Modes and missing routines decide what an open may do, whoever asks.
	KT_EXPECT_EQ(sys_open("/syst/tset/one/ro", O_WRONLY, 0), -EACCES);
	KT_EXPECT_EQ(sys_open("/syst/tset/one/broken", O_RDWR, 0), -EACCES);

	// The text is made once per open: a changed value shows after re-open.
	long fd = sys_open("/syst/tset/one/value", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_read(fd, buf, 1), 1);
	KT_EXPECT_EQ(buf[0], '7');
	one.value = 9;
	KT_EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_read(fd, buf, 10), 2);
	KT_EXPECT_EQ(buf[0], '7');
	sys_close(fd);
	KT_EXPECT_EQ(read_file("/syst/tset/one/value", buf, sizeof(buf)), 2);
	KT_EXPECT_EQ(buf[0], '9');
}

short poll_fd(long fd, short events, long timeout_ms)
{
	struct pollfd p = {.fd = (int)fd, .events = events, .revents = 0};
	long n = sys_poll(&p, 1, timeout_ms);
	return n == 1 ? p.revents : (short)(n < 0 ? n : 0);
}

int notify_later(void *done)
{
	msleep(50);
	one.value = 11;
	sysfs_notify(&one.kobj, nullptr, "value");
	complete((struct completion *)done);
	return 0;
}

// A reader that polls before every read (as a shell reading a line byte by
// byte does) must always find the file readable; a change is reported as
// POLLERR|POLLPRI on top, and a poller waiting for it is woken by
// sysfs_notify.
void test_poll(struct selftest_ctx *__kt)
{
	const short changed = POLLIN | POLLERR | POLLPRI;
	one.value = 3;
	long fd = sys_open("/syst/tset/one/value", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	// Not read yet: counts as changed.
	KT_EXPECT_EQ(poll_fd(fd, POLLIN | POLLPRI, 0), changed);
	KT_EXPECT_EQ(poll_fd(fd, POLLIN, 0), POLLIN | POLLERR);
	KT_EXPECT_EQ(sys_read(fd, buf, 1), 1);
	KT_EXPECT_EQ(poll_fd(fd, POLLIN, 0), POLLIN);
	KT_EXPECT_EQ(sys_read(fd, buf + 1, 1), 1);
	KT_EXPECT(buf[0] == '3' && buf[1] == '\n');
	KT_EXPECT_EQ(poll_fd(fd, POLLIN | POLLPRI, 0), POLLIN);
	KT_EXPECT_EQ(sys_read(fd, buf, 10), 0);

	// Waiting for the change: only a notification ends it.
	KT_EXPECT_EQ(poll_fd(fd, POLLPRI, 0), 0);
	struct completion done;
	init_completion(&done);
	struct task_struct *k = kthread_run(notify_later, &done, "sysfsnotify");
	KT_EXPECT(!IS_ERR(k));
	KT_EXPECT_EQ(poll_fd(fd, POLLPRI, 5000), POLLPRI | POLLERR);
	if (!IS_ERR(k))
		wait_for_completion(&done);
	KT_EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_read(fd, buf, 10), 3);
	KT_EXPECT(!memcmp(buf, "11\n", 3));
	KT_EXPECT_EQ(poll_fd(fd, POLLIN | POLLPRI, 0), POLLIN);
	// A notification for a file nobody has open, or for no such file, is harmless.
	sysfs_notify(&one.kobj, nullptr, "ro");
	sysfs_notify(&one.kobj, "nosuch", "value");
	KT_EXPECT_EQ(poll_fd(fd, POLLIN | POLLPRI, 0), POLLIN);
	sys_close(fd);
}

void test_binary(struct selftest_ctx *__kt)
{
	long fd = sys_open("/syst/tset/one/blob", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_lseek(fd, 90, 0), 90);
	KT_EXPECT_EQ(sys_read(fd, buf, 4096), 10);
	KT_EXPECT_EQ(buf[0], (char)90);
	KT_EXPECT_EQ(sys_lseek(fd, 101, 0), 101);
	KT_EXPECT_EQ(sys_read(fd, buf, 4096), 0);
	sys_close(fd);
	KT_EXPECT_EQ(sys_open("/syst/tset/one/blob", O_WRONLY, 0), -EACCES);
}

void test_readdir(struct selftest_ctx *__kt)
{
	long fd = sys_open("/syst/tset/one", O_RDONLY | O_DIRECTORY, 0);
	struct file *f = fget(fd);
	KT_EXPECT(f != nullptr);
	if (!f)
		return;
	struct dirlist all = {};
	all.limit = 12;
	f->f_op->readdir(f, &all, collect_name);
	// ., .., four defaults, the group, the blob and the link, in the order made.
	static const char *const want[] = {".", "..", "value", "ro", "big", "broken", "grp", "blob", "peer"};
	KT_EXPECT_EQ(all.n, 9);
	for (int i = 0; i < all.n && i < 9; i++)
		KT_EXPECT(!strcmp(all.names[i], want[i]));
	// A refused entry is offered again by the next call.
	KT_EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
	struct dirlist part = {};
	part.limit = 4;
	f->f_op->readdir(f, &part, collect_name);
	KT_EXPECT_EQ(part.n, 4);
	struct dirlist rest = {};
	rest.limit = 12;
	f->f_op->readdir(f, &rest, collect_name);
	KT_EXPECT_EQ(rest.n, 5);
	KT_EXPECT(rest.n > 0 && !strcmp(rest.names[0], "big"));
	struct dirlist none = {};
	none.limit = 12;
	f->f_op->readdir(f, &none, collect_name);
	KT_EXPECT_EQ(none.n, 0);
	fput(f);
	sys_close(fd);
}

void test_links_and_groups(struct selftest_ctx *__kt)
{
	// The link's directory is two levels down: two steps up, then down.
	KT_EXPECT_EQ(sys_readlink("/syst/tset/one/peer", buf, sizeof(buf)), 14);
	buf[14] = 0;
	KT_EXPECT(!strcmp(buf, "../../tset/two"));
	KT_EXPECT_EQ(read_file("/syst/tset/one/peer/value", buf, sizeof(buf)), 2);
	KT_EXPECT_EQ(sysfs_create_link(&one.kobj, &two.kobj, "peer"), -EEXIST);
	// A group that cannot be made whole leaves none of its own files
	// behind, and the file it clashed with stays.
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sysfs_create_group(&one.kobj, &badgroup), -EEXIST);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/g1", &st), -ENOENT);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/value", &st), 0);
	KT_EXPECT_EQ(sysfs_create_group(&two.kobj, &badnamed), 0);
	KT_EXPECT_EQ(sysfs_create_group(&two.kobj, &badnamed), -EEXIST);
	sysfs_remove_group(&two.kobj, &badnamed);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/two/bad", &st), -ENOENT);
}

void test_duplicates_and_refs(struct selftest_ctx *__kt)
{
	int parent_refs = atomic_read(&tset.kobj.kref.refcount);
	KT_EXPECT_EQ(init_tobj(&dup, "one"), 0);
	kobject_init(&dup.kobj);
	KT_EXPECT_EQ(kobject_add(&dup.kobj), -EEXIST);
	// The failed add took and gave back its own parent reference...
	KT_EXPECT(dup.kobj.parent == nullptr);
	kobject_put(&dup.kobj);
	KT_EXPECT(dup.released);
	// ...and the final release did not drop the parent's a second time.
	KT_EXPECT_EQ(atomic_read(&tset.kobj.kref.refcount), parent_refs);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/syst/tset/one/value", &st), 0);
	// An empty name is refused.
	KT_EXPECT_EQ(init_tobj(&dup, ""), 0);
	kobject_init(&dup.kobj);
	KT_EXPECT_EQ(kobject_add(&dup.kobj), -EINVAL);
	kobject_put(&dup.kobj);
	KT_EXPECT_EQ(atomic_read(&tset.kobj.kref.refcount), parent_refs);
}

void test_rename(struct selftest_ctx *__kt)
{
	struct kernel_stat64 st;
	KT_EXPECT_EQ(kobject_rename(&two.kobj, "one"), -EINVAL);
	KT_EXPECT_EQ(kobject_rename(&two.kobj, "second"), 0);
	KT_EXPECT(!strcmp(kobject_name(&two.kobj), "second"));
	KT_EXPECT_EQ(sys_stat64("/syst/tset/second/value", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/syst/tset/two", &st), -ENOENT);
	// The link follows its target's node, not its old name.
	KT_EXPECT_EQ(read_file("/syst/tset/one/peer/value", buf, sizeof(buf)), 2);
	char *path = kobject_get_path(&two.kobj, GFP_KERNEL);
	KT_EXPECT(path && !strcmp(path, "/tset/second"));
	kfree(path);
}

// An object with a parent but no directory of its own (added where no
// sysfs instance was) is renamed and moved without the tree.
void test_rename_without_node(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(init_tobj(&dup, "nodir"), 0);
	kobject_init(&dup.kobj);
	dup.kobj.parent = kobject_get(&one.kobj);
	KT_EXPECT_EQ(kobject_rename(&dup.kobj, "nodir2"), 0);
	KT_EXPECT(!strcmp(kobject_name(&dup.kobj), "nodir2"));
	KT_EXPECT_EQ(kobject_move(&dup.kobj, &tset.kobj), 0);
	KT_EXPECT(dup.kobj.parent == &tset.kobj);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/syst/tset/nodir2", &st), -ENOENT);
	kobject_put(&dup.kobj);
	KT_EXPECT(dup.released);
}

void test_remove_while_open(struct selftest_ctx *__kt)
{
	long fd = sys_open("/syst/tset/second/value", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	sysfs_remove_link(&one.kobj, "peer");
	kobject_unregister(&two.kobj);
	// The object is gone at once; the open file outlives its directory
	// but never reaches the object again.
	KT_EXPECT(two.released);
	KT_EXPECT_EQ(sys_read(fd, buf, 10), -ENODEV);
	// Its pollers are told to look again, and are not left waiting.
	KT_EXPECT_EQ(poll_fd(fd, POLLIN | POLLPRI, 1000), POLLIN | POLLERR | POLLPRI);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/syst/tset/second", &st), -ENOENT);
	sys_close(fd);
}

} // namespace

KSELFTEST_THREADS(sysfs)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/syst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);

	memset(&tset, 0, sizeof(tset));
	KT_EXPECT_EQ(kobject_set_name(&tset.kobj, "tset"), 0);
	KT_EXPECT_EQ(kset_register(&tset), 0);
	KT_EXPECT_EQ(init_tobj(&one, "one"), 0);
	KT_EXPECT_EQ(kobject_register(&one.kobj), 0);
	KT_EXPECT_EQ(init_tobj(&two, "two"), 0);
	KT_EXPECT_EQ(kobject_register(&two.kobj), 0);
	KT_EXPECT_EQ(sysfs_create_group(&one.kobj, &tgroup), 0);
	KT_EXPECT_EQ(sysfs_create_bin_file(&one.kobj, &tbin), 0);
	KT_EXPECT_EQ(sysfs_create_link(&one.kobj, &two.kobj, "peer"), 0);

	test_tree(T);
	test_attributes(T);
	test_poll(T);
	test_binary(T);
	test_readdir(T);
	test_links_and_groups(T);
	test_duplicates_and_refs(T);
	test_rename(T);
	test_rename_without_node(T);
	test_remove_while_open(T);

	sysfs_remove_bin_file(&one.kobj, &tbin);
	sysfs_remove_group(&one.kobj, &tgroup);
	kobject_unregister(&one.kobj);
	KT_EXPECT(one.released);
	kset_unregister(&tset);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/syst/tset", &st), -ENOENT);
	// Entries looked up stay cached, unused, in the one super block...
	KT_EXPECT_EQ(sys_stat64("/syst/devices", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/syst/bus", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/syst/class", &st), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	// ...which a second mount reuses, trimming those cached entries.
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/syst/tset", &st), -ENOENT);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/syst"), 0);
	set_fs(old_fs);
}
