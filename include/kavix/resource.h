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
