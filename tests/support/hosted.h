// Force-included into kernel sources built for the hosted unit tests, and
// included by the tests themselves after the system headers. Kernel routines
// that share a name with the C library get a kt_ prefix so the test binary can
// hold both; add a line here when a tested unit exports another such name.
#pragma once
// The C library's signal headers come first, so that the renames below do
// not touch them and the undefinitions at the end clear their names.
#include <signal.h>
#include <sys/wait.h>
#define __KAVIX_HOSTED_TEST 1

// Kernel type names that the C library also defines, with other widths.
#define ssize_t kt_ssize_t
#define pid_t kt_pid_t
#define loff_t kt_loff_t
#define uid_t kt_uid_t
#define gid_t kt_gid_t
#define dev_t kt_dev_t
#define umode_t kt_umode_t
// The C library's sigaction names its handler field through a macro.
#undef sa_handler
#define sigset_t kt_sigset_t
#define sigaction kt_sigaction
#define sigemptyset kt_sigemptyset
#define sigaddset kt_sigaddset
#define sigdelset kt_sigdelset
#define sigismember kt_sigismember

// The compiler's 64-bit division helpers, which the test binary takes from
// the toolchain's library.
#define __udivdi3 kt___udivdi3
#define __umoddi3 kt___umoddi3
#define __udivmoddi4 kt___udivmoddi4
#define __divdi3 kt___divdi3
#define __moddi3 kt___moddi3
#define __divmoddi4 kt___divmoddi4
#define memcpy kt_memcpy
#define memmove kt_memmove
#define memset kt_memset
#define memcmp kt_memcmp
#define sem_init kt_sem_init
#define memchr kt_memchr
#define memscan kt_memscan
#define strcpy kt_strcpy
#define strncpy kt_strncpy
#define strlcpy kt_strlcpy
#define strcat kt_strcat
#define strncat kt_strncat
#define strlcat kt_strlcat
#define strcmp kt_strcmp
#define strncmp kt_strncmp
#define strcasecmp kt_strcasecmp
#define strncasecmp kt_strncasecmp
#define strnicmp kt_strnicmp
#define strchr kt_strchr
#define strrchr kt_strrchr
#define strnchr kt_strnchr
#define strlen kt_strlen
#define strnlen kt_strnlen
#define strspn kt_strspn
#define strcspn kt_strcspn
#define strpbrk kt_strpbrk
#define strsep kt_strsep
#define strstr kt_strstr
#define strstrip kt_strstrip
#define strndup kt_strndup
#define strdup kt_strdup
#define strtok kt_strtok
#define sprintf kt_sprintf
#define snprintf kt_snprintf
#define vsprintf kt_vsprintf
#define vsnprintf kt_vsnprintf
#define sscanf kt_sscanf
#define vsscanf kt_vsscanf
#define qsort kt_qsort
#define sort kt_sort
#define bsearch kt_bsearch
#define abs kt_abs
#define toupper kt_toupper
#define tolower kt_tolower
#define isdigit kt_isdigit
#define isalpha kt_isalpha
#define isspace kt_isspace
#define isxdigit kt_isxdigit
#define isupper kt_isupper
#define islower kt_islower
#define isalnum kt_isalnum
#define isprint kt_isprint
#define ispunct kt_ispunct
#define iscntrl kt_iscntrl
#define isgraph kt_isgraph
#define isascii kt_isascii
#define toascii kt_toascii
#define _ctype kt__ctype
#define panic kt_panic
#define ffs kt_ffs
#define timespec kt_timespec
#define timeval kt_timeval
#define timezone kt_timezone
#define mktime kt_mktime
#define timex kt_timex
#define sched_param kt_sched_param
#define sched_setscheduler kt_sched_setscheduler
#define sched_setaffinity kt_sched_setaffinity
#define sched_getaffinity kt_sched_getaffinity
#define sigset_t kt_sigset_t
#define siginfo kt_siginfo
#define siginfo_t kt_siginfo_t
#define sigval kt_sigval
#define sigval_t kt_sigval_t
#define sigaction kt_sigaction
#define sigaltstack kt_sigaltstack
#define stack_t kt_stack_t
#define sigpending kt_sigpending
#define sigprocmask kt_sigprocmask
#define rlimit kt_rlimit
#define timer_t kt_timer_t
#define sigevent kt_sigevent
#define rusage kt_rusage


// The C library's signal names make way for the kernel's, whatever order
// the headers come in (the classic signal numbers are the same in both).
#undef SIGIOT
#undef SIGIO
#undef SIGPOLL
#undef SIGRTMIN
#undef SIGRTMAX
#undef SI_MAX_SIZE
#undef si_pid
#undef si_uid
#undef si_tid
#undef si_overrun
#undef si_sys_private
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_band
#undef si_fd
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_DETHREAD
#undef SI_FROMUSER
#undef SI_FROMKERNEL
#undef ILL_ILLOPC
#undef ILL_ILLOPN
#undef ILL_ILLADR
#undef ILL_ILLTRP
#undef ILL_PRVOPC
#undef ILL_PRVREG
#undef ILL_COPROC
#undef ILL_BADSTK
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTSUB
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_OBJERR
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#undef SIGNAL_STOP_STOPPED
#undef SIGNAL_STOP_DEQUEUED
#undef SIGNAL_STOP_CONTINUED
#undef SIGNAL_GROUP_EXIT
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef __WNOTHREAD
#undef __WALL
#undef __WCLONE
#undef P_ALL
#undef P_PID
#undef P_PGID
#undef sigmask
#undef SIGQUEUE_PREALLOC
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_ERR
#undef SIG_KTHREAD
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef sigev_notify_thread_id
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef S_IFMT
#undef S_IFSOCK
#undef S_IFLNK
#undef S_IFREG
#undef S_IFBLK
#undef S_IFDIR
#undef S_IFCHR
#undef S_IFIFO
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IRWXU
#undef S_IRUSR
#undef S_IWUSR
#undef S_IXUSR
#undef S_IRWXG
#undef S_IRGRP
#undef S_IWGRP
#undef S_IXGRP
#undef S_IRWXO
#undef S_IROTH
#undef S_IWOTH
#undef S_IXOTH
#undef S_ISLNK
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISSOCK
#undef SA_SIGINFO
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SA_NOMASK
#undef SA_ONESHOT
#undef SA_RESTORER
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef SIG_KERNEL_ONLY_MASK
#undef SIG_KERNEL_STOP_MASK
#undef SIG_KERNEL_COREDUMP_MASK
#undef SIG_KERNEL_IGNORE_MASK
#undef sa_handler
#undef sa_sigaction
#undef sigmask
#undef _NSIG
