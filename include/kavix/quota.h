// Disk quotas: the per-id records (dquot) cached for each super block and
// quota type, the file formats that store them, the charging operations the
// file systems call and the control operations quotactl dispatches to.
#pragma once
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/rwsem.h>
#include <kavix/wait.h>
#include <asm/atomic.h>

struct super_block;
struct inode;
struct iattr;
struct module;
struct dentry;

#define USRQUOTA 0
#define GRPQUOTA 1
#define MAXQUOTAS 2

#define QFMT_VFS_OLD 1
#define QFMT_VFS_V0 2

// quotactl command words: (command << 8) | type.
#define SUBCMDMASK 0x00ff
#define SUBCMDSHIFT 8
// The command sits above the low byte and the type is masked into it, so neither can disturb the
// other: QCMD(Q_GETQUOTA, GRPQUOTA) is 0x800007 << 8 | 1 = 0x80000701. Shifting right by
// SUBCMDSHIFT gives the command back, and masking with SUBCMDMASK the type.
#define QCMD(cmd, type) (((cmd) << SUBCMDSHIFT) | ((type) & SUBCMDMASK))
#define Q_SYNC 0x800001
#define Q_QUOTAON 0x800002
#define Q_QUOTAOFF 0x800003
#define Q_GETFMT 0x800004
#define Q_GETINFO 0x800005
#define Q_SETINFO 0x800006
#define Q_GETQUOTA 0x800007
#define Q_SETQUOTA 0x800008
#define Q_XQUOTAON 0x5801
#define Q_XQUOTAOFF 0x5802
#define Q_XGETQUOTA 0x5803
#define Q_XSETQLIM 0x5804
#define Q_XGETQSTAT 0x5805
#define Q_XQUOTARM 0x5806
#define Q_XQUOTASYNC 0x5807

// Bits for dqb_valid, telling which fields of an if_dqblk count. The two limits of a kind share
// one bit, so they travel together. QIF_ALL is the OR of the six, 0x3f, and must grow with any bit
// added.
#define QIF_BLIMITS 1
#define QIF_SPACE 2
#define QIF_ILIMITS 4
#define QIF_INODES 8
#define QIF_BTIME 0x10
#define QIF_ITIME 0x20
#define QIF_ALL 0x3f
#define IIF_BGRACE 1
#define IIF_IGRACE 2
#define IIF_FLAGS 4
#define IIF_ALL 7

// User-space records; 64-bit fields are 4-byte aligned on i386.
struct if_dqblk {
	// This layout is shared with user programs, so fields can't be moved, resized or inserted.
	// Eight u64 and one u32 make 64 + 4 = 68 bytes; with 8-byte alignment the tail would be padded
	// to 72.
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct if_dqblk) == 68);

struct if_dqinfo {
	u64 dqi_bgrace;
	u64 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct if_dqinfo) == 24);

struct mem_dqblk {
	// Limits are in blocks but dqb_curspace is in bytes, so usage has to go through toqb before
	// the two are compared. A 32-bit count of 1024-byte blocks tops out just under 4 TiB.
	u32 dqb_bhardlimit; // 1024-byte blocks
	u32 dqb_bsoftlimit;
	u64 dqb_curspace; // bytes
	u32 dqb_ihardlimit;
	u32 dqb_isoftlimit;
	u32 dqb_curinodes;
	s32 dqb_btime; // end of the grace period; 0 = none running
	s32 dqb_itime;
};

// dq_flags bits.
#define DQ_MOD 0
// These are bit numbers, not masks: DQ_READ stands for 1 << 4 = 0x10 in dq_flags. DQ_MOD is 0, so
// using it as a mask would test nothing.
#define DQ_BLKS 1
#define DQ_INODES 2
#define DQ_FAKE 3
#define DQ_READ 4
#define DQ_ACTIVE 5

// The low 16 bits hold format flags such as V1_DQF_RSQUASH. The dirty mark is bit 16, 0x10000,
// just outside, so masking dqi_flags with DQF_MASK strips it.
#define DQF_MASK 0xffff
#define DQF_INFO_DIRTY_B 16
#define DQF_INFO_DIRTY (1u << DQF_INFO_DIRTY_B)
#define V1_DQF_RSQUASH 1

struct quota_format_type;

struct v2_mem_dqinfo {
	u32 dqi_blocks;
	u32 dqi_free_blk;
	u32 dqi_free_entry;
};

struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	struct list_head dqi_dirty_list;
	unsigned long dqi_flags;
	u32 dqi_bgrace;
	u32 dqi_igrace;
	struct v2_mem_dqinfo v2;
};

// One cached record, identified by super block, id and type together: user 100 and group 100 are
// two records. Each list has a node of its own, so a record can be hashed, in use and dirty at the
// same time.
struct dquot {
	struct hlist_node dq_hash;
	struct list_head dq_inuse;
	struct list_head dq_free;
	struct list_head dq_dirty;
	struct mutex dq_lock;
	atomic_t dq_count;
	wait_queue_head_t dq_wait_unused;
	struct super_block *dq_sb;
	u32 dq_id;
	loff_t dq_off;
	unsigned long dq_flags;
	short dq_type;
	struct mem_dqblk dq_dqb;
};

struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
};

struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	// The link is part of the format itself, so registering needs no allocation, but the object
	// must outlive its registration and can't be const.
	struct quota_format_type *qf_next;
};

// Charging results.
#define QUOTA_OK 0
// A refusal is a positive 1, not a negative errno, so a caller that tests only for values below
// zero would take it for success.
#define NO_QUOTA 1

struct dquot_operations {
	int (*initialize)(struct inode *, int);
	int (*drop)(struct inode *);
	int (*alloc_space)(struct inode *, u64, int);
	int (*alloc_inode)(const struct inode *, unsigned long);
	int (*free_space)(struct inode *, u64);
	int (*free_inode)(const struct inode *, unsigned long);
	int (*transfer)(struct inode *, struct iattr *);
	int (*write_dquot)(struct dquot *);
	int (*acquire_dquot)(struct dquot *);
	int (*release_dquot)(struct dquot *);
	int (*mark_dirty)(struct dquot *);
	int (*write_info)(struct super_block *, int);
	int (*rename)(struct inode *, struct inode *, struct inode *);
};

struct quotactl_ops {
	int (*quota_on)(struct super_block *, int, int, char *);
	int (*quota_off)(struct super_block *, int);
	int (*quota_sync)(struct super_block *, int);
	int (*get_info)(struct super_block *, int, struct if_dqinfo *);
	int (*set_info)(struct super_block *, int, struct if_dqinfo *);
	int (*get_dqblk)(struct super_block *, int, u32, struct if_dqblk *);
	int (*set_dqblk)(struct super_block *, int, u32, struct if_dqblk *);
	int (*get_xstate)(struct super_block *, void *);
	int (*set_xstate)(struct super_block *, unsigned int, int);
	int (*get_xquota)(struct super_block *, int, u32, void *);
	int (*set_xquota)(struct super_block *, int, u32, void *);
	int (*reserved)(void);
};

// Each flag is 1 << type: USRQUOTA (0) gives 0x01 and GRPQUOTA (1) gives 0x02. Renumbering the
// types means changing these as well.
#define DQUOT_USR_ENABLED 0x01
#define DQUOT_GRP_ENABLED 0x02

struct quota_info {
	unsigned int flags;
	struct mutex dqio_mutex;
	struct mutex dqonoff_mutex;
	struct rw_semaphore dqptr_sem;
	// The three arrays are indexed by quota type. Each type has its own file, info and format
	// operations, so user and group quotas on one super block can use different formats.
	struct inode *files[MAXQUOTAS];
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

struct dqstats {
	int lookups;
	int drops;
	int reads;
	int writes;
	int cache_hits;
	int allocated_dquots;
	int free_dquots;
	int syncs;
};

// Warning codes sent with a limit crossing.
enum : int {
	// Codes 1 to 3 concern inodes and 4 to 6 blocks, each group in the order hard limit, soft
	// limit past its grace period, soft limit just crossed. Zero means there is nothing to send.
	QUOTA_NL_NOWARN = 0,
	QUOTA_NL_IHARDWARN = 1,
	QUOTA_NL_ISOFTLONGWARN = 2,
	QUOTA_NL_ISOFTWARN = 3,
	QUOTA_NL_BHARDWARN = 4,
	QUOTA_NL_BSOFTLONGWARN = 5,
	QUOTA_NL_BSOFTWARN = 6,
};

KAPI spinlock_t dq_data_lock;
KAPI struct dqstats dqstats;
KAPI const struct dquot_operations dquot_operations;
KAPI const struct quotactl_ops vfs_quotactl_ops;
KAPI struct quota_format_type v2_quota_format;

KAPI int register_quota_format(struct quota_format_type *fmt);
KAPI void unregister_quota_format(struct quota_format_type *fmt);
KAPI struct dquot *dqget(struct super_block *sb, unsigned int id, int type);
KAPI void dqput(struct dquot *dquot);
KAPI void mark_info_dirty(struct super_block *sb, int type);

KAPI int dquot_initialize(struct inode *inode, int type);
KAPI int dquot_drop(struct inode *inode);
KAPI int dquot_alloc_space(struct inode *inode, u64 number, int prealloc);
KAPI int dquot_alloc_inode(const struct inode *inode, unsigned long number);
KAPI int dquot_free_space(struct inode *inode, u64 number);
KAPI int dquot_free_inode(const struct inode *inode, unsigned long number);
KAPI int dquot_transfer(struct inode *inode, struct iattr *iattr);
KAPI int dquot_commit(struct dquot *dquot);
KAPI int dquot_acquire(struct dquot *dquot);
KAPI int dquot_release(struct dquot *dquot);
KAPI int dquot_mark_dquot_dirty(struct dquot *dquot);
KAPI int dquot_commit_info(struct super_block *sb, int type);

KAPI int vfs_quota_on(struct super_block *sb, int type, int format_id, char *path);
// Here format_id comes before type, the reverse of vfs_quota_on and vfs_quota_on_inode. Both are
// ints, so swapped arguments compile without complaint.
KAPI int vfs_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
KAPI int vfs_quota_on_inode(struct inode *inode, int type, int format_id);
KAPI int vfs_quota_off(struct super_block *sb, int type);
KAPI int vfs_quota_sync(struct super_block *sb, int type);
KAPI int vfs_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
KAPI int vfs_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
KAPI int vfs_get_dqblk(struct super_block *sb, int type, u32 id, struct if_dqblk *di);
KAPI int vfs_set_dqblk(struct super_block *sb, int type, u32 id, struct if_dqblk *di);

KAPI void sync_dquots(struct super_block *sb, int type);
KAPI bool dquot_sb_dirty(struct super_block *sb, int type);

// The limit logic, kept apart from the cache so it can be checked on its
// own: both run under dq_data_lock and fill *warn.
KAPI int check_idq(struct dquot *dquot, unsigned long inodes, int *warn);
KAPI int check_bdq(struct dquot *dquot, u64 space, int prealloc, int *warn);
KAPI void dquot_decr_inodes(struct dquot *dquot, unsigned long number);
KAPI void dquot_decr_space(struct dquot *dquot, u64 number);
// Limits are 64 bits wide in if_dqblk but 32 in mem_dqblk, so a limit above 4294967295 can't be
// represented in the cached record.
KAPI void dquot_apply_dqblk(struct dquot *dquot, const struct if_dqblk *di);
// Whether the caller may pass a limit of this record's type; asked only
// once a limit would be exceeded (it may mark the task as privileged).
KAPI int dquot_ignore_hardlimit(struct dquot *dquot);
KAPI struct mem_dqinfo *dquot_info(struct dquot *dquot);

// Bytes to 1024-byte blocks, rounded up so that a partly used block counts whole: 0 gives 0, 1 and
// 1024 give 1, 1025 gives 2. The sum wraps for space above 2^64 - 1024.
static inline u64 toqb(u64 space) { return (space + 1023) >> 10; }
