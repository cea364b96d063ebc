// The /proc entry tree from the init thread: paths and modes of new
// entries, link counts, entries of the same name, the page protocol's
// three producer forms and its limits, writes, removal under an open file,
// the refusal to change the mode of an entry every environment shares, and
// the exit of a task taking its cached pid directory along. Everything made
// is removed at the end.
#include <kavix/selftest.h>
#include <kavix/proc_fs.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/completion.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/ikconfig.h>
#include <kavix/sysinfo.h>
#include <kavix/timer.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <asm/uaccess.h>
#include "ktask.h"
#include "kfile.h"

namespace {

#define T __kt
constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_DIRECTORY_ = 0200000;

char rbuf[8192];

// Writes the whole file from its start, 5000 bytes: more than a page.
int overflowing(char *page, char **, long, int, int *eof, void *)
{
	memset(page, 'o', 4096);
	*eof = 1;
	return 5000;
}

// One record per call, "rN\n", the position counting records; the record
// is written whole even when the pass asked for less.
int records(char *page, char **start, long off, int, int *eof, void *)
{
	if (off >= 5) {
		*eof = 1;
		return 0;
	}
	int n = snprintf(page, PAGE_SIZE, "r%ld\n", off);
	*start = (char *)1;
	return n;
}

// The third form: the text in the page, start at page + off.
int windowed(char *page, char **start, long off, int count, int *eof, void *data)
{
	int len = snprintf(page, PAGE_SIZE, "%s", (const char *)data);
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	len -= (int)off;
	if (len > count)
		len = count;
	return len < 0 ? 0 : len;
}

char written[16];
int write_calls;
int take_three(struct file *, const char *buffer, unsigned long count, void *)
{
	write_calls++;
	unsigned long n = count < 3 ? count : 3;
	if (copy_from_user(written, buffer, n))
		return -EFAULT;
	written[n] = 0;
	return (int)n;
}

long read_all(const char *path, char *buf, long size, long chunk)
{
	long fd = sys_open(path, O_RDONLY_, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long want = size - total < chunk ? size - total : chunk;
		long n = want > 0 ? sys_read((unsigned)fd, buf + total, (size_t)want) : 0;
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	sys_close((unsigned)fd);
	return total;
}

int count_names(const char *dir, const char *name)
{
	long fd = sys_open(dir, O_RDONLY_ | O_DIRECTORY_, 0);
	if (fd < 0)
		return -1;
	int found = 0;
	for (;;) {
		long n = sys_getdents64((unsigned)fd, (struct linux_dirent64 *)rbuf, 200);
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(rbuf + off + 16);
			if (!strcmp(rbuf + off + 19, name))
				found++;
			off += reclen;
		}
	}
	sys_close((unsigned)fd);
	return found;
}

void test_entries(struct selftest_ctx *__kt)
{
	// A path's directories must exist; a name with a parent has no slash.
	KT_EXPECT(create_proc_entry("pst/b", 0, nullptr) == nullptr);
	unsigned short root_links = ve0_proc_root.nlink;
	struct proc_dir_entry *dir = proc_mkdir("pst", nullptr);
	KT_EXPECT(dir != nullptr);
	if (!dir)
		return;
	KT_EXPECT_EQ(ve0_proc_root.nlink, root_links + 1);
	KT_EXPECT_EQ(dir->mode, (umode_t)(S_IFDIR | 0555));
	KT_EXPECT_EQ(dir->nlink, 2);
	// Refused creations leave the parent's references as they were.
	int refs = atomic_read(&dir->count);
	KT_EXPECT(create_proc_entry("x/y", 0, dir) == nullptr);
	KT_EXPECT(create_proc_entry("", 0, dir) == nullptr);
	KT_EXPECT(proc_mkdir(nullptr, dir) == nullptr);
	KT_EXPECT_EQ(atomic_read(&dir->count), refs);

	struct {
		const char *name;
		umode_t mode;
		umode_t want;
		unsigned short dir_links; // the directory's count after it
	} cases[] = {
		{"pst/file", 0, S_IFREG | 0444, 2},
		{"pst/w", S_IFREG | 0600, S_IFREG | 0600, 2},
		{"pst/sub", S_IFDIR, S_IFDIR | 0555, 3},
	};
	for (const auto &c : cases) {
		struct proc_dir_entry *e = create_proc_entry(c.name, c.mode, nullptr);
		KT_EXPECT(e != nullptr);
		if (e) {
			KT_EXPECT_EQ(e->mode, c.want);
			KT_EXPECT(e->low_ino >= PROC_DYNAMIC_FIRST);
			KT_EXPECT(e->parent == dir);
		}
		KT_EXPECT_EQ(dir->nlink, c.dir_links);
	}
	struct proc_dir_entry *link = proc_symlink("l", dir, "file");
	KT_EXPECT(link && link->size == 4 && link->mode == (S_IFLNK | 0777));
}

void test_reads(struct selftest_ctx *__kt)
{
	create_proc_read_entry("big", 0, nullptr, overflowing, nullptr);
	create_proc_read_entry("rec", 0, nullptr, records, nullptr);
	create_proc_read_entry("win", 0, nullptr, windowed, (void *)"0123456789abcdef\n");
	// A producer overrunning the page is cut to the page.
	KT_EXPECT_EQ(read_all("/pst_mnt/big", rbuf, sizeof(rbuf), sizeof(rbuf)), 4096);
	// Records: five of them, whatever the read size; a read shorter than a
	// record gets its first bytes and still moves to the next record.
	static const struct {
		long chunk;
		const char *text;
	} chunks[] = {{1, "rrrrr"}, {2, "r0r1r2r3r4"}, {3, "r0\nr1\nr2\nr3\nr4\n"}, {100, "r0\nr1\nr2\nr3\nr4\n"}};
	for (const auto &c : chunks) {
		memset(rbuf, 0, sizeof(rbuf));
		KT_EXPECT_EQ(read_all("/pst_mnt/rec", rbuf, sizeof(rbuf), c.chunk), (long)strlen(c.text));
		KT_EXPECT(!strcmp(rbuf, c.text));
	}
	// The window form in small pieces gives the whole text.
	memset(rbuf, 0, sizeof(rbuf));
	KT_EXPECT_EQ(read_all("/pst_mnt/win", rbuf, sizeof(rbuf), 5), 17);
	KT_EXPECT(!strcmp(rbuf, "0123456789abcdef\n"));

	long fd = sys_open("/pst_mnt/win", O_RDONLY_, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 2), -EINVAL);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, -1, 0), -EINVAL);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0x7fffffff, 0), 0x7fffffff);
	KT_EXPECT_EQ(sys_read((unsigned)fd, rbuf, 10), 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 10, 0), 10);
	KT_EXPECT_EQ(sys_read((unsigned)fd, rbuf, 100), 7);
	sys_close((unsigned)fd);
}

void test_writes_and_removal(struct selftest_ctx *__kt)
{
	struct proc_dir_entry *w = create_proc_entry("wr", 0600, nullptr);
	KT_EXPECT(w != nullptr);
	if (w)
		w->write_proc = take_three;
	long fd = sys_open("/pst_mnt/wr", O_WRONLY_, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "abcdef", 6), 3);
	KT_EXPECT(!strcmp(written, "abc"));
	KT_EXPECT_EQ(sys_write((unsigned)fd, "", 0), 0);
	// The entry goes while the file is open: later calls fail, nothing
	// enters the producer.
	int calls = write_calls;
	remove_proc_entry("wr", nullptr);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "zz", 2), -EIO);
	KT_EXPECT_EQ(write_calls, calls);
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(sys_open("/pst_mnt/wr", O_WRONLY_, 0), -ENOENT);

	// A file without a writer.
	fd = sys_open("/pst_mnt/big", O_WRONLY_, 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "x", 1), -EIO);
	sys_close((unsigned)fd);
}

int dup_a(char *page, char **start, long off, int count, int *eof, void *)
{
	return windowed(page, start, off, count, eof, (void *)"old");
}
int dup_b(char *page, char **start, long off, int count, int *eof, void *)
{
	return windowed(page, start, off, count, eof, (void *)"new");
}

void test_same_names_and_shared(struct selftest_ctx *__kt)
{
	create_proc_read_entry("pst/dup", 0, nullptr, dup_a, nullptr);
	create_proc_read_entry("pst/dup", 0, nullptr, dup_b, nullptr);
	KT_EXPECT_EQ(count_names("/pst_mnt/pst", "dup"), 2);
	memset(rbuf, 0, 8);
	KT_EXPECT_EQ(read_all("/pst_mnt/pst/dup", rbuf, sizeof(rbuf), 64), 3);
	KT_EXPECT(!strcmp(rbuf, "new"));
	remove_proc_entry("pst/dup", nullptr);
	memset(rbuf, 0, 8);
	KT_EXPECT_EQ(read_all("/pst_mnt/pst/dup", rbuf, sizeof(rbuf), 64), 3);
	KT_EXPECT(!strcmp(rbuf, "old"));
	remove_proc_entry("pst/dup", nullptr);
	KT_EXPECT_EQ(count_names("/pst_mnt/pst", "dup"), 0);

	// Shared entries keep their mode; the root lists each name once.
	KT_EXPECT_EQ(sys_chmod("/pst_mnt/version", 0600), -EPERM);
	KT_EXPECT_EQ(sys_chmod("/pst_mnt/pst/file", 0400), 0);
	KT_EXPECT_EQ(count_names("/pst_mnt", "version"), 1);
	KT_EXPECT_EQ(count_names("/pst_mnt", "pst"), 1);
	KT_EXPECT_EQ(count_names("/pst_mnt", "self"), 1);
}

// The exit formats the pid's name to find the cached directory: a wrong
// name would leave it behind, with the leader's entry in its own task
// directory.
DECLARE_COMPLETION(exit_now);
int wait_then_exit(void *) { wait_for_completion(&exit_now); return 0; }

struct dentry *cached_child(struct dentry *dir, const char *name)
{
	struct qstr q = {full_name_hash((const unsigned char *)name, (unsigned)strlen(name)), (unsigned)strlen(name),
			 (const unsigned char *)name};
	return d_hash_and_lookup(dir, &q);
}

// A process's beancounters in its status and stat: its own (here a
// sub-beancounter, shown with its parent's id) and its address space's,
// which a kernel thread has none of.
void test_beancounter_ids(struct selftest_ctx *__kt)
{
	struct taker *t = new_taker();
	long pid = start_taker(t);
	KT_EXPECT(pid > 0);
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid((pid_t)pid);
	read_unlock(&tasklist_lock);
	struct user_beancounter *top = get_beancounter_byuid(4242, 1);
	struct user_beancounter *sub = top ? get_subbeancounter_byid(top, 7, 1) : nullptr;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	KT_EXPECT(p && sub && page);
	if (p && sub && page) {
		// The taker sleeps meanwhile: it charges nothing to the swapped
		// beancounter.
		struct user_beancounter *own = p->task_bc.own_bc;
		p->task_bc.own_bc = sub;
		int n = proc_pid_status(p, page);
		page[n > 0 ? n : 0] = 0;
		KT_EXPECT(strstr(page, "\nTaskUB:\t4242.7\nMMUB:\tN/A\n") != nullptr);
		n = proc_tid_stat(p, page);
		page[n > 0 ? n : 0] = 0;
		KT_EXPECT(n > 12 && !strcmp(page + n - 12, " 4242.7 N/A\n"));
		p->task_bc.own_bc = own;
	}
	if (page)
		free_page((unsigned long)page);
	if (sub)
		put_beancounter(sub);
	if (top)
		put_beancounter(top);
	end_taker(t, pid);
}

// The system files as a container sees them: "stat" in its reduced form,
// "vmstat" starting at zero, and the container layer's meminfo and vmstat
// events rewriting (or refusing) the figures; so too the sysinfo call,
// which gives the container's process count and loads.
int vi_answer; // VIRTNOTIFY_CHANGE to rewrite, VIRTNOTIFY_FAIL to refuse
int vi_rewrite(struct virtinfo_block *, unsigned long event, void *arg, int)
{
	if (vi_answer == VIRTNOTIFY_CHANGE) {
		if (event == VI_EV_MEMINFO)
			((struct meminfo *)arg)->si.totalram = 1000;
		else if (event == VI_EV_SYSINFO)
			((struct sysinfo *)arg)->totalram = 1000;
		else
			((unsigned long *)arg)[0] = 1234; // nr_free_pages
	}
	return vi_answer;
}
struct virtinfo_block vi_block = {vi_rewrite, nullptr, 0,
				  (1UL << VI_EV_MEMINFO) | (1UL << VI_EV_VMSTAT) | (1UL << VI_EV_SYSINFO)};

void test_container_forms(struct selftest_ctx *__kt)
{
	static struct ve_struct fake_ve;
	kt_scratch buffer(8192);
	char *text = buffer.p;
	KT_EXPECT(text != nullptr);
	if (!text)
		return;
	fake_ve = ve0;
	fake_ve.veid = 104;
	atomic_set(&fake_ve.pcounter, 7);
	fake_ve.avenrun[0] = 3 * FIXED_1 / 2;
	fake_ve.avenrun[1] = 0;
	fake_ve.avenrun[2] = FIXED_1 / 4;
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&fake_ve);
	struct sysinfo si;
	KT_EXPECT_EQ(sys_sysinfo(&si), 0);
	KT_EXPECT_EQ(si.procs, 7);
	KT_EXPECT_EQ(si.loads[0], 3UL << (SI_LOAD_SHIFT - 1));
	KT_EXPECT_EQ(si.loads[1], 0UL);
	KT_EXPECT_EQ(si.loads[2], 1UL << (SI_LOAD_SHIFT - 2));
	// vmalloc gives no zeroed memory: the text must end where the read did.
	memset(text, 0, 8192);
	KT_EXPECT(read_all("/pst_mnt/stat", text, 8192 - 1, 8192) > 0);
	// cpu, then user nice system idle iowait and three zeros.
	KT_EXPECT(!memcmp(text, "cpu  ", 5));
	const char *eol = strchr(text, '\n');
	KT_EXPECT(eol && eol - text > 6 && !memcmp(eol - 6, " 0 0 0", 6));
	int numbers = 0;
	for (const char *q = text + 4; q < eol; q++)
		numbers += *q == ' ' && q[1] != ' ';
	KT_EXPECT_EQ(numbers, 8);
	KT_EXPECT(strstr(text, "\nintr 0\nswap 0 0\nctxt ") != nullptr);
	memset(text, 0, 8192);
	KT_EXPECT(read_all("/pst_mnt/vmstat", text, 8192 - 1, 8192) > 0);
	KT_EXPECT(!memcmp(text, "nr_free_pages 0\n", 16) && strstr(text, "\npgrotated 0\n"));

	virtinfo_notifier_register(VI_CHAIN_CORE, &vi_block);
	vi_answer = VIRTNOTIFY_CHANGE;
	memset(text, 0, 8192);
	KT_EXPECT(read_all("/pst_mnt/vmstat", text, 8192 - 1, 8192) > 0);
	KT_EXPECT(!memcmp(text, "nr_free_pages 1234\n", 19));
	memset(text, 0, 8192);
	KT_EXPECT(read_all("/pst_mnt/meminfo", text, 8192 - 1, 8192) > 0);
	KT_EXPECT(!memcmp(text, "MemTotal:         4000 kB\n", 26));
	KT_EXPECT_EQ(sys_sysinfo(&si), 0);
	KT_EXPECT_EQ(si.totalram, 1000UL * PAGE_SIZE);
	KT_EXPECT_EQ(si.mem_unit, 1U);
	vi_answer = VIRTNOTIFY_FAIL;
	// A refused record comes out all the same, in pages.
	KT_EXPECT_EQ(sys_sysinfo(&si), 0);
	KT_EXPECT_EQ(si.totalram, totalram_pages);
	KT_EXPECT_EQ(si.mem_unit, (unsigned int)PAGE_SIZE);
	KT_EXPECT_EQ(read_all("/pst_mnt/vmstat", text, 8192 - 1, 8192), -ENOMSG);
	KT_EXPECT_EQ(read_all("/pst_mnt/meminfo", text, 8192 - 1, 8192), -ENOMSG);
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &vi_block);
	set_exec_env(saved);
	// The host keeps its nine numbers and its interrupts.
	memset(text, 0, 8192);
	KT_EXPECT(read_all("/pst_mnt/stat", text, 8192 - 1, 8192) > 0);
	KT_EXPECT(strstr(text, "\nintr 0\n") == nullptr && strstr(text, "\nintr ") != nullptr);
}

void test_exit_drops_pid_dir(struct selftest_ctx *__kt)
{
	struct nameidata root;
	KT_EXPECT_EQ(path_lookup("/pst_mnt", LOOKUP_FOLLOW, &root), 0);
	for (int round = 0; round < 3; round++) {
		init_completion(&exit_now);
		int threads = nr_threads;
		long pid = kernel_thread(wait_then_exit, nullptr, CLONE_FS | CLONE_FILES);
		KT_EXPECT(pid > 0);
		if (pid <= 0)
			break;
		char name[16], path[32];
		snprintf(name, sizeof(name), "%ld", pid);
		snprintf(path, sizeof(path), "/pst_mnt/%ld", pid);
		struct nameidata nd;
		KT_EXPECT_EQ(path_lookup(path, 0, &nd), 0);
		path_release(&nd);
		// The leader's entry in its task directory is held across the
		// exit, as a working directory there would: no pruning frees it,
		// only the exit's flush can unhash it.
		struct dentry *task_dir = nullptr, *held = nullptr;
		if (round > 0) {
			char self[48];
			snprintf(self, sizeof(self), "%s/task/%ld", path, pid);
			int err = path_lookup(self, 0, &nd);
			KT_EXPECT_EQ(err, 0);
			if (!err) {
				held = dget(nd.dentry);
				task_dir = dget(nd.dentry->d_parent);
				path_release(&nd);
			}
			struct dentry *e = task_dir ? cached_child(task_dir, name) : nullptr;
			KT_EXPECT(e != nullptr && e == held);
			if (e)
				dput(e);
		}
		struct dentry *d = cached_child(root.dentry, name);
		KT_EXPECT(d != nullptr);
		if (d)
			dput(d);
		complete(&exit_now);
		while (nr_threads != threads) {
			yield();
			cpu_relax();
		}
		d = cached_child(root.dentry, name);
		KT_EXPECT(d == nullptr);
		if (d)
			dput(d);
		if (task_dir) {
			struct dentry *e = cached_child(task_dir, name);
			KT_EXPECT(e == nullptr);
			if (e)
				dput(e);
			dput(held);
			dput(task_dir);
		}
	}
	path_release(&root);
}

// The configuration file's exit takes its entry away, and its start puts
// it back as it was, for the suites that read it later.
void test_config_exit(struct selftest_ctx *__kt)
{
	const loff_t size = (loff_t)(kernel_config_gz_end - kernel_config_gz);
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat("/pst_mnt/config.gz", &st), 0);
	KT_EXPECT_EQ(st.size, size);
	ikconfig_cleanup();
	KT_EXPECT_EQ(vfs_stat("/pst_mnt/config.gz", &st), -ENOENT);
	KT_EXPECT_EQ(count_names("/pst_mnt", "config.gz"), 0);
	KT_EXPECT_EQ(ikconfig_init(), 0);
	KT_EXPECT_EQ(count_names("/pst_mnt", "config.gz"), 1);
	KT_EXPECT_EQ(vfs_stat("/pst_mnt/config.gz", &st), 0);
	KT_EXPECT_EQ(st.size, size);
	KT_EXPECT_EQ(st.mode, (umode_t)(S_IFREG | 0444));
}

void cleanup(struct selftest_ctx *__kt)
{
	static const char *const names[] = {"pst/l", "pst/sub", "pst/w", "pst/file", "big", "rec", "win"};
	for (const char *n : names)
		remove_proc_entry(n, nullptr);
	unsigned short links = ve0_proc_root.nlink;
	remove_proc_entry("pst", nullptr);
	KT_EXPECT_EQ(ve0_proc_root.nlink, links - 1);
	KT_EXPECT_EQ(count_names("/pst_mnt", "pst"), 0);
}

} // namespace

KSELFTEST_THREADS(proc)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/pst_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/pst_mnt", (char *)"proc", 0, nullptr), 0);
	test_entries(T);
	test_reads(T);
	test_writes_and_removal(T);
	test_same_names_and_shared(T);
	test_exit_drops_pid_dir(T);
	test_beancounter_ids(T);
	test_container_forms(T);
	test_config_exit(T);
	cleanup(T);
	KT_EXPECT_EQ(sys_umount((char *)"/pst_mnt", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/pst_mnt"), 0);
	set_fs(old_fs);
}

// A directory removed while it still has children goes all the same, with
// the warning the boot test looks for.
KSELFTEST_THREADS(proc_removal)
{
	struct proc_dir_entry *dir = proc_mkdir("prw", nullptr);
	KT_EXPECT(dir != nullptr);
	KT_EXPECT(create_proc_entry("prw/child", 0, nullptr) != nullptr);
	remove_proc_entry("prw", nullptr);
	bool listed = false;
	spin_lock(&proc_subdir_lock);
	for (struct proc_dir_entry *de = ve0_proc_root.subdir; de; de = de->next)
		listed |= !strcmp(de->name, "prw");
	spin_unlock(&proc_subdir_lock);
	KT_EXPECT(!listed);
}
