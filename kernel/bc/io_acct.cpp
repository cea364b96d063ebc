// Per-beancounter I/O accounting: which beancounter dirtied each page of
// the page cache, so that its write-back is charged there and not to
// whoever happens to write it (the flusher, reclaim, a sync from another
// environment), and the per-CPU read, write and sync statistics summed for
// the "ioacct" file and a container's view of /proc/vmstat.
#include <kavix/beancounter.h>
#include <kavix/mempool.h>
#include <kavix/mm.h>
#include <kavix/preempt.h>
#include <kavix/seq_file.h>
#include <kavix/virtinfo.h>
#include <kavix/mmzone.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <asm/bug.h>

static mempool_t *pb_pool;

// The record in a page's slot, or null.
static inline struct io_record *page_io_record(struct page *page)
{
	unsigned long w = page->bc.page_bc_word;
	return (w & 1) ? (struct io_record *)(w & ~1UL) : nullptr;
}

// With pb_lock held: gives the page its ring head back.
static void io_record_detach(struct io_record *rec)
{
	rec->bc->io_pbs--;
	rec->page->bc.page_pb = rec->pblist;
}

static void io_record_free(struct io_record *rec)
{
	put_beancounter(rec->bc);
	mempool_free(rec, pb_pool);
}

KAPI void ub_io_save_context(struct page *page, size_t bytes_dirty)
{
	// The page-beancounter lock is never taken with interrupts off.
	if (WARN_ON_ONCE(in_interrupt()))
		return;
	auto *rec = (struct io_record *)mempool_alloc(pb_pool, GFP_ATOMIC);
	struct io_record *old;
	{
		SpinGuard guard(&pb_lock);
		old = page_io_record(page);
		if (old)
			io_record_detach(old);
		struct page_beancounter *head = page->bc.page_pb;
		struct user_beancounter *bc = head ? head->bc : get_exec_ub();
		if (!bc)
			bc = current->task_bc.own_bc;
		bc = top_beancounter(bc);
		if (!PageDirty(page)) {
			// Cleaned meanwhile: what the old record stood for was
			// written.
			if (old)
				old->bc->io_written += PAGE_SIZE;
		} else if (!rec) {
			bc->io_missed += bytes_dirty;
		} else {
			rec->page = page;
			rec->bc = get_beancounter(bc);
			rec->pblist = page->bc.page_pb;
			bc->io_dirtied += bytes_dirty;
			bc->io_pbs++;
			page->bc.page_bc_word = (unsigned long)rec | 1;
			rec = nullptr;
		}
	}
	if (old)
		io_record_free(old);
	if (rec)
		mempool_free(rec, pb_pool);
}

KAPI void ub_io_release_context(struct page *page, size_t bytes_dirty)
{
	if (WARN_ON_ONCE(in_interrupt()))
		return;
	struct io_record *rec;
	{
		SpinGuard guard(&pb_lock);
		rec = page_io_record(page);
		if (!rec)
			return;
		rec->bc->io_written += bytes_dirty;
		io_record_detach(rec);
	}
	io_record_free(rec);
}

KAPI struct user_beancounter *bc_io_switch_context(struct page *page)
{
	// Without an execution beancounter to go back to there is nothing
	// to switch from.
	if (!get_exec_ub())
		return nullptr;
	struct user_beancounter *bc = nullptr;
	{
		SpinGuard guard(&pb_lock);
		if (struct io_record *rec = page_io_record(page))
			bc = get_beancounter(rec->bc);
	}
	return bc ? set_exec_ub(bc) : nullptr;
}

KAPI void bc_io_restore_context(struct user_beancounter *old)
{
	if (old)
		put_beancounter(set_exec_ub(old));
}

// ---- the statistics ------------------------------------------------------------------

struct ioacct_sum {
	struct ub_percpu_struct s;
	u64 written, dirtied, missed;
	unsigned long pbs;
};

static void sum_ioacct(struct user_beancounter *ub, struct ioacct_sum *sum)
{
	*sum = {};
	struct ub_percpu_struct &t = sum->s;
	int cpu;
	for_each_online_cpu(cpu) {
		const struct ub_percpu_struct &c = ub->stat_percpu[cpu];
		t.bytes_wrote += c.bytes_wrote;
		t.bytes_read += c.bytes_read;
		t.bytes_cancelled += c.bytes_cancelled;
		t.sync += c.sync;
		t.sync_done += c.sync_done;
		t.fsync += c.fsync;
		t.fsync_done += c.fsync_done;
		t.fdsync += c.fdsync;
		t.fdsync_done += c.fdsync_done;
		t.frsync += c.frsync;
		t.frsync_done += c.frsync_done;
		t.vfs_writes += c.vfs_writes;
		t.vfs_reads += c.vfs_reads;
		t.wchar += c.wchar;
		t.rchar += c.rchar;
	}
	// The 64-bit counters change under the lock and would tear without it.
	SpinGuard guard(&pb_lock);
	sum->written = ub->io_written;
	sum->dirtied = ub->io_dirtied;
	sum->missed = ub->io_missed;
	sum->pbs = ub->io_pbs;
}

// Calls still running: a completion counted on another CPU can be summed
// before its start.
static unsigned long active(unsigned long started, unsigned long done) { return started > done ? started - done : 0; }

static int bc_ioacct_show(struct seq_file *f, void *)
{
	struct ioacct_sum sum;
	sum_ioacct((struct user_beancounter *)f->private_, &sum);
	const struct ub_percpu_struct &s = sum.s;
	const struct {
		const char *name;
		u64 value;
	} wide[] = {
		{"read", s.bytes_read},
		{"write", s.bytes_wrote + sum.written},
		{"dirty", sum.dirtied},
		{"cancel", s.bytes_cancelled},
		{"missed", sum.missed},
	};
	for (const auto &l : wide)
		seq_printf(f, bc_proc_llu_fmt, l.name, (unsigned long long)l.value);
	const struct {
		const char *name;
		unsigned long value;
	} counts[] = {
		{"syncs_total", s.sync},
		{"fsyncs_total", s.fsync},
		{"fdatasyncs_total", s.fdsync},
		{"range_syncs_total", s.frsync},
		{"syncs_active", active(s.sync, s.sync_done)},
		{"fsyncs_active", active(s.fsync, s.fsync_done)},
		{"fdatasyncs_active", active(s.fdsync, s.fdsync_done)},
		{"range_syncs_active", active(s.frsync, s.frsync_done)},
	};
	for (const auto &l : counts)
		seq_printf(f, bc_proc_lu_lfmt, l.name, l.value);
	seq_printf(f, bc_proc_lu_lfmt, "vfs_reads", s.vfs_reads);
	seq_printf(f, bc_proc_llu_fmt, "vfs_read_chars", (unsigned long long)s.rchar);
	seq_printf(f, bc_proc_lu_lfmt, "vfs_writes", s.vfs_writes);
	seq_printf(f, bc_proc_llu_fmt, "vfs_write_chars", (unsigned long long)s.wchar);
	seq_printf(f, bc_proc_lu_lfmt, "io_pbs", sum.pbs);
	return 0;
}

static struct bc_proc_entry bc_ioacct_entry = {.name = "ioacct", .u = {.show = bc_ioacct_show}};

// A container sees its own page-in and page-out in /proc/vmstat, in KB.
static int bc_ioacct_notify(struct virtinfo_block *, unsigned long event, void *data, int old_ret)
{
	if (event != VI_EV_VMSTAT)
		return old_ret;
	struct user_beancounter *ub = get_exec_ub();
	if (!ub || (ub = top_beancounter(ub)) == get_ub0())
		return old_ret;
	struct ioacct_sum sum;
	sum_ioacct(ub, &sum);
	auto *v = (unsigned long *)data;
	v[(int)NR_VM_ZONE_STAT_ITEMS + PGPGIN] = (unsigned long)(sum.s.bytes_read / 1024);
	v[(int)NR_VM_ZONE_STAT_ITEMS + PGPGOUT] = (unsigned long)((sum.s.bytes_wrote + sum.written) / 1024);
	return VIRTNOTIFY_CHANGE;
}

static struct virtinfo_block bc_ioacct_nb = {
	.notifier_call = bc_ioacct_notify,
	.next = nullptr,
	.priority = 0,
	.events = 1UL << VI_EV_VMSTAT,
};

KAPI void __init ub_init_io(struct kmem_cache *cachep)
{
	static_assert(sizeof(struct io_record) <= sizeof(struct page_beancounter));
	pb_pool = mempool_create_slab_pool(1024, cachep);
	if (!pb_pool)
		panic("Can't create pb_pool");
}

static int __init bc_ioacct_init(void)
{
	virtinfo_notifier_register(VI_CHAIN_CORE, &bc_ioacct_nb);
	bc_register_proc_entry(&bc_ioacct_entry);
	return 0;
}
late_initcall(bc_ioacct_init);
