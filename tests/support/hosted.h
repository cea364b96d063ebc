// Force-included into kernel sources built for the hosted unit tests, and
// included by the tests themselves after the system headers. Kernel routines
// that share a name with the C library get a kt_ prefix so the test binary can
// hold both; add a line here when a tested unit exports another such name.
#pragma once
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

#define memcpy kt_memcpy
#define memmove kt_memmove
#define memset kt_memset
#define memcmp kt_memcmp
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

// Constants the C library's headers define too (the same values on this
// target): the kernel's definitions replace them.
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef _NSIG
#undef SIG_DFL
#undef SIG_IGN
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
