// The text files of a process directory that describe its state and its
// memory: status, stat, statm and maps.
#include <kavix/delayacct.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/seq_file.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/cpuset.h>
#include <kavix/cred.h>
#include <kavix/fdtable.h>
#include <kavix/mm.h>
#include <kavix/tty.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/beancounter.h>
#include <kavix/sprintf.h>
#include <kavix/time.h>
#include <kavix/rcupdate.h>
#include <kavix/ptrace.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/errno.h>
#include <kavix/user_namespace.h>
#include <asm/ptrace.h>

// Renders the one-page files into a buffer given by the caller, and the area listings through
// seq_file. The page renderers take a reference on the address space and read signal data under
// the handlers' lock; where either is gone they print zeros or leave lines out. The listings go
// through m_start, m_next and m_stop, which share a proc_maps_private and hold the mapping
// semaphore while areas of the address space are shown. smaps uses the same line printer as maps,
// after walking the area's page tables, and clear_refs_smap resets the reference marks that smaps
// reports.
static const char *const task_state_array[] = {
	"R (running)",	    // 0
	"S (sleeping)",	    // 1
	"D (disk sleep)",   // 2
	"T (stopped)",	    // 4
	"T (tracing stop)", // 8
	"Z (zombie)",	    // 16
	"X (dead)",	    // 32
};

// The ids of the task's own beancounter and of its address space's ("N/A"
// without one), as the container layer writes them.
struct ub_ids {
	char task[64], mm[64];
};

static void get_ub_ids(struct task_struct *task, struct ub_ids *ids)
{
	print_ub_uid(task->task_bc.own_bc, ids->task, sizeof(ids->task));
	// The lock keeps task->mm in place while its beancounter is read. The ids are kept as text, so
	// nothing of the address space is needed after the unlock.
	task_lock(task);
	if (task->mm)
		print_ub_uid(task->mm->mm_ub, ids->mm, sizeof(ids->mm));
	else
		strcpy(ids->mm, "N/A");
	task_unlock(task);
}

static const char *get_task_state(struct task_struct *tsk)
{
	// The highest set bit picks the name, one step per shift: 0 stays at running, and 4 takes
	// three shifts (4, 2, 1) to reach entry 3, stopped. Any bit added to these masks needs its
	// entry in the array.
	unsigned int state = ((unsigned int)tsk->state & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE | TASK_STOPPED |
							  TASK_TRACED)) |
			     ((unsigned int)tsk->exit_state & (EXIT_ZOMBIE | EXIT_DEAD));
	const char *const *p = task_state_array;
	while (state) {
		p++;
		state >>= 1;
	}
	return *p;
}

// The pid link is null once the task is unhashed; callers then print 0 instead of following it.
static bool pid_alive(struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }

static struct pid *task_tgid(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_PID].pid; }

// Numbers are given as the reading process's namespace sees them, not the task's own.
static pid_t reader_nr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

static int append(char *buf, int len, const char *fmt, ...) __printf(3, 4);
static int append(char *buf, int len, const char *fmt, ...)
{
	// The writers without a bound also move len. Past the page, PAGE_SIZE - len would wrap to a
	// huge size. vscnprintf returns what it stored, so a cut text does not push len past the end.
	if (len >= (int)PAGE_SIZE)
		return len;
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(buf + len, PAGE_SIZE - (size_t)len, fmt, args);
	va_end(args);
	return len + n;
}

// Prints the high word first, as 16 digits with a 32-bit long. A set holding just signal 9 has bit
// 8 set and reads 0000000000000100.
static char *render_sigset(char *buffer, const char *header, const sigset_t *set)
{
	return buffer + sprintf(buffer, "%s%08lx%08lx\n", header, set->sig[1], set->sig[0]);
}

// The memory lines of status. The text of status stays far below its page,
// so these write without a bound, as the cpuset lines do.
KAPI char *task_mem(struct mm_struct *mm, char *buffer)
{
	unsigned long total = mm->total_vm - mm->reserved_vm;
	unsigned long hiwater_vm = mm->hiwater_vm > total ? mm->hiwater_vm : mm->total_vm;
	unsigned long rss = get_mm_rss(mm);
	// The stored peak can be below the present count, so the larger is shown and VmHWM does not
	// fall under VmRSS.
	unsigned long hiwater_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
	unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	// Code size in kB, rounded out to whole pages: with 4 kB pages, 0x8048100 to 0x804a200 becomes
	// 0x8048000 to 0x804b000, 12 kB. The library size is what remains of the executable pages,
	// which are counted in pages and need the shift to kB.
	unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
	return buffer + sprintf(buffer,
				"VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmHWM:\t%8lu kB\nVmRSS:\t%8lu kB\n"
				"VmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\n",
				hiwater_vm << (PAGE_SHIFT - 10), total << (PAGE_SHIFT - 10),
				mm->locked_vm << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10),
				rss << (PAGE_SHIFT - 10), data << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10),
				text, lib, (PTRS_PER_PTE * sizeof(pte_t) * mm->nr_ptes) >> 10);
}

KAPI unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

// All values are in pages. Data includes the stack here, unlike the VmData line, which subtracts
// it.
KAPI int task_statm(struct mm_struct *mm, int *shared, int *text, int *data, int *resident)
{
	*shared = (int)get_mm_counter(mm, _file_rss);
	*text = (int)((PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT);
	*data = (int)(mm->total_vm - mm->shared_vm);
	*resident = *shared + (int)get_mm_counter(mm, _anon_rss);
	return (int)mm->total_vm;
}

// The signals whose handler is ignore, and those with a handler of their
// own; the caller holds the handlers' lock.
static void collect_sigign_sigcatch(struct task_struct *task, sigset_t *ign, sigset_t *catch_)
{
	for (int i = 1; i <= _NSIG; i++) {
		// Signals count from 1 and the table from 0. A signal with the default action goes into
		// neither set.
		__sighandler_t h = task->sighand->action[i - 1].sa.sa_handler;
		if (h == SIG_IGN)
			sigaddset(ign, i);
		else if (h != SIG_DFL)
			sigaddset(catch_, i);
	}
}

// The signal lines of status, zeros when the task's handlers are gone.
KAPI char *task_sig(struct task_struct *task, char *buffer)
{
	sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	// The values are copied under the lock and formatted after it. If the lock fails, the handlers
	// are gone and the zeros set above are printed.
	if (lock_task_sighand(task, &flags)) {
		pending = task->pending.signal;
		shpending = task->signal->shared_pending.signal;
		blocked = task->blocked;
		collect_sigign_sigcatch(task, &ignored, &caught);
		num_threads = atomic_read(&task->signal->count);
		qsize = (unsigned long)atomic_read(&task->user->sigpending);
		qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		unlock_task_sighand(task, &flags);
	}
	buffer += sprintf(buffer, "Threads:\t%d\nSigQ:\t%lu/%lu\n", num_threads, qsize, qlim);
	buffer = render_sigset(buffer, "SigPnd:\t", &pending);
	buffer = render_sigset(buffer, "ShdPnd:\t", &shpending);
	buffer = render_sigset(buffer, "SigBlk:\t", &blocked);
	buffer = render_sigset(buffer, "SigIgn:\t", &ignored);
	buffer = render_sigset(buffer, "SigCgt:\t", &caught);
	return render_sigset(buffer, "SigSvd:\t", &task->saved_sigmask);
}

// len is the offset of the end of the text. Bounded appends alternate with writers that take a
// pointer and return the new end, which is turned back into an offset by subtracting buffer.
KAPI int proc_pid_status(struct task_struct *task, char *buffer)
{
	int len = append(buffer, 0, "Name:\t");
	// Backslash and newline are escaped so that a task's name stays on one line and cannot pass
	// for other fields. The name ends at 16 characters or at its null byte.
	for (int i = 0; i < 16 && task->comm[i]; i++) {
		char c = task->comm[i];
		if (c == '\\')
			len = append(buffer, len, "\\\\");
		else if (c == '\n')
			len = append(buffer, len, "\\n");
		else
			len = append(buffer, len, "%c", c);
	}
	len = append(buffer, len, "\n");

	// RCU keeps the parent and the pid structures from being freed while their numbers are read.
	rcu_read_lock();
	pid_t ppid = pid_alive(task) ? reader_nr(task_tgid(task->real_parent)) : 0;
	// While a task is traced, parent is its tracer and real_parent the process that PPid names.
	pid_t tpid = (pid_alive(task) && task->ptrace) ? reader_nr(task_pid(task->parent)) : 0;
	len = append(buffer, len,
		     "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
		     get_task_state(task), reader_nr(task_tgid(task)), reader_nr(task_pid(task)), ppid, tpid,
		     task->uid, task->euid, task->suid, task->fsuid, task->gid, task->egid, task->sgid, task->fsgid);
	rcu_read_unlock();

	// Keeps the file table and the group list in place while they are read. At most 32 groups are
	// printed.
	task_lock(task);
	int fdsize = task->files ? (int)files_fdtable(task->files)->max_fds : 0;
	len = append(buffer, len, "FDSize:\t%d\nGroups:\t", fdsize);
	struct group_info *gi = task->group_info;
	if (gi)
		for (int g = 0; g < gi->ngroups && g < 32; g++)
			len = append(buffer, len, "%d ", GROUP_AT(gi, g));
	task_unlock(task);
	len = append(buffer, len, "\n");

	len = append(buffer, len, "envID:\t%d\nVPid:\t%d\nPNState:\t%u\nStopState:\t%u\n",
		     task->ve_task_info.owner_env ? (int)task->ve_task_info.owner_env->veid : 0,
		     pid_alive(task) ? pid_vnr(task_pid(task)) : 0, (unsigned)task->pn_state, (unsigned)task->stop_state);

	// Takes a reference, dropped by mmput. Kernel threads and tasks past exit have no address
	// space, and their memory lines are left out.
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		len = (int)(task_mem(mm, buffer + len) - buffer);
		mmput(mm);
	}
	len = (int)(task_sig(task, buffer + len) - buffer);
	len = append(buffer, len, "CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n", task->cap_inheritable,
		     task->cap_permitted, task->cap_effective);
	len = (int)(cpuset_task_status_allowed(task, buffer + len) - buffer);
	len = append(buffer, len, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw,
		     task->nivcsw);
	struct ub_ids ids;
	get_ub_ids(task, &ids);
	len = append(buffer, len, "TaskUB:\t%s\nMMUB:\t%s\n", ids.task, ids.mm);
	return len;
}

// Gives one thread's record, or with whole set the sums over its thread group. If the handlers'
// lock cannot be had, the ids keep their defaults and the group totals stay zero.
static int do_task_stat(struct task_struct *task, char *buffer, int whole)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	char state = *get_task_state(task);
	unsigned long vsize = 0, eip = 0, esp = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm)
		vsize = task_vsize(mm);
	// Without an address space there are no user registers to show, so both stay 0.
	if (mm && task->stack) {
		struct pt_regs *regs = task_pt_regs(task);
		eip = regs->eip;
		esp = regs->esp;
	}
	int tty_nr = 0;
	pid_t tty_pgrp = -1, pgid = -1, sid = -1, ppid = 0;
	int num_threads = 0;
	unsigned long min_flt = task->min_flt, maj_flt = task->maj_flt, cmin_flt = 0, cmaj_flt = 0;
	unsigned long utime = task->utime, stime = task->stime, gtime = task->gtime;
	unsigned long cutime = 0, cstime = 0, cgtime = 0;
	unsigned long rsslim = 0;
	sigset_t sigign = {}, sigcatch = {};
	unsigned long flags;
	rcu_read_lock();
	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		if (sig->tty) {
			tty_pgrp = pid_nr_ns(sig->tty->pgrp, ns);
			unsigned major = sig->tty->driver->major;
			unsigned minor = (unsigned)(sig->tty->driver->minor_start + sig->tty->index);
			// The low 8 bits of the minor go to bits 0 to 7, the major starts at bit 8 and the
			// rest of the minor at bit 20. Major 4, minor 1 gives 0x401; major 136, minor 300
			// gives 0x10882c.
			tty_nr = (int)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
		}
		num_threads = atomic_read(&sig->count);
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
		if (whole) {
			struct task_struct *t = task;
			do {
				// The task's own counts were the starting values, so adding them again would count
				// them twice. The ring of threads leads back to task, which ends the loop.
				if (t != task) {
					min_flt += t->min_flt;
					maj_flt += t->maj_flt;
					utime += t->utime;
					stime += t->stime;
					gtime += t->gtime;
				}
				t = next_thread(t);
			} while (t != task);
			// The signal structure holds the totals of threads that have already exited.
			min_flt += sig->min_flt;
			maj_flt += sig->maj_flt;
			utime += sig->utime;
			stime += sig->stime;
			gtime += sig->gtime;
		}
		sid = pid_nr_ns(task_session(task), ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = pid_nr_ns(task_pgrp(task), ns);
		unlock_task_sighand(task, &flags);
	}
	rcu_read_unlock();
	unsigned long wchan = (!whole || num_threads < 2) ? 0 : ~0UL;
	// Shown relative to the end of the real-time range, so real-time tasks print a negative
	// number.
	int priority = task->prio - MAX_RT_PRIO;
	int nice = TASK_NICE(task);
	struct timespec ve_start = get_exec_env()->start_timespec;
	u64 ve_ns = (u64)ve_start.tv_sec * NSEC_PER_SEC + (u64)ve_start.tv_nsec;
	// Start times are counted from the start of the reader's container. A task older than that
	// gets 0, as the unsigned difference would wrap.
	u64 since = task->start_time > ve_ns ? task->start_time - ve_ns : 0;
	// Converts to clock ticks: with USER_HZ at 100 a tick is 10,000,000 ns, so 2.5 seconds give
	// 250.
	unsigned long long start_time = since / (NSEC_PER_SEC / USER_HZ);
	struct ub_ids ids;
	get_ub_ids(task, &ids);

	// Readers find fields by position, so the order must not change. The name is printed as it is
	// and may hold spaces or parentheses. The signal words are cut to signals 1 to 31; status has
	// the full sets.
	int res = snprintf(buffer, PAGE_SIZE,
			   "%d (%s) %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d 0 %llu %lu %ld %lu "
			   "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %u %u %llu %lu %ld 0 0 0 0 0 0 0 %d "
			   "%u %s %s\n",
			   task_pid_nr_ns(task, ns), task->comm, state, ppid, pgid, sid, tty_nr, tty_pgrp, task->flags,
			   min_flt, cmin_flt, maj_flt, cmaj_flt, (unsigned long)jiffies_to_clock_t((long)utime),
			   (unsigned long)jiffies_to_clock_t((long)stime), (long)jiffies_to_clock_t((long)cutime),
			   (long)jiffies_to_clock_t((long)cstime), (long)priority, (long)nice, num_threads, start_time,
			   vsize, mm ? (long)get_mm_rss(mm) : 0L, rsslim, mm ? mm->start_code : 0,
			   mm ? mm->end_code : 0, mm ? mm->start_stack : 0, esp, eip,
			   task->pending.signal.sig[0] & 0x7fffffffUL, task->blocked.sig[0] & 0x7fffffffUL,
			   sigign.sig[0] & 0x7fffffffUL, sigcatch.sig[0] & 0x7fffffffUL, wchan, 0UL, 0UL,
			   task->exit_signal, task_cpu(task), task->realtime_priority, task->policy,
			   (unsigned long long)delayacct_blkio_ticks(task),
			   (unsigned long)jiffies_to_clock_t((long)gtime), (long)jiffies_to_clock_t((long)cgtime),
			   pid_alive(task) ? pid_vnr(task_pid(task)) : 0,
			   task->ve_task_info.owner_env ? (unsigned)task->ve_task_info.owner_env->veid : 0U,
			   ids.task, ids.mm);
	// The reference is kept until here because the arguments above still read the address space.
	if (mm)
		mmput(mm);
	return res;
}

KAPI int proc_tid_stat(struct task_struct *task, char *buffer) { return do_task_stat(task, buffer, 0); }
KAPI int proc_tgid_stat(struct task_struct *task, char *buffer) { return do_task_stat(task, buffer, 1); }

KAPI int proc_pid_statm(struct task_struct *task, char *buffer)
{
	int size = 0, resident = 0, shared = 0, text = 0, data = 0;
	// With no address space the line is still printed, all zeros.
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	return snprintf(buffer, PAGE_SIZE, "%d %d %d %d 0 %d 0\n", size, resident, shared, text, data);
}

// Used bytes of the vmalloc range and its largest gap between areas.
KAPI void get_vmalloc_info(struct vmalloc_info *vmi)
{
	vmi->used = 0;
	vmi->largest_chunk = 0;
	read_lock(&vmlist_lock);
	// Gaps are measured from the end of the area before, which relies on the list being in address
	// order. If the first area starts 0x1000 into the range, is 0x2000 long and the next starts at
	// 0x8000, the gaps are 0x1000 and 0x5000. The space after the last area is compared after the
	// loop.
	unsigned long prev_end = VMALLOC_START;
	for (struct vm_struct *v = vmlist; v; v = v->next) {
		unsigned long addr = (unsigned long)v->addr;
		if (addr < VMALLOC_START)
			continue;
		if (addr - prev_end > vmi->largest_chunk)
			vmi->largest_chunk = addr - prev_end;
		prev_end = addr + v->size;
		vmi->used += v->size;
	}
	if (VMALLOC_END - prev_end > vmi->largest_chunk)
		vmi->largest_chunk = VMALLOC_END - prev_end;
	read_unlock(&vmlist_lock);
}

// ---- maps ---------------------------------------------------------------------

// Set: a line is shown only to a reader that may trace the task.
int maps_protect;

// The pid reference lasts from open to release, the task reference from m_start to m_stop. A
// non-null mm means that its semaphore and a reference are held; tail_vma is the gate area shown
// last, if there is one.
struct proc_maps_private {
	struct pid *pid;
	struct task_struct *task;
	struct mm_struct *mm;
	struct vm_area_struct *tail_vma;
};

// The reader's view of another task's address space: its own, or one it
// may trace. Comes back with the mapping semaphore held for reading.
static struct mm_struct *mm_for_maps(struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return nullptr;
	down_read(&mm->mmap_sem);
	// The task may have changed its address space while this waited for the semaphore, so the
	// pointer is compared again before access is judged. A refusal gives back both the semaphore
	// and the reference.
	if (task->mm != mm || (task->mm != current->mm && !ptrace_may_attach(task))) {
		up_read(&mm->mmap_sem);
		mmput(mm);
		return nullptr;
	}
	return mm;
}

// Clearing mm makes a second call harmless, which is needed because m_start or m_next may let go
// at the end of the areas and m_stop calls this again.
static void vma_stop(struct proc_maps_private *priv)
{
	if (priv->mm) {
		up_read(&priv->mm->mmap_sem);
		mmput(priv->mm);
		priv->mm = nullptr;
	}
}

// Each read starts here afresh, since the semaphore is not held between reads. m->version carries
// the start address of the last area shown; all ones means that the listing is finished.
static void *m_start(struct seq_file *m, loff_t *pos)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	if (m->version == ~0ULL)
		return nullptr;
	priv->task = nullptr;
	priv->tail_vma = nullptr;
	priv->mm = nullptr;
	rcu_read_lock();
	priv->task = pid_task(priv->pid, PIDTYPE_PID);
	// The reference must be taken inside the RCU section, or the task could be freed first. m_stop
	// drops it, also when this function returns null further down.
	if (priv->task)
		get_task_struct(priv->task);
	rcu_read_unlock();
	if (!priv->task)
		return nullptr;
	struct mm_struct *mm = mm_for_maps(priv->task);
	if (!mm)
		return nullptr;
	priv->mm = mm;
	priv->tail_vma = get_gate_vma(priv->task);
	struct vm_area_struct *vma = nullptr;
	unsigned long last_addr = (unsigned long)m->version;
	if (last_addr) {
		vma = find_vma(mm, last_addr);
		if (vma)
			vma = vma->vm_next;
	}
	if (!vma) {
		loff_t l = *pos;
		// Without a usable address the position is counted. With three areas, 0 to 2 are areas, 3
		// is the gate area and anything above is the end.
		if (l < mm->map_count) {
			vma = mm->mmap;
			while (l-- && vma)
				vma = vma->vm_next;
		} else if (l == mm->map_count) {
			vma = nullptr;
		} else {
			priv->tail_vma = nullptr;
		}
	}
	if (vma)
		return vma;
	m->version = priv->tail_vma ? 0 : ~0ULL;
	// The gate area is not in the address space's list, so the semaphore can go before it is
	// shown.
	vma_stop(priv);
	return priv->tail_vma;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	auto *vma = (struct vm_area_struct *)v;
	struct vm_area_struct *tail = priv->tail_vma;
	(*pos)++;
	// After the last area comes the gate area, and after that null. The address space is released
	// at the first of these steps.
	if (vma && vma != tail && vma->vm_next)
		return vma->vm_next;
	vma_stop(priv);
	return vma != tail ? tail : nullptr;
}

static void m_stop(struct seq_file *m, void *)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

// Bytes of an area by how its pages are mapped; smaps shows them per area.
struct mem_size_stats {
	// All are sums in bytes. The four clean and dirty fields together make up resident.
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced;
};

static int show_map_internal(struct seq_file *m, void *v, const struct mem_size_stats *mss)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	auto *vma = (struct vm_area_struct *)v;
	// The reader's right may have gone since the listing started.
	if (maps_protect && !ptrace_may_attach(priv->task))
		return -EACCES;
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	dev_t dev = 0;
	if (file) {
		struct inode *inode = file->f_path.dentry->d_inode;
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
	}
	// The fixed part of the line is measured from here, so that names line up: 40 characters get 9
	// of padding to reach 49, and a longer line still gets one space.
	size_t before = m->count;
	// The offset is turned from pages into bytes, and the device number is split at bit 20:
	// 0x800001 prints as 08:01.
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08lx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
		   flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-',
		   flags & VM_MAYSHARE ? 's' : 'p', vma->vm_pgoff << PAGE_SHIFT, (unsigned)(dev >> 20),
		   (unsigned)(dev & 0xfffff), ino);
	int col = (int)(m->count - before);
	const char *name = nullptr;
	if (!file) {
		name = arch_vma_name(vma);
		if (!name) {
			// An unnamed area is the heap if it spans the whole break range, and the stack if it
			// contains the address where the stack started.
			if (!mm)
				name = "[vdso]";
			else if (vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
				name = "[heap]";
			else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
				name = "[stack]";
		}
	}
	if (file || name) {
		int pad = 49 - col;
		if (pad < 1)
			pad = 1;
		seq_printf(m, "%*c", pad, ' ');
		if (file)
			seq_path(m, file->f_path.mnt, file->f_path.dentry, "\n");
		else
			seq_puts(m, name);
	}
	seq_putc(m, '\n');
	if (mss)
		seq_printf(m,
			   "Size:           %8lu kB\nRss:            %8lu kB\nShared_Clean:   %8lu kB\n"
			   "Shared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\nPrivate_Dirty:  %8lu kB\n"
			   "Referenced:     %8lu kB\n",
			   (vma->vm_end - vma->vm_start) >> 10, mss->resident >> 10, mss->shared_clean >> 10,
			   mss->shared_dirty >> 10, mss->private_clean >> 10, mss->private_dirty >> 10,
			   mss->referenced >> 10);
	// The place is moved on only if the text fitted. On overflow seq_file drops the line and tries
	// again, and an address already moved on would make it skip this area.
	if (m->count < m->size)
		m->version = vma != priv->tail_vma ? vma->vm_start : 0;
	return 0;
}

static int show_map(struct seq_file *m, void *v) { return show_map_internal(m, v, nullptr); }

// Calls fn(pmd, start, end) for each page table that exists below the
// area; huge-page areas and areas of no address space have none to walk.
template <typename Fn> static void walk_area_tables(struct vm_area_struct *vma, Fn fn)
{
	if (!vma->vm_mm || is_vm_hugetlb_page(vma))
		return;
	unsigned long addr = vma->vm_start, end = vma->vm_end;
	do {
		// The step is cut at the area's end, so addr meets end exactly and the loop stops.
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pgd_offset(vma->vm_mm, addr), addr);
		if (!pmd_none(*pmd) && !pmd_bad(*pmd))
			fn(pmd, addr, next);
		addr = next;
		// A large area can take long, so other tasks may run between tables; this requires fn to
		// have dropped its lock.
		cond_resched();
	} while (addr != end);
}

static void smaps_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
			    struct mem_size_stats *mss)
{
	spinlock_t *ptl;
	// The first entry is kept because pte moves past the last one, and the unmap needs a pointer
	// into the mapped table.
	pte_t *first = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	for (pte_t *pte = first; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		if (!pte_present(ptent))
			continue;
		// Null marks special mappings without an ordinary page behind them; they count for
		// nothing, not even as resident.
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page)
			continue;
		mss->resident += PAGE_SIZE;
		if (pte_young(ptent) || PageReferenced(page))
			mss->referenced += PAGE_SIZE;
		bool dirty = pte_dirty(ptent);
		// Sharing goes by how often the page is mapped now, not by the area's flags: a page of a
		// shared file mapped once counts as private.
		if (page_mapcount(page) >= 2)
			(dirty ? mss->shared_dirty : mss->shared_clean) += PAGE_SIZE;
		else
			(dirty ? mss->private_dirty : mss->private_clean) += PAGE_SIZE;
	}
	pte_unmap_unlock(first, ptl);
}

// The counts start from zero for each area, so nothing carries over if seq_file repeats one after
// an overflow.
static int show_smap(struct seq_file *m, void *v)
{
	auto *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss = {};
	walk_area_tables(vma, [&](pmd_t *pmd, unsigned long a, unsigned long e) { smaps_pte_range(vma, pmd, a, e, &mss); });
	return show_map_internal(m, v, &mss);
}

static void clear_refs_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end)
{
	spinlock_t *ptl;
	pte_t *first = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	for (pte_t *pte = first; addr != end; pte++, addr += PAGE_SIZE) {
		if (!pte_present(*pte))
			continue;
		struct page *page = vm_normal_page(vma, addr, *pte);
		if (!page)
			continue;
		// The processor may hold a cached translation with the mark set and would then not set it
		// again in the table; the flush makes the next access show.
		if (ptep_test_and_clear_young_raw(pte))
			flush_tlb_page(vma, addr);
		// smaps counts a page as referenced if either mark is set, so both must be cleared.
		ClearPageReferenced(page);
	}
	pte_unmap_unlock(first, ptl);
}

KAPI void clear_refs_smap(struct mm_struct *mm)
{
	// Held for reading, the semaphore keeps the list of areas from changing during the walk.
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		walk_area_tables(vma, [&](pmd_t *pmd, unsigned long a, unsigned long e) { clear_refs_pte_range(vma, pmd, a, e); });
	flush_tlb_mm(mm);
	up_read(&mm->mmap_sem);
}

static const struct seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_map};
static const struct seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_smap};

static int do_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = (struct proc_maps_private *)kzalloc(sizeof(struct proc_maps_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	// Holding the pid and not the task lets the task go away while the file stays open; m_start
	// looks it up anew on each read.
	priv->pid = get_pid(PROC_I(inode)->pid);
	// seq_open creates the seq_file that private_data points to, so priv can be attached only
	// after it succeeds. On failure the pid reference and priv are given back here.
	int ret = seq_open(file, ops);
	if (ret) {
		put_pid(priv->pid);
		kfree(priv);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = priv;
	return 0;
}

static int maps_release(struct inode *inode, struct file *file)
{
	// Fetched first, because seq_release frees the seq_file that holds the pointer.
	auto *priv = (struct proc_maps_private *)((struct seq_file *)file->private_data)->private_;
	put_pid(priv->pid);
	kfree(priv);
	return seq_release(inode, file);
}

static int maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_maps_op); }
static int smaps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_smaps_op); }

KAPI const struct file_operations proc_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = maps_open,
	.release = maps_release,
};

// Shares maps_release with maps, since do_maps_open sets up the same private data for both; they
// differ in the show function.
KAPI const struct file_operations proc_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = smaps_open,
	.release = maps_release,
};
