// The system-call handlers: every sys_* function that the 518-slot table
// (arch/x86/kernel/syscall_table.S) can point at, declared here once and
// grouped by the area that defines it. Handlers take their arguments as the
// six words ebx, ecx, edx, esi, edi, ebp of the saved frame; the few that
// need the whole frame take the address of the first word as a pt_regs.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct pt_regs;
struct siginfo;
struct rusage;
struct timespec;
struct timeval;
struct timezone;
struct timex;
struct user_desc;
struct vm86_struct;
struct vm86plus_struct;
struct mmap_arg_struct;
struct __user_cap_header_struct;
struct __user_cap_data_struct;
typedef long time_t;

// Empty slots.
KAPI long sys_ni_syscall(void);

// Process life (kernel/fork.cpp, kernel/exit.cpp, arch/x86/kernel/process.cpp).
KAPI long sys_fork(struct pt_regs regs);
KAPI long sys_vfork(struct pt_regs regs);
KAPI long sys_clone(struct pt_regs regs);
KAPI long sys_exit(int error_code);
KAPI long sys_exit_group(int error_code);
KAPI long sys_wait4(pid_t pid, int *stat_addr, int options, struct rusage *ru);
KAPI long sys_waitpid(pid_t pid, int *stat_addr, int options);
KAPI long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
KAPI long sys_unshare(unsigned long unshare_flags);
KAPI long sys_set_tid_address(int *tidptr);

// Scheduling (kernel/sched.cpp).
KAPI long sys_sched_yield(void);

// Time (kernel/time.cpp, kernel/hrtimer.cpp).
KAPI long sys_time(time_t *tloc);
KAPI long sys_stime(time_t *tptr);
KAPI long sys_gettimeofday(struct timeval *tv, struct timezone *tz);
KAPI long sys_settimeofday(struct timeval *tv, struct timezone *tz);
KAPI long sys_adjtimex(struct timex *txc_p);
KAPI long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp);

// Capabilities (kernel/capability.cpp).
KAPI long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
KAPI long sys_capset(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);

// The kernel log (kernel/printk.cpp).
KAPI long sys_syslog(int type, char *buf, int len);

// Files: the start-up's stand-ins (init/do_mounts.cpp) until the VFS has
// them, and the console write of the first user programs.
KAPI long sys_open(const char *filename, int flags, int mode);
KAPI long sys_dup(unsigned int fildes);
KAPI long sys_access(const char *filename, int mode);
KAPI long sys_write(unsigned int fd, const char *buf, size_t count);

// Memory areas (mm/).
KAPI long sys_brk(unsigned long brk);
KAPI long sys_munmap(unsigned long addr, size_t len);
KAPI long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
KAPI long sys_mlock(unsigned long start, size_t len);
KAPI long sys_munlock(unsigned long start, size_t len);
KAPI long sys_mlockall(int flags);
KAPI long sys_munlockall(void);
KAPI long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		     unsigned long new_addr);
KAPI long sys_madvise(unsigned long start, size_t len, int behavior);
KAPI long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
KAPI long sys_msync(unsigned long start, size_t len, int flags);
KAPI long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			       unsigned long flags);

// The i386 legacy and architecture calls (arch/x86/kernel/).
KAPI long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
KAPI long old_mmap(struct mmap_arg_struct *arg);
KAPI long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
KAPI long sys_set_thread_area(struct user_desc *u_info);
KAPI long sys_get_thread_area(struct user_desc *u_info);
KAPI long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
KAPI long sys_iopl(struct pt_regs regs);
KAPI long sys_vm86old(struct pt_regs regs);
KAPI long sys_vm86(struct pt_regs regs);
