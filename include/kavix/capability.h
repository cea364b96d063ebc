// POSIX capabilities: the capability numbers, the records capget/capset
// exchange with user space, the set operations, and the privilege test
// `capable` that every privileged path of the kernel asks.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>

struct task_struct;

// The only user-record version this kernel speaks; any other is answered
// with -EINVAL and this number written back so user space can retry.
#define _KAVIX_CAPABILITY_VERSION 0x19980330

typedef struct __user_cap_header_struct {
	u32 version;
	int pid; // 0: the caller; -1: every process; below -1: a process group
} *cap_user_header_t;

// The user order is effective, permitted, inheritable: not the task's order.
typedef struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
} *cap_user_data_t;

static_assert(sizeof(__user_cap_header_struct) == 8, "capability header is user ABI");
static_assert(sizeof(__user_cap_data_struct) == 12, "capability data is user ABI");
static_assert(__builtin_offsetof(__user_cap_data_struct, effective) == 0 &&
		      __builtin_offsetof(__user_cap_data_struct, permitted) == 4 &&
		      __builtin_offsetof(__user_cap_data_struct, inheritable) == 8,
	      "capability data word order is user ABI");

typedef u32 kernel_cap_t; // bit n = capability n

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_FS_MASK 0x1f // the five file-system capabilities above
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8 // change other processes' sets; grant beyond one's own inheritable set
#define CAP_LINUX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
// The container layer takes over the two audit numbers: 29 guards the
// container-control calls, 30 is the administrator of an environment.
#define CAP_AUDIT_WRITE 29
#define CAP_SETVEID 29
#define CAP_AUDIT_CONTROL 30
#define CAP_VE_ADMIN 30
#define CAP_SETFCAP 31

#define CAP_LAST_CAP 31
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

#define CAP_TO_MASK(x) (1U << ((x) & 31))
#define to_cap_t(x) (x)
#define cap_t(x) (x)

#define CAP_EMPTY_SET ((kernel_cap_t)0)
#define CAP_FULL_SET ((kernel_cap_t)~0U)
#define CAP_INIT_EFF_SET ((kernel_cap_t)~CAP_TO_MASK(CAP_SETPCAP))
#define CAP_INIT_INH_SET ((kernel_cap_t)0)

#define cap_raised(c, flag) (((c) & CAP_TO_MASK(flag)) != 0)
#define cap_raise(c, flag) ((c) |= CAP_TO_MASK(flag))
#define cap_lower(c, flag) ((c) &= ~CAP_TO_MASK(flag))
#define cap_clear(c) ((c) = 0)
#define cap_set_full(c) ((c) = CAP_FULL_SET)
#define cap_set_init_eff(c) ((c) = CAP_INIT_EFF_SET)

// Capabilities only the host may hold: exec masks them out of every
// other environment's bound.
#define CAP_HOST_ONLY_MASK                                                                           \
	(CAP_TO_MASK(CAP_SYS_MODULE) | CAP_TO_MASK(CAP_SYS_RAWIO) | CAP_TO_MASK(CAP_SYS_PACCT) |   \
	 CAP_TO_MASK(CAP_SYS_BOOT) | CAP_TO_MASK(CAP_SYS_TIME) | CAP_TO_MASK(CAP_SETVEID))

// File capabilities: the value of "security.capability", three
// little-endian words.
#define XATTR_NAME_CAPS "security.capability"
#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_REVISION 0x01000000U
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U
struct vfs_cap_data {
	u32 magic_etc; // revision in the top byte, the effective flag in bit 0
	u32 permitted;
	u32 inheritable;
};
#define XATTR_CAPS_SZ 12
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ, "file capabilities are an on-disk format");

// The secure bits: a global word, 0 at boot. With bit 0 root gets no
// capabilities of its own at exec; with bit 2 uid changes leave the sets
// alone.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
KAPI int securebits;
#define issecure(bit) ((securebits >> (bit)) & 1)

static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return a | b; }
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return a & b; }
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) { return a & ~drop; }
static inline kernel_cap_t cap_invert(kernel_cap_t c) { return ~c; }
static inline bool cap_isclear(kernel_cap_t c) { return c == 0; }
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return (a & ~set) == 0; }

// Serialises every read and change of capability sets made through
// capget/capset; taken before tasklist_lock.
KAPI spinlock_t task_capability_lock;


// 1 when the task holds the capability (and the task is then marked as having
// used privilege), else 0. `capable` asks for the current task.
KAPI int __capable(struct task_struct *t, int cap);
KAPI int capable(int cap);
