// Signal numbers and the siginfo record as user programs see them on i386,
// with the si_code values the kernel and user space send. Inside the kernel
// a code carries its class in the upper 16 bits (which union member is
// valid); user space sees only the low 16.
#pragma once

#include <kavix/types.h>

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPOLL SIGIO
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGRTMAX 64

#define SI_MAX_SIZE 128

typedef union sigval {
	int sival_int;
	void *sival_ptr;
} sigval_t;

typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[SI_MAX_SIZE / sizeof(int) - 3];
		struct { // kill, tkill, sigqueue without a value
			int _pid;
			unsigned int _uid;
		} _kill;
		struct { // POSIX timers
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private; // the timer's own word, never copied to user space
		} _timer;
		struct { // sigqueue and message queues
			int _pid;
			unsigned int _uid;
			sigval_t _sigval;
		} _rt;
		struct { // SIGCHLD
			int _pid;
			unsigned int _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct { // SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP
			void *_addr;
		} _sigfault;
		struct { // SIGPOLL
			long _band;
			int _fd;
		} _sigpoll;
	} _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE, "siginfo is 128 bytes");
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12, "siginfo header is three ints");
static_assert(__builtin_offsetof(siginfo_t, _sifields._kill._uid) == 16);
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._sigval) == 20);
static_assert(__builtin_offsetof(siginfo_t, _sifields._rt._sigval) == 20);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._status) == 20);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._stime) == 28);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigpoll._fd) == 16);

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd

// The kernel's class of a code, in its upper 16 bits.
#define __SI_MASK 0xffff0000u
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_CODE(T, N) ((T) | ((N) & 0xffff))

// Senders. A positive code means the kernel sent the signal; zero or a
// negative one that a user did (and user space may only claim those).
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER __SI_CODE(__SI_TIMER, -2)
#define SI_MESGQ __SI_CODE(__SI_MESGQ, -3)
#define SI_ASYNCIO -4
#define SI_SIGIO -5
#define SI_TKILL -6
#define SI_DETHREAD -7
#define SI_FROMUSER(siptr) ((siptr)->si_code <= 0)
#define SI_FROMKERNEL(siptr) ((siptr)->si_code > 0)

// si_code values of the synchronous signals.
#define ILL_ILLOPC (__SI_FAULT | 1)
#define ILL_ILLOPN (__SI_FAULT | 2)
#define ILL_ILLADR (__SI_FAULT | 3)
#define ILL_ILLTRP (__SI_FAULT | 4)
#define ILL_PRVOPC (__SI_FAULT | 5)
#define ILL_PRVREG (__SI_FAULT | 6)
#define ILL_COPROC (__SI_FAULT | 7)
#define ILL_BADSTK (__SI_FAULT | 8)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_INTOVF (__SI_FAULT | 2)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define FPE_FLTSUB (__SI_FAULT | 8)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define BUS_OBJERR (__SI_FAULT | 3)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)

// SIGCHLD codes.
#define CLD_EXITED (__SI_CHLD | 1)
#define CLD_KILLED (__SI_CHLD | 2)
#define CLD_DUMPED (__SI_CHLD | 3)
#define CLD_TRAPPED (__SI_CHLD | 4)
#define CLD_STOPPED (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)

// SIGPOLL codes.
#define POLL_IN (__SI_POLL | 1)
#define POLL_OUT (__SI_POLL | 2)
#define POLL_MSG (__SI_POLL | 3)
#define POLL_ERR (__SI_POLL | 4)
#define POLL_PRI (__SI_POLL | 5)
#define POLL_HUP (__SI_POLL | 6)

// What an in-kernel sender passes in place of a record.
#define SEND_SIG_NOINFO ((struct siginfo *)0)  // as if sent by a user
#define SEND_SIG_PRIV ((struct siginfo *)1)    // sent by the kernel
#define SEND_SIG_FORCED ((struct siginfo *)2)  // by the kernel, never queued
