// select, pselect6, poll and ppoll, and the wait record through which a
// file's poll operation queues the caller: one scan that registers on
// every file's wait queues, then sleeps and rescans without registering
// until something is ready, a signal arrives or the time runs out.
#include <kavix/poll.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/signal.h>
#include <kavix/personality.h>
#include <kavix/resource.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/thread_info.h>
#include <asm/siginfo.h>

#ifndef STICKY_TIMEOUTS
// Waits for readiness on many files at once, for both the select and the poll family. Each call
// copies its request into kernel memory, sets up a poll_wqueues and hands the embedded poll_table
// to the files' poll operations, which call back into __pollwait to queue the task. do_select and
// do_poll then loop over scan and sleep, and poll_freewait undoes every registration afterwards.
// The time-out travels by pointer in ticks, negative for no limit and 0 for a single scan, and is
// counted down in place so that the callers can write back or restart with the rest.
#define STICKY_TIMEOUTS 0x4000000
#endif
// The longest single sleep, in ticks.
#define MAX_SLEEP 0x7FFFFFFE

// One page of wait entries for when the inline ones run out. The used slots run from entries up
// to, not including, entry; the newest page heads the list.
struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[0];
};

// Full when one more entry would pass the end of the page that starts at the table itself.
#define POLL_TABLE_FULL(table) \
	((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p);

KAPI void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry)
{
	// Off the queue before the file reference goes: the queue may live in the file's own data,
	// which the last fput can free.
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

KAPI void poll_freewait(struct poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	struct poll_table_page *p = pwq->table;
	while (p) {
		struct poll_table_entry *entry = p->entry;
		// The body runs before the test, which needs at least one used slot per page;
		// poll_get_entry keeps that by handing one out as soon as it links a page.
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

static struct poll_table_entry *poll_get_entry(poll_table *_p)
{
	// A poll operation sees only the poll_table, so the enclosing poll_wqueues is found from the
	// address of its pt member.
	struct poll_wqueues *p = container_of(_p, struct poll_wqueues, pt);
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	struct poll_table_page *table = p->table;
	if (!table || POLL_TABLE_FULL(table)) {
		struct poll_table_page *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			// __pollwait returns nothing, so the failure is parked here; the loops look at it
			// after the scan, before they would sleep.
			p->error = -ENOMEM;
			__set_current_state(TASK_RUNNING);
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_table_entry *entry = poll_get_entry(p);
	if (!entry)
		return;
	// The entry keeps its own reference, since the scan drops its one right after the poll
	// operation returns and the queue must outlast the sleep.
	get_file(filp);
	entry->filp = filp;
	entry->wait_address = wait_address;
	init_waitqueue_entry(&entry->wait, current);
	add_wait_queue(wait_address, &entry->wait);
}

// Sleeps at most the time-out (negative: no limit) and leaves what is left
// of it.
static void poll_sleep(s64 *timeout)
{
	if (*timeout < 0) {
		schedule_timeout(MAX_SCHEDULE_TIMEOUT);
		return;
	}
	// Longer waits are cut into slices. The slice is taken off first and the unslept part given
	// back: 100 ticks with a wake-up after 30 become 0, then 70.
	long slice = *timeout >= MAX_SLEEP ? MAX_SLEEP : (long)*timeout;
	*timeout -= slice;
	*timeout += schedule_timeout(slice);
}

static unsigned int file_poll(struct file *file, poll_table *wait)
{
	if (file->f_op && file->f_op->poll)
		return file->f_op->poll(file, wait);
	return DEFAULT_POLLMASK;
}

// ---- select -------------------------------------------------------------------------------

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
// POLLERR is in both the read and the write set, so a file in error answers either wait; POLLHUP
// answers only a read wait.
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)

static int max_select_fd(unsigned long n, fd_set_bits *fds)
{
	unsigned long words = (n + BITS_PER_LONG - 1) / BITS_PER_LONG;
	struct fdtable *fdt = files_fdtable(current->files);
	unsigned long *open_fds = fdt->open_fds;
	unsigned long max = 0;
	for (unsigned long w = words; w-- > 0;) {
		unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
		// Bits at n and above in the last word are not part of the request. With n = 5 the mask is
		// 0x1F.
		if (w == words - 1 && (n % BITS_PER_LONG))
			set &= (1UL << (n % BITS_PER_LONG)) - 1;
		if (!set)
			continue;
		// One requested descriptor that is not open fails the whole call, so the lower words are
		// still checked after the maximum is found.
		if (set & ~open_fds[w])
			return -EBADF;
		// The first nonempty word from the top fixes the result, highest descriptor plus one. With
		// 32-bit words, bit 5 of word 1 gives 32 + (32 - 26) = 38.
		if (!max)
			max = w * BITS_PER_LONG + (BITS_PER_LONG - __builtin_clzl(set));
	}
	return (int)max;
}

KAPI int do_select(int n, fd_set_bits *fds, s64 *timeout)
{
	// The descriptor table is looked at under the RCU read lock, which is dropped again before
	// anything can sleep.
	rcu_read_lock();
	int retval = max_select_fd((unsigned long)n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;

	struct poll_wqueues table;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	// A call that will not sleep needs no wait queue entries.
	if (!*timeout)
		wait = nullptr;
	retval = 0;
	for (;;) {
		// Set before the scan, not after: a wake-up that arrives while files are being checked
		// makes the task runnable again, so the sleep below returns at once instead of missing it.
		set_current_state(TASK_INTERRUPTIBLE);
		for (int i = 0; i < n; i += BITS_PER_LONG) {
			int w = i / BITS_PER_LONG;
			unsigned long in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
			unsigned long all_bits = in | out | ex;
			if (!all_bits)
				continue;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			for (int j = 0; j < BITS_PER_LONG && i + j < n; j++) {
				unsigned long bit = 1UL << j;
				if (!(bit & all_bits))
					continue;
				int fput_needed;
				struct file *file = fget_light((unsigned int)(i + j), &fput_needed);
				// A descriptor closed since max_select_fd looked is passed over and reports
				// nothing.
				if (file) {
					// Once one descriptor is ready the call will not sleep, so the remaining files
					// are asked without queueing.
					unsigned int mask = file_poll(file, retval ? nullptr : wait);
					fput_light(file, fput_needed);
					if ((mask & POLLIN_SET) && (in & bit)) {
						res_in |= bit;
						retval++;
					}
					if ((mask & POLLOUT_SET) && (out & bit)) {
						res_out |= bit;
						retval++;
					}
					if ((mask & POLLEX_SET) && (ex & bit)) {
						res_ex |= bit;
						retval++;
					}
				}
				cond_resched();
			}
			if (res_in)
				fds->res_in[w] = res_in;
			if (res_out)
				fds->res_out[w] = res_out;
			if (res_ex)
				fds->res_ex[w] = res_ex;
		}
		// The first scan has registered on the files; later ones only ask again, or each round
		// would queue the task anew.
		wait = nullptr;
		// Tested after the scan, so a time-out that runs out in poll_sleep still gets one last
		// look at the files.
		if (retval || !*timeout || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		poll_sleep(timeout);
	}
	__set_current_state(TASK_RUNNING);
	poll_freewait(&table);
	return retval;
}

// Six bitmaps of up to 320 descriptors fit on the stack.
#define FDS_STACK_BYTES 256
// Whole 32-bit words: n = 33 takes 8 bytes, n = 0 takes none.
#define FDS_BYTES(n) (((n) + 31) / 32 * 4)

KAPI int core_sys_select(int n, void *inp, void *outp, void *exp, s64 *timeout)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	int max_fds = (int)files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;

	long stack_fds[FDS_STACK_BYTES / sizeof(long)];
	size_t size = FDS_BYTES(n);
	void *bits = stack_fds;
	// The stack buffer gives each bitmap 256 / 6 = 42 bytes, so 40 bytes or 320 bits is the most
	// that stays on it.
	if (size > sizeof(stack_fds) / 6) {
		// Past a page for all six the buffer counts as the caller's kernel memory.
		gfp_t gfp = size > PAGE_SIZE / 6 ? GFP_KERNEL_UBC : GFP_KERNEL;
		bits = kmalloc(6 * size, gfp);
		if (!bits)
			return -ENOMEM;
	}
	fd_set_bits fds;
	unsigned long *b = (unsigned long *)bits;
	size_t words = size / sizeof(long);
	fds.in = b;
	fds.out = b + words;
	fds.ex = b + 2 * words;
	fds.res_in = b + 3 * words;
	fds.res_out = b + 4 * words;
	fds.res_ex = b + 5 * words;

	int ret = -EFAULT;
	void *user[3] = {inp, outp, exp};
	unsigned long *kern[3] = {fds.in, fds.out, fds.ex};
	for (int i = 0; i < 3; i++) {
		// An absent set is cleared, since do_select reads all three.
		if (!user[i])
			memset(kern[i], 0, size);
		else if (copy_from_user(kern[i], user[i], size))
			goto out;
	}
	// do_select stores only nonzero result words, so the rest must already be zero. The three
	// result maps lie next to each other and one memset covers them.
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, timeout);
	if (ret < 0)
		goto out;
	if (!ret) {
		// Nothing is copied out on this path: the user's sets still hold the request, which a
		// restarted call has to read again.
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	{
		// A plain time-out comes here too and hands back empty sets.
		unsigned long *res[3] = {fds.res_in, fds.res_out, fds.res_ex};
		for (int i = 0; i < 3; i++)
			if (user[i] && copy_to_user(user[i], res[i], size))
				ret = -EFAULT;
	}
out:
	if (bits != stack_fds)
		kfree(bits);
	return ret;
}

// Milliseconds to ticks at 1000 per second, rounded up.
static s64 ticks_of(long sec, long frac, long per_tick)
{
	// With 1000000 ns to a tick, 1500000 ns gives (1500000 + 999999) / 1000000 = 2 ticks.
	return (s64)sec * 1000 + (frac + per_tick - 1) / per_tick;
}

// Writes back the time that is left as {seconds, fraction in units of
// 1/per_sec}, never more than was given, unless the personality keeps
// time-outs as given. A call that would restart returns -EINTR instead when
// the time cannot be written back: a restart would wait the full time again.
static long put_remaining(long *utp, long sec, long frac, s64 timeout, long unit, long ret)
{
	if (!(current->personality & STICKY_TIMEOUTS)) {
		long left[2] = {(long)(timeout / 1000), (long)(timeout % 1000) * unit};
		// Rounding up can leave more than was asked. A wait of 1500000 ns became at least 2 ticks;
		// if those all remain, {0, 2000000} is cut back to {0, 1500000}.
		if (left[0] > sec || (left[0] == sec && left[1] > frac)) {
			left[0] = sec;
			left[1] = frac;
		}
		if (!copy_to_user(utp, left, sizeof(left)))
			return ret;
	}
	return ret == -ERESTARTNOHAND ? -EINTR : ret;
}

static long fraction_of(const struct timeval &tv) { return tv.tv_usec; }
static long fraction_of(const struct timespec &ts) { return ts.tv_nsec; }

// A select time-out with per_tick fraction units to a tick, copied into
// *given; without one the call blocks until something is ready. A negative
// field is refused.
template <typename Time>
[[nodiscard]] static long select_timeout(const Time *utp, Time *given, long per_tick, s64 *timeout)
{
	*timeout = -1;
	if (!utp)
		return 0;
	// The copy in *given is kept by the caller, which needs the original values as the upper bound
	// in put_remaining.
	if (copy_from_user(given, utp, sizeof(*given)))
		return -EFAULT;
	if (given->tv_sec < 0 || fraction_of(*given) < 0)
		return -EINVAL;
	*timeout = wait_ticks(ticks_of(given->tv_sec, fraction_of(*given), per_tick));
	return 0;
}

KAPI long sys_select(int n, void *inp, void *outp, void *exp, struct timeval *tvp)
{
	s64 timeout;
	struct timeval tv;
	if (long err = select_timeout(tvp, &tv, 1000, &timeout))
		return err;
	long ret = core_sys_select(n, inp, outp, exp, &timeout);
	if (tvp)
		ret = put_remaining((long *)tvp, tv.tv_sec, tv.tv_usec, timeout, 1000, ret);
	return ret;
}

static long sys_pselect7(int n, void *inp, void *outp, void *exp, struct timespec *tsp, const sigset_t *sigmask,
			 size_t sigsetsize)
{
	s64 timeout;
	struct timespec ts;
	if (long err = select_timeout(tsp, &ts, 1000000, &timeout))
		return err;
	// Without a time the wait is long, not endless.
	if (!tsp)
		timeout = 0x7fffffff;
	sigset_t saved;
	// The mask is swapped after the time-out has been accepted, so the early error returns above
	// have nothing to restore.
	if (sigmask)
		if (long err = set_temp_sigmask(sigmask, sigsetsize, &saved))
			return err;
	long ret = core_sys_select(n, inp, outp, exp, &timeout);
	if (tsp)
		ret = put_remaining((long *)tsp, ts.tv_sec, ts.tv_nsec, timeout, 1000000, ret);
	if (sigmask)
		end_temp_sigmask(&saved, ret == -ERESTARTNOHAND);
	return ret;
}

KAPI long sys_pselect6(int n, void *inp, void *outp, void *exp, struct timespec *tsp, void *sig)
{
	const sigset_t *up = nullptr;
	size_t sigsetsize = 0;
	if (sig) {
		// The last argument points to two words, the mask's address and its size; a null address
		// in the pair means no mask.
		unsigned long pair[2];
		if (copy_from_user(pair, sig, sizeof(pair)))
			return -EFAULT;
		up = (const sigset_t *)pair[0];
		sigsetsize = pair[1];
	}
	return sys_pselect7(n, inp, outp, exp, tsp, up, sigsetsize);
}

// ---- poll ---------------------------------------------------------------------------------

#define POLLFD_PER_PAGE ((PAGE_SIZE - 2 * sizeof(long)) / sizeof(struct pollfd))
// With a 4-byte long this is (256 - 8) / 8 = 31 entries, enough to serve small calls without
// kmalloc.
#define N_STACK_PPS ((256 - 2 * sizeof(long)) / sizeof(struct pollfd))

// A chunk of the user's array. The first lies on the stack and the others come from kmalloc, so
// only those after the head may be freed.
struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[0];
};

static unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
	int fd = pollfd->fd;
	unsigned int mask = 0;
	if (fd >= 0) {
		int fput_needed;
		struct file *file = fget_light((unsigned int)fd, &fput_needed);
		// A descriptor that is not open reports POLLNVAL and counts as ready, while a negative one
		// is ignored with revents 0.
		mask = POLLNVAL;
		if (file) {
			mask = file_poll(file, pwait);
			// POLLERR and POLLHUP get through even when not asked for. The cast through unsigned
			// short keeps a negative events from spreading its sign into the upper bits.
			mask &= (unsigned)(unsigned short)pollfd->events | POLLERR | POLLHUP;
			fput_light(file, fput_needed);
		}
	}
	pollfd->revents = (short)mask;
	return mask;
}

static int do_poll(struct poll_list *list, struct poll_wqueues *wait, s64 *timeout)
{
	int count = 0;
	poll_table *pt = &wait->pt;
	if (!*timeout)
		pt = nullptr;
	for (;;) {
		// As in do_select, the state comes before the scan so that a wake-up in between is not
		// lost.
		set_current_state(TASK_INTERRUPTIBLE);
		for (struct poll_list *walk = list; walk; walk = walk->next) {
			for (int i = 0; i < walk->len; i++) {
				if (do_pollfd(&walk->entries[i], pt)) {
					count++;
					pt = nullptr;
				}
			}
		}
		pt = nullptr;
		if (!count) {
			// Ready descriptors win over both a failed registration and a signal, and a signal
			// wins over the failure.
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || !*timeout)
			break;
		poll_sleep(timeout);
	}
	__set_current_state(TASK_RUNNING);
	return count;
}

KAPI int do_sys_poll(struct pollfd *ufds, unsigned int nfds, s64 *timeout)
{
	if (nfds > rlimit_cur(RLIMIT_NOFILE))
		return -EINVAL;
	long stack_pps[256 / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;
	int err = -EFAULT;
	unsigned len = todo < N_STACK_PPS ? (unsigned)todo : (unsigned)N_STACK_PPS;
	for (;;) {
		walk->next = nullptr;
		walk->len = (int)len;
		// With no descriptors at all the call is a pure sleep: do_poll walks an empty chunk until
		// time-out or signal.
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * len))
			goto out_fds;
		todo -= len;
		if (!todo)
			break;
		// With 4096-byte pages and a 4-byte long a page holds 511 entries, so 600 descriptors
		// split into 31, 511 and 58.
		len = todo < POLLFD_PER_PAGE ? (unsigned)todo : (unsigned)POLLFD_PER_PAGE;
		struct poll_list *next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
								    GFP_KERNEL_UBC);
		if (!next) {
			err = -ENOMEM;
			goto out_fds;
		}
		walk->next = next;
		walk = next;
	}
	{
		struct poll_wqueues table;
		poll_initwait(&table);
		int fdcount = do_poll(head, &table, timeout);
		poll_freewait(&table);
		err = fdcount;
		// The chunks were filled in array order, so one running ufds pointer matches them again.
		// Only revents is written back.
		for (walk = head; walk; walk = walk->next) {
			struct pollfd *fds = walk->entries;
			for (int j = 0; j < walk->len; j++, ufds++)
				if (__put_user(fds[j].revents, &ufds->revents))
					err = -EFAULT;
		}
	}
out_fds:
	// Also reached from a failed copy or allocation; each chunk's next is cleared before anything
	// can fail, so the list is always terminated.
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

static long do_restart_poll(struct restart_block *restart_block);

// A poll a signal interrupted restarts with the time that was left.
static long poll_or_restart(struct restart_block *restart_block, struct pollfd *ufds, unsigned int nfds,
			    s64 timeout)
{
	int ret = do_sys_poll(ufds, nfds, &timeout);
	if (ret != -EINTR)
		return ret;
	restart_block->fn = do_restart_poll;
	restart_block->arg0 = (unsigned long)ufds;
	restart_block->arg1 = nfds;
	// The 64-bit rest is split into halves that fit a 4-byte long. No limit, -1, is stored as two
	// words of 0xFFFFFFFF and joined to -1 again in do_restart_poll.
	restart_block->arg2 = (unsigned long)(timeout & 0xFFFFFFFF);
	restart_block->arg3 = (unsigned long)(timeout >> 32);
	return -ERESTART_RESTARTBLOCK;
}

static long do_restart_poll(struct restart_block *restart_block)
{
	s64 timeout = ((s64)restart_block->arg3 << 32) | (s64)restart_block->arg2;
	return poll_or_restart(restart_block, (struct pollfd *)restart_block->arg0,
			       (unsigned int)restart_block->arg1, timeout);
}

KAPI long sys_poll(struct pollfd *ufds, unsigned int nfds, long timeout_msecs)
{
	s64 timeout = -1;
	if (timeout_msecs > 0)
		timeout = wait_ticks((s64)msecs_to_jiffies((unsigned)timeout_msecs));
	else if (timeout_msecs == 0)
		timeout = 0;
	return poll_or_restart(&current_thread_info()->restart_block, ufds, nfds, timeout);
}

KAPI long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *usigmask,
		    size_t sigsetsize)
{
	const sigset_t *sigmask = (const sigset_t *)usigmask;
	s64 timeout = -1;
	struct timespec ts;
	if (tsp) {
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		// Unlike in select_timeout, negative seconds are not refused: the time-out stays -1 and
		// the call waits without limit.
		if (ts.tv_sec >= 0) {
			if (ts.tv_nsec < 0)
				return -EINVAL;
			timeout = wait_ticks(ticks_of(ts.tv_sec, ts.tv_nsec, 1000000));
		}
	}
	sigset_t saved;
	if (sigmask)
		if (long err = set_temp_sigmask(sigmask, sigsetsize, &saved))
			return err;
	long ret = do_sys_poll(ufds, nfds, &timeout);
	// The restart block is not used here; the restarted call reads its arguments again, with the
	// remaining time that put_remaining stored.
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	// Decided before put_remaining, which may turn the code into -EINTR.
	if (sigmask)
		end_temp_sigmask(&saved, ret == -ERESTARTNOHAND);
	if (tsp && timeout >= 0)
		ret = put_remaining((long *)tsp, ts.tv_sec, ts.tv_nsec, timeout, 1000000, ret);
	return ret;
}
