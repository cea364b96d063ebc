// The write-back request a page's or a mapping's writer is handed: how much
// to write, which range, and why it is asked for.
#pragma once

#include <kavix/types.h>

struct backing_dev_info;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0, // do not wait for pages already under writeback
	WB_SYNC_ALL = 1,  // wait for them
};

struct writeback_control {
	struct backing_dev_info *bdi; // only this device, or null for any
	enum writeback_sync_modes sync_mode;
	unsigned long *older_than_this; // only inodes dirtied before this time
	long nr_to_write;
	long pages_skipped;
	loff_t range_start; // bytes
	loff_t range_end;
	unsigned nonblocking : 1;
	unsigned encountered_congestion : 1;
	unsigned for_kupdate : 1;
	unsigned for_reclaim : 1; // page reclaim wants the page gone
	unsigned for_writepages : 1;
	unsigned range_cyclic : 1;
};
