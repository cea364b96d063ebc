// Backing devices as the memory side sees them: congestion bits per direction
// that throttle reclaim and the allocator, and per-device page counters.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/wait.h>
#include <kavix/proportions.h>

struct page;

enum bdi_state {
	BDI_pdflush,           // a write-back thread works on the device
	BDI_write_congested,   // the write queue is full
	BDI_read_congested,    // the read queue is full
	BDI_unused,
};

enum bdi_stat_item {
	BDI_RECLAIMABLE,
	BDI_WRITEBACK,
	NR_BDI_STAT_ITEMS
};

// Capability bits.
#define BDI_CAP_NO_ACCT_DIRTY 0x1 // dirty pages are not counted
#define BDI_CAP_NO_WRITEBACK 0x2  // nothing is ever written back
#define BDI_CAP_MAP_COPY 0x4      // private mappings copy the data
#define BDI_CAP_MAP_DIRECT 0x8    // mappings may reach the device's memory itself
#define BDI_CAP_READ_MAP 0x10     // such a mapping may be readable,
#define BDI_CAP_WRITE_MAP 0x20    // writable
#define BDI_CAP_EXEC_MAP 0x40     // and executable

struct backing_dev_info {
	unsigned long ra_pages;
	unsigned long state; // bdi_state bits, changed atomically
	unsigned int capabilities;
	void *bdi_stat; // per-CPU handle of long[NR_BDI_STAT_ITEMS]
	int dirty_exceeded;
	struct prop_local_percpu completions; // this device's share of recent writeback completions
	void (*unplug_io_fn)(struct backing_dev_info *, struct page *); // starts queued I/O a waiter needs
	void *unplug_io_data;
};

#ifndef READ
#define READ 0
#define WRITE 1
#endif

KAPI struct backing_dev_info default_backing_dev_info;
// Character devices whose memory user space maps directly (/dev/mem, /dev/kmem).
KAPI struct backing_dev_info directly_mappable_cdev_bdi;
KAPI int bdi_init(struct backing_dev_info *bdi);
KAPI void bdi_destroy(struct backing_dev_info *bdi);
KAPI void set_bdi_congested(struct backing_dev_info *bdi, int rw);
KAPI void clear_bdi_congested(struct backing_dev_info *bdi, int rw);
KAPI long congestion_wait(int rw, long timeout);
KAPI long bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item);
KAPI void inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item);
KAPI void dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item);

static inline int bdi_congested(struct backing_dev_info *bdi, int bdi_bits)
{
	return (bdi->state & bdi_bits) != 0;
}
static inline int bdi_read_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << BDI_read_congested);
}
static inline int bdi_write_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << BDI_write_congested);
}

static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
