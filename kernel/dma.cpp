// The eight ISA DMA channels: which driver holds each (channel 4 links the
// two controllers and is always taken), and their listing in /proc/dma.
// Drivers programming the controllers hold dma_spin_lock by convention.
#include <asm/dma.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/spinlock.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/atomic.h>

// Hands out channels through one atomic flag per table entry, so drivers competing for a channel
// need no lock here, and dma_spin_lock is not taken in this code. A driver calls request_dma
// before using a channel and free_dma afterwards. The listing reads the same table without a lock
// and so shows a passing state.
DEFINE_SPINLOCK(dma_spin_lock);

namespace {

struct dma_chan {
	atomic_t lock; // 1 while taken
	// Only the pointer is kept, so the string must stay valid while the listing can print it.
	const char *device_id;
};

// Channel 4 starts out taken, so request_dma refuses it with -EBUSY without a special case.
struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr},
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(1), "cascade"}, {ATOMIC_INIT(0), nullptr},
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr},
};

int proc_dma_show(struct seq_file *m, void *)
{
	for (int i = 0; i < MAX_DMA_CHANNELS; i++)
		if (atomic_read(&dma_chan_busy[i].lock))
			seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	return 0;
}

int proc_dma_open(struct inode *, struct file *file) { return single_open(file, proc_dma_show, nullptr); }

const struct file_operations proc_dma_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_dma_open,
	.release = single_release,
};

} // namespace

KAPI int request_dma(unsigned int dmanr, const char *device_id)
{
	// The number is unsigned, so a negative one passed in becomes huge and is refused too.
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	// The exchange tests and takes in one step: of two callers racing for a free channel, one gets
	// 0 back and the other 1.
	if (atomic_xchg(&dma_chan_busy[dmanr].lock, 1) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}

KAPI void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	// The old value shows whether the channel was taken at all; freeing a free one leaves it free
	// and only warns.
	if (atomic_xchg(&dma_chan_busy[dmanr].lock, 0) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

static int __init proc_dma_init(void)
{
	// If the entry cannot be created only the listing is lost; channels can still be requested.
	if (struct proc_dir_entry *e = create_proc_entry("dma", 0, nullptr))
		e->proc_fops = &proc_dma_operations;
	return 0;
}
__initcall(proc_dma_init);
