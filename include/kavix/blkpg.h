// The partition-editing ioctl's records (user ABI): BLKPG's argument and
// the partition it adds or deletes, with offsets and lengths in bytes.
#pragma once

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};
static_assert(sizeof(struct blkpg_ioctl_arg) == 16);

struct blkpg_partition {
	long long start; // bytes
	long long length;
	int pno;
	char devname[64];
	char volname[64];
};
static_assert(sizeof(struct blkpg_partition) == 148);

enum { BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2 };
