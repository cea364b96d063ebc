// System V shared memory as user space sees it (the control and info
// records, the attach flags and commands), and for the kernel the test that
// memory management makes on attachment files and the checkpoint hooks.
#pragma once

#include <kavix/ipc.h>

// shmget's flags above the permission bits.
#define SHM_HUGETLB 0x800    // backed by huge pages
#define SHM_NORESERVE 0x1000 // no memory commitment (unless overcommit is never allowed)
// shmat's flags.
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000   // round the address down to a page
#define SHM_REMAP 0x4000 // take over what is mapped there
#define SHM_EXEC 0x8000
// Mode bits above the permissions: removed (destroyed at the last detach),
// locked in memory.
#define SHM_DEST 0x200
#define SHM_LOCKED 0x400

#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14

#define SHMMAX 0x2000000UL // largest segment by default: 32 MiB
#define SHMALL 2097152UL   // pages of all segments by default
#define SHMMNI 4096        // segments in a namespace by default
#define SHMMIN 1

// The old control record: 16-bit pids and attach count.
struct shmid_ds {
	struct ipc_perm shm_perm;
	int shm_segsz;
	u32 shm_atime, shm_dtime, shm_ctime;
	u16 shm_cpid, shm_lpid;
	u16 shm_nattch, shm_unused;
	u32 shm_unused2, shm_unused3;
};
static_assert(sizeof(struct shmid_ds) == 48);

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	u32 shm_segsz;
	u32 shm_atime, __unused1;
	u32 shm_dtime, __unused2;
	u32 shm_ctime, __unused3;
	u32 shm_cpid, shm_lpid;
	u32 shm_nattch;
	u32 __unused4, __unused5;
};
static_assert(sizeof(struct shmid64_ds) == 84);

struct shminfo64 {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
	u32 __unused1, __unused2, __unused3, __unused4;
};
static_assert(sizeof(struct shminfo64) == 36);

struct shminfo {
	int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(struct shminfo) == 20);

struct shm_info {
	int used_ids;
	u32 shm_tot, shm_rss, shm_swp; // pages
	u32 swap_attempts, swap_successes;
};
static_assert(sizeof(struct shm_info) == 24);

#ifndef __KAVIX_USER
struct file;
struct shmid_kernel;

// An attachment file whose segment lives in huge pages.
KAPI int is_file_shm_hugepages(struct file *file);

// Checkpoint modules: a segment made at exactly the identifier (its backing
// file comes back with a reference), and a walk over the segments of the
// caller's namespace, each locked.
KAPI struct file *sysvipc_setup_shm(key_t key, int shmid, size_t size, int shmflg);
KAPI int sysvipc_walk_shm(int (*func)(struct shmid_kernel *shp, void *arg), void *arg);
#endif
