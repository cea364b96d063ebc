// The test environments' control commands, served by the envctl module on
// the container control device /dev/qzctl (ioctl type 'E') and issued by
// tests/user/envtest. Only the host may open the device; every command
// needs CAP_SYS_ADMIN.
//
//   ENVCTL_CREATE   makes environment veid (its /proc root and proc file
//                   system type, its tmpfs type with the internal mount
//                   behind its shared memory, its Unix98 pty drivers
//                   with pairs numbered from 0 in a devpts instance of
//                   its own, CPU statistics, log,
//                   capability set, the
//                   features given, new UTS, mount and IPC namespaces and, with
//                   ENVCTL_NEWPID, a pid namespace whose init the
//                   caller becomes (pid 1 there, its children 2, 3 ...;
//                   orphans come to it, its own processes cannot kill
//                   it, and its exit kills every other task of the
//                   environment), its
//                   fair-share node when a weight is given, the start hooks
//                   run) and moves the caller in as its first task (and
//                   onto the node). The caller's beancounter
//                   (set by calls 511 and 512 before) becomes the
//                   environment's. -EEXIST when veid is taken, -EINVAL for
//                   veid 0 or a caller sharing its threads or file-system
//                   context.
//   ENVCTL_ENTER    moves the caller into running environment veid
//                   (-ESRCH when there is none or it is stopping).
//   ENVCTL_DEVPERMS sets one device-permission record of environment veid
//                   (which need not exist yet).
//
// An environment stops when its last task is released: the stop hooks run,
// its device permissions and fair-share node (id veid) go, "CT: ID:
// stopped" is logged, and the record is freed with its last reference. A
// pty pair still open then (a master passed to the host) keeps the record
// and the pty drivers until it closes; its devpts instance goes at the stop.
#pragma once

#include <kavix/types.h>

#define ENVCTL_TYPE 'E'
#define ENVCTL_CREATE ((ENVCTL_TYPE << 8) | 1)
#define ENVCTL_ENTER ((ENVCTL_TYPE << 8) | 2)
#define ENVCTL_DEVPERMS ((ENVCTL_TYPE << 8) | 3)

struct envctl_create {
	u32 veid;
	u32 weight;   // of its fair-share node (id veid); 0: none, its tasks stay in the host's
	u64 features; // bit 2: the default device permissions
	u32 flags;
	u32 pad;
};
#define ENVCTL_NEWPID 1 // a pid namespace of its own (else the host's numbering)

struct envctl_devperms {
	u32 veid;
	u32 type; // 0x2000 character, 0x6000 block; | 0x8 major and | 0x10 minor in the key
	u32 dev;  // major << 20 | minor
	u32 mask; // 04 read, 02 write, 010 quota control
};
