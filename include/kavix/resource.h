// Resource limits of the system-call interface: the limit numbers, the
// infinite value and the record; plain constants, so user programs may
// include this header as well. Each thread group keeps its limits in its
// signal_struct.
#pragma once

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIM_NLIMITS 15

#define RLIM_INFINITY (~0UL)
#define _STK_LIM (8 * 1024 * 1024)
#define MLOCK_LIMIT (8 * 4096)

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

// Resource usage as getrusage and wait4 report it (72 bytes of user ABI).
struct rusage {
	struct {
		long tv_sec, tv_usec;
	} ru_utime, ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
	long ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock;
	long ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72, "rusage is 72 bytes of user ABI");

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2) // wait4's and the kernel's own: self and children

// setpriority/getpriority selectors.
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

#define NR_OPEN (1024 * 1024) // RLIMIT_NOFILE's hard limit may not exceed this

// times(): user and system time of the caller and of its waited-for
// children, in clock ticks of 100 a second.
struct tms {
	long tms_utime;
	long tms_stime;
	long tms_cutime;
	long tms_cstime;
};
static_assert(sizeof(struct tms) == 16, "tms is 16 bytes of user ABI");
