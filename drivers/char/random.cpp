// The random-number generator: interrupt and input timings are mixed into an
// input pool with an estimate of the entropy gathered; a blocking pool behind
// /dev/random and a non-blocking one behind /dev/urandom and
// get_random_bytes refill themselves from it. Output is the SHA-1 compression
// of a pool, folded, with intermediate values fed back.
#include <kavix/random.h>
#include <kavix/sysctl.h>
#include <kavix/sprintf.h>
#include <kavix/spinlock.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/preempt.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/percpu.h>
#include <kavix/capability.h>
#include <kavix/cryptohash.h>
#include <kavix/poll.h>
#include <kavix/wait.h>
#include <kavix/bitops.h>
#include <kavix/time.h>
#include <kavix/genhd.h>
#include <kavix/smp.h>
#include <asm/uaccess.h>
#include <asm/msr.h>
#include <asm/irqflags.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/bug.h>

// Gathers event timings into an input pool and produces random bytes from two smaller output
// pools. Events reach add_timer_randomness, which mixes a sample into the input pool and credits
// an estimate of its entropy. A read goes through xfer_secondary_pool, which may refill the output
// pool from the input pool, then account, which debits the count and settles the length, then
// extract_buf, which makes 10 bytes at a time. Each pool has its own spinlock for mixing and
// counting, while the input pool's count decides when sleeping readers of the blocking device go
// on. Pools are seeded by a core initcall, without credit.
#define INPUT_POOL_WORDS 128
#define OUTPUT_POOL_WORDS 32
#define SEC_XFER_SIZE 512
#define NR_IRQ_STATES 224

// Both thresholds are in bits and can be changed through random_table. Code that divides the first
// by 8 or 4 uses the result as a number of bytes.
static int random_read_wakeup_thresh = 64;
static int random_write_wakeup_thresh = 128;
static const int trickle_thresh = (INPUT_POOL_WORDS * 28) << 3;
static DEFINE_PER_CPU(int, trickle_count);

// Positions are wrapped with poolwords - 1 as a mask, so poolwords must be a power of two;
// extract_buf also needs a multiple of 16.
struct poolinfo {
	int poolwords;
	int tap1, tap2, tap3, tap4, tap5;
};

static const struct poolinfo poolinfo_table[] = {
	{128, 103, 76, 51, 25, 1},
	{32, 26, 20, 14, 7, 1},
};

static DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
static DECLARE_WAIT_QUEUE_HEAD(random_write_wait);

// The lock covers mixing and changes to the count. Several callers read entropy_count without it
// as a hint; the binding decision is made in account, under the lock.
struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool;
	const char *name;
	// Nonzero makes account cut a request to the whole bytes counted in the pool; zero lets output
	// go on after the count has run out.
	int limit;
	struct entropy_store *pull;
	spinlock_t lock;
	unsigned add_ptr;
	int entropy_count;
	int input_rotate;
};

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];
static u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

static struct entropy_store input_pool = {&poolinfo_table[0], input_pool_data, "input", 0, nullptr,
					  __SPIN_LOCK_UNLOCKED(input_pool.lock), 0, 0, 0};
static struct entropy_store blocking_pool = {&poolinfo_table[1], blocking_pool_data, "blocking", 1, &input_pool,
					     __SPIN_LOCK_UNLOCKED(blocking_pool.lock), 0, 0, 0};
static struct entropy_store nonblocking_pool = {&poolinfo_table[1], nonblocking_pool_data, "nonblocking", 0,
						&input_pool, __SPIN_LOCK_UNLOCKED(nonblocking_pool.lock), 0, 0, 0};

// Combines P, P >> 1 and P >> 2 according to bits 2, 1 and 0 of k. For k = 5 that is 0xEDB88320 ^
// 0x3B6E20C8 = 0xD6D6A3E8.
static constexpr u32 twist_entry(unsigned k)
{
	constexpr u32 P = 0xEDB88320;
	return ((k & 1) ? P >> 2 : 0) ^ ((k & 2) ? P >> 1 : 0) ^ ((k & 4) ? P : 0);
}
static constexpr u32 twist_table[8] = {twist_entry(0), twist_entry(1), twist_entry(2), twist_entry(3),
				       twist_entry(4), twist_entry(5), twist_entry(6), twist_entry(7)};
static_assert(twist_table[1] == 0x3b6e20c8 && twist_table[4] == 0xedb88320);

// Processors without a time-stamp counter give the tick count instead.
static inline u64 get_cycles(void)
{
	if (!cpu_has_tsc)
		return jiffies_64;
	u64 c;
	rdtscll(c);
	return c;
}

// A rotation by 0 is handled apart, since shifting a 32-bit value by 32 is undefined.
static inline u32 rol32(u32 w, unsigned s) { return s ? (w << s) | (w >> (32 - s)) : w; }

// Replaces nwords pool words, walking downwards from add_ptr. Each new word combines the rotated
// input, the old word and five tapped words, then passes through the twist table. With out given,
// 16 words are copied under the same lock hold, so no other mixer gets in between.
static void __add_entropy_words(struct entropy_store *r, const u32 *in, int nwords, u32 out[16])
{
	unsigned long wordmask = (unsigned long)r->poolinfo->poolwords - 1;
	int tap1 = r->poolinfo->tap1, tap2 = r->poolinfo->tap2, tap3 = r->poolinfo->tap3, tap4 = r->poolinfo->tap4,
	    tap5 = r->poolinfo->tap5;
	SpinIrqSaveGuard guard(&r->lock);
	unsigned input_rotate = (unsigned)r->input_rotate;
	unsigned long add_ptr = r->add_ptr;
	while (nwords--) {
		u32 w = rol32(*in++, input_rotate & 31);
		// The unsigned subtraction wraps and the mask brings it back into range: in a 32-word
		// pool, position 0 is followed by 31.
		unsigned long i = add_ptr = (add_ptr - 1) & wordmask;
		w ^= r->pool[(i + (unsigned long)tap1) & wordmask];
		w ^= r->pool[(i + (unsigned long)tap2) & wordmask];
		w ^= r->pool[(i + (unsigned long)tap3) & wordmask];
		w ^= r->pool[(i + (unsigned long)tap4) & wordmask];
		w ^= r->pool[(i + (unsigned long)tap5) & wordmask];
		w ^= r->pool[i];
		r->pool[i] = (w >> 3) ^ twist_table[w & 7];
		input_rotate += i ? 7 : 14;
	}
	r->input_rotate = (int)(input_rotate & 31);
	r->add_ptr = (unsigned)add_ptr;
	if (out)
		for (int j = 0; j < 16; j++)
			out[j] = r->pool[(add_ptr - (unsigned long)j) & wordmask];
}

static inline void add_entropy_words(struct entropy_store *r, const u32 *in, int nwords)
{
	__add_entropy_words(r, in, nwords, nullptr);
}

// The count lies in [0, pool bits]: the bounds are compared against the
// room on either side, as a credit from user space may be any int and the
// sum would overflow.
static void credit_entropy_store(struct entropy_store *r, int nbits)
{
	SpinIrqSaveGuard guard(&r->lock);
	int bits = r->poolinfo->poolwords * 32;
	// With 4000 of 4096 bits counted, a credit of 200 exceeds the room of 96 and gives 4096; a
	// debit of 5000 gives 0.
	if (nbits < -r->entropy_count)
		r->entropy_count = 0;
	else if (nbits > bits - r->entropy_count)
		r->entropy_count = bits;
	else
		r->entropy_count += nbits;
}

// The history of one event source. Sources have separate states so that a difference is taken
// between events of the same kind.
struct timer_rand_state {
	u64 last_time;
	long last_delta, last_delta2;
	unsigned dont_count_entropy : 1;
};

static struct timer_rand_state input_timer_state;
static struct timer_rand_state *irq_timer_state[NR_IRQ_STATES];

// Position of the highest set bit counted from 1, and 0 for 0, where the builtin is undefined. It
// relies on a 32-bit long.
static inline int fls_local(unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; }

static void add_timer_randomness(struct timer_rand_state *state, unsigned num)
{
	struct {
		u64 cycles;
		u32 jiffies_;
		u32 num;
	} sample;
	unsigned long flags;
	local_irq_save(flags);
	if (input_pool.entropy_count > trickle_thresh && (__get_cpu_var(trickle_count)++ & 0xfff)) {
		local_irq_restore(flags);
		return;
	}
	sample.jiffies_ = (u32)jiffies;
	sample.cycles = get_cycles();
	sample.num = num;
	add_entropy_words(&input_pool, (u32 *)&sample, sizeof(sample) / 4);
	if (!state->dont_count_entropy) {
		// The credit follows the smallest of the first, second and third differences, so a steady
		// rhythm earns nothing. With last_delta 12 and last_delta2 3, a delta of 20 gives delta2 8
		// and delta3 5; the smallest, 5, is halved to 2 and earns 2 bits. No event earns more than
		// 11.
		long delta = (long)(sample.jiffies_ - (u32)state->last_time);
		state->last_time = sample.jiffies_;
		long delta2 = delta - state->last_delta;
		state->last_delta = delta;
		long delta3 = delta2 - state->last_delta2;
		state->last_delta2 = delta2;
		if (delta < 0)
			delta = -delta;
		if (delta2 < 0)
			delta2 = -delta2;
		if (delta3 < 0)
			delta3 = -delta3;
		if (delta > delta2)
			delta = delta2;
		if (delta > delta3)
			delta = delta3;
		int bits = fls_local((unsigned long)delta >> 1);
		credit_entropy_store(&input_pool, bits < 11 ? bits : 11);
	}
	if (input_pool.entropy_count >= random_read_wakeup_thresh)
		wake_up_interruptible(&random_read_wait);
	local_irq_restore(flags);
}

// A value equal to the remembered byte is dropped, so repeats bring no credit. The rest is folded
// into a label: type 1, code 30, value 1 give 16 ^ 30 ^ 1 ^ 1 = 14.
KAPI void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

KAPI void add_interrupt_randomness(int irq)
{
	if (irq < 0 || irq >= NR_IRQ_STATES || !irq_timer_state[irq])
		return;
	add_timer_randomness(irq_timer_state[irq], 0x100 + (unsigned)irq);
}

// Makes an interrupt line a source by giving it a history; add_interrupt_randomness ignores lines
// without one. A second call keeps the first state, and after a failed allocation the call can be
// repeated.
KAPI void rand_initialize_irq(int irq)
{
	if (irq < 0 || irq >= NR_IRQ_STATES || irq_timer_state[irq])
		return;
	irq_timer_state[irq] = (struct timer_rand_state *)kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL);
}

KAPI void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness((struct timer_rand_state *)disk->random,
			     0x100 + (unsigned)MKDEV(disk->major, disk->first_minor));
}

KAPI void rand_initialize_disk(struct gendisk *disk)
{
	// Freed with the disk (disk_release).
	if (!disk->random)
		disk->random = kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL);
}

// ---- Extraction ---------------------------------------------------------------------------

static size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
// Declared early because it and xfer_secondary_pool call each other. The recursion ends at the
// input pool, whose pull is null.
static ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int rsvd);

// Refills an output pool whose count does not cover the request. The amount asked for is at least
// an eighth of the read threshold and at most the size of tmp: at a threshold of 64, a request for
// 3 bytes asks for 8 and one for 500 asks for 128.
static void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	if (r->pull && r->entropy_count < (int)nbytes * 8 && r->entropy_count < r->poolinfo->poolwords * 32) {
		// Keeps the non-blocking pool from draining the input pool. At a threshold of 64 the
		// reserve is 16 bytes, which with the minimum of 8 means no refill below 192 bits; the
		// blocking pool, with no reserve, can draw from 64 bits.
		int rsvd = r->limit ? 0 : random_read_wakeup_thresh / 4;
		int bytes = (int)nbytes;
		if (bytes < random_read_wakeup_thresh / 8)
			bytes = random_read_wakeup_thresh / 8;
		if (bytes > (int)sizeof(tmp))
			bytes = (int)sizeof(tmp);
		bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_thresh / 8, rsvd);
		add_entropy_words(r, tmp, (bytes + 3) / 4);
		credit_entropy_store(r, bytes * 8);
	}
}

// The reserve is counted in bytes and the pool in bits: what is left after
// a drain down to the reserve is reserve * 8 bits.
static size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
	bool wake = false;
	{
		SpinIrqSaveGuard guard(&r->lock);
		BUG_ON(r->entropy_count > r->poolinfo->poolwords * 32);
		if (r->entropy_count / 8 < min + reserved) {
			nbytes = 0;
		} else {
			// With 100 bits counted, no reserve and 64 bytes wanted, a limited pool grants 12
			// bytes and keeps 4 bits. An unlimited one grants all 64 and drops to 0.
			if (r->limit && nbytes + (size_t)reserved >= (size_t)(r->entropy_count / 8))
				nbytes = (size_t)(r->entropy_count / 8 - reserved);
			if ((size_t)(r->entropy_count / 8) >= nbytes + (size_t)reserved)
				r->entropy_count -= (int)nbytes * 8;
			else
				r->entropy_count = reserved * 8;
			wake = r->entropy_count < random_write_wakeup_thresh;
		}
	}
	if (wake)
		wake_up_interruptible(&random_write_wait);
	return nbytes;
}

#define EXTRACT_SIZE 10

static void extract_buf(struct entropy_store *r, u8 *out)
{
	u32 hash[5], workspace[SHA_WORKSPACE_WORDS], data[16];
	int i;
	sha_init(hash);
	for (i = 0; i < r->poolinfo->poolwords; i += 16) {
		sha_transform(hash, (const char *)(r->pool + i), workspace);
		// Feeding a hash word back after each block changes the pool, so the next extraction
		// starts from a different state. For a 32-word pool, i % 5 picks words 0 and 1 here and
		// word 2 after the loop.
		__add_entropy_words(r, &hash[i % 5], 1, nullptr);
	}
	// The last block to be hashed is copied out in the same lock hold that mixes, so two
	// processors extracting at once do not finish on the same data.
	__add_entropy_words(r, &hash[i % 5], 1, data);
	sha_transform(hash, (const char *)data, workspace);
	// Folds the 20-byte hash into 10 bytes, so the raw hash is not shown: words 0 and 1 absorb
	// words 3 and 4, and word 2 absorbs its own other half.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= rol32(hash[2], 16);
	memcpy(out, hash, EXTRACT_SIZE);
	memset(hash, 0, sizeof(hash));
	memset(workspace, 0, sizeof(workspace));
	memset(data, 0, sizeof(data));
}

// The refill must come before account, which judges the request by the count it finds. When
// account grants 0, buf is left untouched. A grant of 25 bytes takes three blocks, the last used
// by half.
static ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	u8 tmp[EXTRACT_SIZE];
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	ssize_t ret = 0;
	u8 *p = (u8 *)buf;
	while (nbytes) {
		extract_buf(r, tmp);
		size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		memcpy(p, tmp, i);
		nbytes -= i;
		p += i;
		ret += (ssize_t)i;
	}
	memset(tmp, 0, sizeof(tmp));
	return ret;
}

static ssize_t extract_entropy_user(struct entropy_store *r, char *buf, size_t nbytes)
{
	u8 tmp[EXTRACT_SIZE];
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);
	ssize_t ret = 0;
	while (nbytes) {
		// A long read yields between blocks, with no pool lock held, and a signal ends it with the
		// bytes delivered so far, or -ERESTARTSYS if there are none.
		if (need_resched()) {
			if (signal_pending(current)) {
				if (ret == 0)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf += i;
		ret += (ssize_t)i;
	}
	memset(tmp, 0, sizeof(tmp));
	return ret;
}

// Does not wait for entropy: the non-blocking pool is unlimited and no minimum is asked, so
// account grants the full length whatever the count. A length of 0 or less leaves buf as it was.
KAPI void get_random_bytes(void *buf, int nbytes)
{
	if (nbytes > 0)
		extract_entropy(&nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}

// CPUID leaf 1 reports RDRAND in bit 30 of ECX; the level is checked first so that the leaf
// exists.
static bool cpu_has_rdrand(void)
{
	if (boot_cpu_data.cpuid_level < 1)
		return false;
	unsigned eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	return ecx & (1u << 30);
}

// The time and the system names are predictable under an emulator: the
// time-stamp counter, and RDRAND where the processor has it, seed the pools
// before their first users.
static void init_std_data(struct entropy_store *r)
{
	{
		SpinIrqSaveGuard guard(&r->lock);
		r->entropy_count = 0;
	}
	struct timespec now;
	getnstimeofday(&now);
	add_entropy_words(r, (u32 *)&now, sizeof(now) / 4);
	u32 seed[16];
	bool rdrand = cpu_has_rdrand();
	for (int i = 0; i < 16; i++) {
		u64 c = get_cycles();
		seed[i] = (u32)c ^ (u32)(c >> 32) ^ ((u32)i << 24);
		if (rdrand) {
			u32 v;
			unsigned char ok;
			// The carry flag tells whether v received a random number. If it did not, v is ignored
			// and the counter alone makes up this word.
			__asm__ __volatile__(".byte 0x0f, 0xc7, 0xf0; setc %1" : "=a"(v), "=qm"(ok));
			if (ok)
				seed[i] ^= v;
		}
	}
	add_entropy_words(r, seed, 16);
	memset(seed, 0, sizeof(seed));
}

static int __init rand_initialize(void)
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
	return 0;
}
core_initcall(rand_initialize);

// ---- Devices ------------------------------------------------------------------------------

static ssize_t random_read(struct file *file, char *buf, size_t nbytes, loff_t *)
{
	if (nbytes == 0)
		return 0;
	for (;;) {
		// This is an upper bound on one try; the blocking pool counts at most 1024 bits, so a read
		// returns no more than 128 bytes.
		size_t n = nbytes > SEC_XFER_SIZE ? SEC_XFER_SIZE : nbytes;
		ssize_t got = extract_entropy_user(&blocking_pool, buf, n);
		if (got < 0)
			return got;
		if (got > 0) {
			struct inode *inode = file->f_path.dentry->d_inode;
			inode->i_atime = current_fs_time(inode->i_sb);
			return got;
		}
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// The wait is on the input pool because the blocking pool is refilled from it. Another
		// reader may get there first, so the loop extracts again and may wait again.
		if (wait_event_interruptible(random_read_wait, input_pool.entropy_count >= random_read_wakeup_thresh))
			return -ERESTARTSYS;
	}
}

static ssize_t urandom_read(struct file *, char *buf, size_t nbytes, loff_t *)
{
	return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

// Both conditions test the input pool and can hold together: at the default thresholds, a count of
// 100 reports readable and writable.
static unsigned int random_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	unsigned int mask = 0;
	if (input_pool.entropy_count >= random_read_wakeup_thresh)
		mask |= POLLIN | POLLRDNORM;
	if (input_pool.entropy_count < random_write_wakeup_thresh)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// User data passes through a stack buffer because mixing runs under a spinlock, where a page fault
// could not be handled. Nothing is credited here; that is left to the caller.
static int write_pool(struct entropy_store *r, const char *buffer, size_t count)
{
	u32 buf[16];
	while (count > 0) {
		size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		count -= bytes;
		buffer += bytes;
		add_entropy_words(r, buf, (int)(bytes + 3) / 4);
	}
	return 0;
}

static ssize_t random_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	int ret = write_pool(&blocking_pool, buffer, count);
	if (ret)
		return ret;
	ret = write_pool(&nonblocking_pool, buffer, count);
	if (ret)
		return ret;
	struct inode *inode = file->f_path.dentry->d_inode;
	inode->i_mtime = current_fs_time(inode->i_sb);
	mark_inode_dirty_sync(inode);
	return (ssize_t)count;
}

#define RNDI_GETENTCNT 0x80045200
#define RNDI_ADDTOENTCNT 0x40045201
#define RNDI_ADDENTROPY 0x40085203
#define RNDI_ZAPENTCNT 0x5204
#define RNDI_CLEARPOOL 0x5206

static int random_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long arg)
{
	int *p = (int *)arg;
	int size, ent_count;
	switch (cmd) {
	case RNDI_GETENTCNT:
		return put_user(input_pool.entropy_count, p) ? -EFAULT : 0;
	case RNDI_ADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		credit_entropy_store(&input_pool, ent_count);
		if (input_pool.entropy_count >= random_read_wakeup_thresh)
			wake_up_interruptible(&random_read_wait);
		return 0;
	// The argument holds the credit in bits, the size, then the data. The credit comes after the
	// mixing, so a failed copy earns nothing.
	case RNDI_ADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(size, p++))
			return -EFAULT;
		int retval = write_pool(&input_pool, (const char *)p, (size_t)size);
		if (retval < 0)
			return retval;
		credit_entropy_store(&input_pool, ent_count);
		if (input_pool.entropy_count >= random_read_wakeup_thresh)
			wake_up_interruptible(&random_read_wait);
		return 0;
	}
	// Both commands act alike: the counts return to 0 and new seed is mixed over the old contents,
	// which are not erased.
	case RNDI_ZAPENTCNT:
	case RNDI_CLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		init_std_data(&input_pool);
		init_std_data(&blocking_pool);
		init_std_data(&nonblocking_pool);
		return 0;
	default:
		return -EINVAL;
	}
}

const struct file_operations random_fops = {
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.ioctl = random_ioctl,
};

const struct file_operations urandom_fops = {
	.read = urandom_read,
	.write = random_write,
	.ioctl = random_ioctl,
};

// Sets the version and variant bits of a random UUID: a byte 6 of 0xff becomes 0x4f, and a byte 8
// of 0xff becomes 0xbf.
KAPI void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	uuid_out[6] = (unsigned char)((uuid_out[6] & 0x0F) | 0x40);
	uuid_out[8] = (unsigned char)((uuid_out[8] & 0x3F) | 0x80);
}

KAPI int random_entropy_count(void) { return input_pool.entropy_count; }

// ---- kernel.random sysctls ----------------------------------------------------------

static int sysctl_poolsize = INPUT_POOL_WORDS * 32;
// The lower bound of 8 keeps the read threshold divided by 8, the smallest refill, from becoming 0
// bytes.
static int min_read_thresh = 8, min_write_thresh;
static int max_read_thresh = INPUT_POOL_WORDS * 32;
static int max_write_thresh = INPUT_POOL_WORDS * 32;
static unsigned char sysctl_bootid[16];
static DEFINE_SPINLOCK(uuid_lock);

// The UUID an entry shows: the kept one, made on first use (byte 8 always
// has its variant bit once made), or a fresh one for an entry keeping none.
static void entry_uuid(struct ctl_table *table, unsigned char out[16])
{
	auto *kept = (unsigned char *)table->data;
	if (!kept) {
		generate_random_uuid(out);
		return;
	}
	// Held across both the test and the making, so that two first readers cannot end up with
	// different kept UUIDs.
	SpinIrqSaveGuard guard(&uuid_lock);
	if (kept[8] == 0)
		generate_random_uuid(kept);
	memcpy(out, kept, 16);
}

// The text is built in a local buffer and handed over through a temporary table, so proc_dostring
// can deal with offsets and short reads. The 36 characters and their terminator fit in text.
static int proc_do_uuid(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			loff_t *ppos)
{
	unsigned char uuid[16];
	char text[64];
	entry_uuid(table, uuid);
	snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
		 uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
		 uuid[12], uuid[13], uuid[14], uuid[15]);
	struct ctl_table text_table = {};
	text_table.data = text;
	text_table.maxlen = sizeof(text);
	return proc_dostring(&text_table, write, filp, buffer, lenp, ppos);
}

// Gives the 16 raw bytes instead of text, cut to the caller's length, and writes back the length
// used. Returning 1 reports the request as handled, also when there is nowhere to store a result.
static int uuid_strategy(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *, size_t)
{
	if (!oldval || !oldlenp)
		return 1;
	size_t len;
	if (get_user(len, oldlenp))
		return -EFAULT;
	if (len) {
		unsigned char uuid[16];
		entry_uuid(table, uuid);
		if (len > sizeof(uuid))
			len = sizeof(uuid);
		if (copy_to_user(oldval, uuid, len) || put_user(len, oldlenp))
			return -EFAULT;
	}
	return 1;
}

// The boot_id entry has storage and so keeps one UUID after its first use; the uuid entry has
// none, which makes entry_uuid generate a new one on each access.
struct ctl_table random_table[] = {
	{1, "poolsize", &sysctl_poolsize, sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{2, "entropy_avail", &input_pool.entropy_count, sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{3, "read_wakeup_threshold", &random_read_wakeup_thresh, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, &min_read_thresh, &max_read_thresh},
	{4, "write_wakeup_threshold", &random_write_wakeup_thresh, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, &min_write_thresh, &max_write_thresh},
	{5, "boot_id", &sysctl_bootid, 16, 0444, nullptr, nullptr, proc_do_uuid, uuid_strategy},
	{6, "uuid", nullptr, 16, 0444, nullptr, nullptr, proc_do_uuid, uuid_strategy},
	{},
};
