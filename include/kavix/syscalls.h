// The system-call handlers: every sys_* function that the 518-slot table
// (arch/x86/kernel/syscall_table.S) can point at, declared here once and
// grouped by the area that defines it. Handlers take their arguments as the
// six words ebx, ecx, edx, esi, edi, ebp of the saved frame; the few that
// need the whole frame take the address of the first word as a pt_regs.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/signal.h>

// Gives the handlers one prototype each, so that their definitions and the table that dispatches
// to them agree on arguments. A call's register words become the C parameters in order, and the
// long result goes back in a register, where Linux user space reads -4095 to -1 as a negated error
// number. Structures are only named here, since a pointer or a prototype needs no full definition.
// Pointers passed by a program are user addresses, though their types do not say so, and have to
// go through the user copy routines. Several calls exist in generations, with old, 16-bit or
// 64-bit forms kept side by side for existing programs.
struct __old_kernel_stat;
struct kernel_stat_new;
struct kernel_stat64;
struct kernel_statfs;
struct kstatfs;
struct ustat;

struct pt_regs;
struct pollfd;
struct epoll_event;
struct iocb;
struct io_event;
struct old_linux_dirent;
struct linux_dirent;
struct linux_dirent64;
struct iovec;
struct siginfo;
struct rusage;
struct timespec;
struct timeval;
struct utimbuf;
struct timezone;
struct timex;
struct user_desc;
struct vm86_struct;
struct vm86plus_struct;
struct mmap_arg_struct;
struct sel_arg_struct;
struct __user_cap_header_struct;
struct __user_cap_data_struct;
// A 32-bit signed count on i386, so the largest time it can hold is 2147483647 seconds after the
// epoch.
typedef long time_t;

// Empty slots.
KAPI asmlinkage long sys_ni_syscall(void);

// Process life (kernel/fork.cpp, kernel/exit.cpp, arch/x86/kernel/process.cpp).
KAPI asmlinkage long sys_fork(struct pt_regs regs);
// The pt_regs parameter is passed by value, which with arguments on the stack makes it lie over
// the saved frame itself. It has to stay the first and only parameter: one placed before it would
// shift each register by a word.
KAPI asmlinkage long sys_vfork(struct pt_regs regs);
KAPI asmlinkage long sys_clone(struct pt_regs regs);
// The path, argument and environment pointers are not parameters here; they have to be read from
// the register fields of the frame. A successful exec also needs the frame, because the new
// program's entry point and stack pointer replace the old ones in it.
KAPI asmlinkage long sys_execve(struct pt_regs regs);
KAPI asmlinkage long sys_exit(int error_code);
KAPI asmlinkage long sys_exit_group(int error_code);
KAPI asmlinkage long sys_wait4(pid_t pid, int *stat_addr, int options, struct rusage *ru);
// The older form of sys_wait4, with the same first three words and no resource usage.
KAPI asmlinkage long sys_waitpid(pid_t pid, int *stat_addr, int options);
// Takes one word more than the POSIX function: ru lets a caller collect resource usage along with
// the siginfo.
KAPI asmlinkage long sys_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
KAPI asmlinkage long sys_unshare(unsigned long unshare_flags);
KAPI asmlinkage long sys_set_tid_address(int *tidptr);

// Scheduling (kernel/sched.cpp, kernel/sched_syscalls.cpp).
struct sched_param;
KAPI asmlinkage long sys_sched_yield(void);
KAPI asmlinkage long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
KAPI asmlinkage long sys_sched_setparam(pid_t pid, struct sched_param *param);
KAPI asmlinkage long sys_sched_getscheduler(pid_t pid);
KAPI asmlinkage long sys_sched_getparam(pid_t pid, struct sched_param *param);
// len counts bytes of the mask, not processors: 4 bytes cover processors 0 to 31. The mask is an
// array of unsigned long, so its length varies with the caller.
KAPI asmlinkage long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
KAPI asmlinkage long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
KAPI asmlinkage long sys_sched_get_priority_max(int policy);
KAPI asmlinkage long sys_sched_get_priority_min(int policy);
KAPI asmlinkage long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval);

// Futexes and robust lists (kernel/futex.cpp, kernel/futex_pi.cpp).
struct robust_list_head;
// Uses all six argument words, so nothing can be added without packing. In the Linux ABI the utime
// word is a timeout for waiting operations but a plain count for the requeue ones, so it must not
// be followed as a pointer before op is decoded.
KAPI asmlinkage long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3);
// The list head stays in user memory and is registered per thread; len lets the handler check that
// the caller's structure has the expected size.
KAPI asmlinkage long sys_set_robust_list(struct robust_list_head *head, size_t len);
KAPI asmlinkage long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);

// Time (kernel/time.cpp, kernel/hrtimer.cpp).
KAPI asmlinkage long sys_time(time_t *tloc);
KAPI asmlinkage long sys_stime(time_t *tptr);
KAPI asmlinkage long sys_gettimeofday(struct timeval *tv, struct timezone *tz);
KAPI asmlinkage long sys_settimeofday(struct timeval *tv, struct timezone *tz);
KAPI asmlinkage long sys_adjtimex(struct timex *txc_p);
// rmtp receives the time left when a signal cuts the sleep short and may be null. A sleep
// restarted inside the kernel goes on through sys_restart_syscall.
KAPI asmlinkage long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp);

// System information (kernel/sysinfo.cpp).
struct sysinfo;
KAPI asmlinkage long sys_sysinfo(struct sysinfo *info);

// Interval timers and POSIX clocks (kernel/itimer.cpp, kernel/posix-timers.cpp).
struct itimerval;
// Repeating an identical typedef is legal in C++, so another header may define this too, but only
// as int; any other type would stop the build.
typedef int clockid_t;
KAPI asmlinkage long sys_alarm(unsigned int seconds);
KAPI asmlinkage long sys_getitimer(int which, struct itimerval *value);
KAPI asmlinkage long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
KAPI asmlinkage long sys_clock_settime(const clockid_t which_clock, const struct timespec *tp);
KAPI asmlinkage long sys_clock_gettime(const clockid_t which_clock, struct timespec *tp);
KAPI asmlinkage long sys_clock_getres(const clockid_t which_clock, struct timespec *tp);
// flags tells a relative sleep from an absolute one. With an absolute time the caller can repeat
// the same call after a signal, so rmtp matters only for relative sleeps.
KAPI asmlinkage long sys_clock_nanosleep(const clockid_t which_clock, int flags, const struct timespec *rqtp,
			      struct timespec *rmtp);
struct sigevent;
struct itimerspec;
typedef int timer_t;
// The new id is stored through created_timer_id, while the return value carries only success or an
// error. The other timer calls take that id by value.
KAPI asmlinkage long sys_timer_create(const clockid_t which_clock, struct sigevent *timer_event_spec, timer_t *created_timer_id);
KAPI asmlinkage long sys_timer_settime(timer_t timer_id, int flags, const struct itimerspec *new_setting,
			    struct itimerspec *old_setting);
KAPI asmlinkage long sys_timer_gettime(timer_t timer_id, struct itimerspec *setting);
KAPI asmlinkage long sys_timer_getoverrun(timer_t timer_id);
KAPI asmlinkage long sys_timer_delete(timer_t timer_id);

// Capabilities (kernel/capability.cpp).
KAPI asmlinkage long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
KAPI asmlinkage long sys_capset(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);

// Tunables by binary name (kernel/sysctl.cpp).
struct __sysctl_args;
KAPI asmlinkage long sys_sysctl(struct __sysctl_args *args);

// The kernel log (kernel/printk.cpp).
KAPI asmlinkage long sys_syslog(int type, char *buf, int len);

// Files: descriptors, opening, attributes, file-system statistics (fs/).
KAPI asmlinkage long sys_close(unsigned int fd);
KAPI asmlinkage long sys_dup(unsigned int fildes);
// When both descriptors are equal and open, the standard behaviour is to return newfd without
// closing it; otherwise an open newfd is closed first.
KAPI asmlinkage long sys_dup2(unsigned int oldfd, unsigned int newfd);
KAPI asmlinkage long sys_open(const char *filename, int flags, int mode);
// The dfd rule shared by the *at calls: a relative path starts at the directory dfd, or at the
// current directory for AT_FDCWD, and an absolute path ignores dfd.
KAPI asmlinkage long sys_openat(int dfd, const char *filename, int flags, int mode);
KAPI asmlinkage long sys_creat(const char *pathname, int mode);
// Permission is judged by the real user and group ids, not the effective ones, so a set-uid
// program can ask what its caller may do.
KAPI asmlinkage long sys_access(const char *filename, int mode);
// There is no flags word, so a choice such as checking by effective ids cannot be passed in.
KAPI asmlinkage long sys_faccessat(int dfd, const char *filename, int mode);
KAPI asmlinkage long sys_chdir(const char *filename);
KAPI asmlinkage long sys_fchdir(unsigned int fd);
KAPI asmlinkage long sys_chroot(const char *filename);
KAPI asmlinkage long sys_vhangup(void);
// The first of three stat generations. They share the path or descriptor argument and differ in
// the layout written to statbuf: 32 bytes here, 64 for the new form and 96 for stat64. Writing the
// wrong one would overrun or underfill the caller's buffer.
KAPI asmlinkage long sys_stat(const char *filename, struct __old_kernel_stat *statbuf);
KAPI asmlinkage long sys_lstat(const char *filename, struct __old_kernel_stat *statbuf);
KAPI asmlinkage long sys_fstat(unsigned int fd, struct __old_kernel_stat *statbuf);
KAPI asmlinkage long sys_newstat(const char *filename, struct kernel_stat_new *statbuf);
KAPI asmlinkage long sys_newlstat(const char *filename, struct kernel_stat_new *statbuf);
KAPI asmlinkage long sys_newfstat(unsigned int fd, struct kernel_stat_new *statbuf);
KAPI asmlinkage long sys_stat64(const char *filename, struct kernel_stat64 *statbuf);
KAPI asmlinkage long sys_lstat64(const char *filename, struct kernel_stat64 *statbuf);
KAPI asmlinkage long sys_fstat64(unsigned long fd, struct kernel_stat64 *statbuf);
KAPI asmlinkage long sys_fstatat64(int dfd, const char *filename, struct kernel_stat64 *statbuf, int flag);
// The result is a byte count and the text gets no terminating NUL: a link to "abc" gives 3 and
// leaves buf[3] untouched.
KAPI asmlinkage long sys_readlink(const char *path, char *buf, int bufsiz);
KAPI asmlinkage long sys_readlinkat(int dfd, const char *path, char *buf, int bufsiz);
KAPI asmlinkage long sys_statfs(const char *path, struct kernel_statfs *buf);
KAPI asmlinkage long sys_fstatfs(unsigned int fd, struct kernel_statfs *buf);
// sz carries the size the caller believes the structure has, so a mismatch in layout can be
// refused before anything is written. The plain statfs calls have no such word.
KAPI asmlinkage long sys_statfs64(const char *path, size_t sz, struct kstatfs *buf);
KAPI asmlinkage long sys_fstatfs64(unsigned int fd, size_t sz, struct kstatfs *buf);
// Unlike the C library function, the Linux call returns a length that includes the NUL: "/" gives
// 2.
KAPI asmlinkage long sys_getcwd(char *buf, unsigned long size);
KAPI asmlinkage long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
KAPI asmlinkage long sys_ustat(unsigned dev, struct ustat *ubuf);

// Files: reading and writing (fs/read_write.cpp), syncing (fs/sync.cpp).
KAPI asmlinkage long sys_read(unsigned int fd, char *buf, size_t count);
KAPI asmlinkage long sys_write(unsigned int fd, const char *buf, size_t count);
// offset and the result are 32 bits wide, so positions of 2 GiB and above need sys_llseek.
KAPI asmlinkage long sys_lseek(unsigned int fd, long offset, unsigned int origin);
// The offset comes in two halves, high 1 and low 0 meaning 4294967296. The new position does not
// fit a 32-bit return value, so it is stored through result and the return value only reports
// success or an error.
KAPI asmlinkage long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
		     unsigned int origin);
// A loff_t fills two argument words: fd, buf and count use ebx, ecx and edx, then pos takes esi
// for its low half and edi for its high half. Changing a parameter's width moves all that follow
// it.
KAPI asmlinkage long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
// The 64-bit cookie comes first and takes ebx and ecx, which leaves edx for buf and esi for len.
KAPI asmlinkage long sys_lookup_dcookie(u64 cookie64, char *buf, size_t len);
KAPI asmlinkage long sys_nfsservctl(int cmd, void *arg, void *res);
KAPI asmlinkage long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
// vlen counts iovec entries, not bytes. The bytes to move are the sum of the lengths in the
// entries, a sum that can overflow and so has to be checked.
KAPI asmlinkage long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
KAPI asmlinkage long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
KAPI asmlinkage long sys_fsync(unsigned int fd);
KAPI asmlinkage long sys_fdatasync(unsigned int fd);
KAPI asmlinkage long sys_sync(void);
KAPI asmlinkage long sys_quotactl(unsigned int cmd, const char *special, u32 id, void *addr);
KAPI asmlinkage long sys_bdflush(int func, long data);
// One word for fd, two each for offset and nbytes and one for flags: exactly the six available.
KAPI asmlinkage long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
// Readahead and access advice (mm/filemap.cpp, mm/readahead.cpp).
KAPI asmlinkage long sys_readahead(int fd, loff_t offset, size_t count);
// len is one word here, so the advice word is edi. In sys_fadvise64_64 len takes esi and edi and
// pushes advice to ebp; the two cannot share a table slot.
KAPI asmlinkage long sys_fadvise64(int fd, loff_t offset, size_t len, int advice);
KAPI asmlinkage long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);

// Files: truncation (fs/truncate.cpp).
KAPI asmlinkage long sys_truncate(const char *path, long length);
// path takes ebx and the length ecx and edx, against the single word of sys_truncate, which stops
// short of 2 GiB.
KAPI asmlinkage long sys_truncate64(const char *path, loff_t length);
KAPI asmlinkage long sys_ftruncate(unsigned int fd, unsigned long length);
KAPI asmlinkage long sys_ftruncate64(unsigned int fd, loff_t length);

// Files: fcntl, ioctl and directory listing (fs/fcntl.cpp, fs/ioctl.cpp, fs/readdir.cpp).
KAPI asmlinkage long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
// Has the same three words as sys_fcntl; arg is a number or a user pointer depending on cmd. The
// 64 form exists for lock commands whose record holds 64-bit offsets.
KAPI asmlinkage long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
KAPI asmlinkage long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
KAPI asmlinkage long old_readdir(unsigned int fd, struct old_linux_dirent *dirent, unsigned int count);
// count is the buffer size in bytes, not a number of entries. Records vary in length, so a caller
// steps by each record's own length, and a result of 0 marks the end of the directory.
KAPI asmlinkage long sys_getdents(unsigned int fd, struct linux_dirent *dirent, unsigned int count);
KAPI asmlinkage long sys_getdents64(unsigned int fd, struct linux_dirent64 *dirent, unsigned int count);

// Files: pipes, select and poll (fs/pipe.cpp, fs/select.cpp).
KAPI asmlinkage long sys_pipe(int *fildes);
KAPI asmlinkage long sys_pipe2(int *fildes, int flags);
// The three sets are in and out: they come in as the descriptors to watch and go back as the ready
// ones, so a caller has to refill them before each call. n is the highest descriptor plus one, so
// watching only descriptor 5 needs 6.
KAPI asmlinkage long sys_select(int n, void *inp, void *outp, void *exp, struct timeval *tvp);
// The signal mask needs both a pointer and a size, which would make seven words. sig therefore
// points to a user-space pair holding the two, and reading it is a user copy of its own.
KAPI asmlinkage long sys_pselect6(int n, void *inp, void *outp, void *exp, struct timespec *tsp, void *sig);
KAPI asmlinkage long sys_poll(struct pollfd *ufds, unsigned int nfds, long timeout_msecs);
// Five words suffice here, so the mask pointer and its size are passed directly, without the pair
// sys_pselect6 uses.
KAPI asmlinkage long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *sigmask,
		    size_t sigsetsize);

// Files: event polling, signal files and event counters (fs/eventpoll.cpp,
// fs/signalfd.cpp, fs/eventfd.cpp).
KAPI asmlinkage long sys_epoll_create(int size);
KAPI asmlinkage long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
KAPI asmlinkage long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
// Adds a signal mask to sys_epoll_wait and so fills the sixth word; a further argument would need
// a structure.
KAPI asmlinkage long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
			  size_t sigsetsize);
// A ufd of -1 asks for a new descriptor; any other value names an existing signalfd whose mask is
// replaced.
KAPI asmlinkage long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask);
KAPI asmlinkage long sys_eventfd(unsigned int count);

// Files: splice, tee, vmsplice and sendfile (fs/splice.cpp).
KAPI asmlinkage long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
// Both ends are pipes, so there are no offsets. The data is duplicated and stays readable in the
// input pipe.
KAPI asmlinkage long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
KAPI asmlinkage long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);
// offset points to a 32-bit position and in sys_sendfile64 to a 64-bit one. Handing the wrong
// width to the shared work would read or write 4 bytes too many or too few in user memory. A null
// offset means the file's own position is used and moved.
KAPI asmlinkage long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count);
KAPI asmlinkage long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);

// Files: flock locks (fs/locks.cpp).
KAPI asmlinkage long sys_flock(unsigned int fd, unsigned int cmd);

// Files: inotify (fs/notify/inotify.cpp).
KAPI asmlinkage long sys_inotify_init(void);
KAPI asmlinkage long sys_inotify_add_watch(int fd, const char *path, u32 mask);
KAPI asmlinkage long sys_inotify_rm_watch(int fd, u32 wd);

// Files: asynchronous I/O (fs/aio.cpp).
KAPI asmlinkage long sys_io_setup(unsigned nr_events, unsigned long *ctxp);
KAPI asmlinkage long sys_io_destroy(unsigned long ctx);
// iocbpp is an array of pointers to control blocks, so each block takes two user copies. The
// result counts the blocks accepted, which can be fewer than nr; an error is returned only when
// the first one fails.
KAPI asmlinkage long sys_io_submit(unsigned long ctx_id, long nr, struct iocb **iocbpp);
KAPI asmlinkage long sys_io_cancel(unsigned long ctx_id, struct iocb *iocb, struct io_event *result);
// Waits for at least min_nr events and stores at most nr. The timeout can end the wait early, so a
// result below min_nr is not an error.
KAPI asmlinkage long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, struct io_event *events,
			   struct timespec *timeout);

// Files: extended attributes (fs/xattr.cpp).
KAPI asmlinkage long sys_setxattr(const char *path, const char *name, const void *value, size_t size, int flags);
// The l forms act on a symbolic link itself where the plain forms follow it, and the f forms take
// an open descriptor.
KAPI asmlinkage long sys_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags);
KAPI asmlinkage long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
// A size of 0 asks only for the length of the value. It may grow before the second call, so a
// caller has to be ready for a range error and try again.
KAPI asmlinkage long sys_getxattr(const char *path, const char *name, void *value, size_t size);
KAPI asmlinkage long sys_lgetxattr(const char *path, const char *name, void *value, size_t size);
KAPI asmlinkage long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
// Names are stored one after another, each with its NUL: "user.a" and "user.b" take 14 bytes.
KAPI asmlinkage long sys_listxattr(const char *path, char *list, size_t size);
KAPI asmlinkage long sys_llistxattr(const char *path, char *list, size_t size);
KAPI asmlinkage long sys_flistxattr(int fd, char *list, size_t size);
KAPI asmlinkage long sys_removexattr(const char *path, const char *name);
KAPI asmlinkage long sys_lremovexattr(const char *path, const char *name);
KAPI asmlinkage long sys_fremovexattr(int fd, const char *name);

// Files: directory entries and attribute changes (fs/namei.cpp, fs/attr.cpp).
KAPI asmlinkage long sys_mknod(const char *filename, int mode, unsigned dev);
KAPI asmlinkage long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev);
KAPI asmlinkage long sys_mkdir(const char *pathname, int mode);
KAPI asmlinkage long sys_mkdirat(int dfd, const char *pathname, int mode);
KAPI asmlinkage long sys_rmdir(const char *pathname);
KAPI asmlinkage long sys_unlink(const char *pathname);
// flag selects between two jobs: with AT_REMOVEDIR it removes an empty directory as sys_rmdir
// does, without it a non-directory as sys_unlink does.
KAPI asmlinkage long sys_unlinkat(int dfd, const char *pathname, int flag);
KAPI asmlinkage long sys_symlink(const char *oldname, const char *newname);
// Only newname is resolved, so only one directory descriptor is needed. oldname is stored as the
// text of the link and need not exist.
KAPI asmlinkage long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
KAPI asmlinkage long sys_link(const char *oldname, const char *newname);
KAPI asmlinkage long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
KAPI asmlinkage long sys_rename(const char *oldname, const char *newname);
KAPI asmlinkage long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
KAPI asmlinkage long sys_chmod(const char *filename, unsigned int mode);
KAPI asmlinkage long sys_fchmod(unsigned int fd, unsigned int mode);
// The one chmod form here with both a directory descriptor and flags, and the one without the sys_
// prefix. sys_fchmodat stops at three words, so flags cannot come in through it.
KAPI asmlinkage long do_fchmodat(int dfd, const char *filename, unsigned int mode, int flags);
KAPI asmlinkage long sys_fchmodat(int dfd, const char *filename, unsigned int mode);
KAPI asmlinkage long sys_lchmod(const char *filename, unsigned int mode);
KAPI asmlinkage long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
// Two single words and two loff_t values: offset takes edx and esi, len takes edi and ebp, which
// uses up the six.
KAPI asmlinkage long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
// By the Unix convention an id of -1 leaves that owner unchanged, so it is not an id to be stored.
KAPI asmlinkage long sys_chown(const char *filename, uid_t user, gid_t group);
KAPI asmlinkage long sys_lchown(const char *filename, uid_t user, gid_t group);
KAPI asmlinkage long sys_fchown(unsigned int fd, uid_t user, gid_t group);
KAPI asmlinkage long sys_utime(const char *filename, struct utimbuf *times);
KAPI asmlinkage long sys_lutime(const char *filename, struct utimbuf *times);
// Fair-share nodes (kernel/fairsched.cpp).
KAPI asmlinkage long sys_fairsched_mknod(unsigned int parent, unsigned int weight, unsigned int newid);
KAPI asmlinkage long sys_fairsched_rmnod(unsigned int id);
KAPI asmlinkage long sys_fairsched_chwt(unsigned int id, unsigned int weight);
KAPI asmlinkage long sys_fairsched_mvpr(pid_t pid, unsigned int nodeid);
KAPI asmlinkage long sys_fairsched_rate(unsigned int id, int op, int rate);
KAPI asmlinkage long sys_fairsched_vcpus(unsigned int id, unsigned int vcpus);
// Beancounters (kernel/bc/sys.cpp).
KAPI asmlinkage long sys_getluid(void);
KAPI asmlinkage long sys_setluid(uid_t uid);
// No length goes with limits, so the handler and its callers must agree on how many entries the
// array has.
KAPI asmlinkage long sys_setublimit(uid_t uid, unsigned long resource, const unsigned long *limits);
KAPI asmlinkage long sys_ubstat(int func, unsigned long arg1, unsigned long arg2, void *buf, unsigned long size);
// Points to two times, access first and modification second; null means the current time. The
// units differ between the calls: whole seconds for sys_utime, microseconds here, nanoseconds for
// sys_utimensat.
KAPI asmlinkage long sys_utimes(const char *filename, struct timeval *utimes);
KAPI asmlinkage long sys_futimesat(int dfd, const char *filename, struct timeval *utimes);
KAPI asmlinkage long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags);

// Files: mounts (fs/namespace.cpp).
KAPI asmlinkage long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
KAPI asmlinkage long sys_umount(char *name, int flags);
KAPI asmlinkage long sys_oldumount(char *name);
KAPI asmlinkage long sys_pivot_root(const char *new_root, const char *put_old);

// Memory areas (mm/).
KAPI asmlinkage long sys_brk(unsigned long brk);
KAPI asmlinkage long sys_munmap(unsigned long addr, size_t len);
// Protection applies to whole pages, so start must be page-aligned and len is rounded up: 1 byte
// changes 4096.
KAPI asmlinkage long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
KAPI asmlinkage long sys_mlock(unsigned long start, size_t len);
KAPI asmlinkage long sys_munlock(unsigned long start, size_t len);
KAPI asmlinkage long sys_mlockall(int flags);
KAPI asmlinkage long sys_munlockall(void);
// new_addr counts only when the flags ask for a fixed destination. Otherwise the result is the
// address to use from then on, since the area may have moved.
KAPI asmlinkage long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		     unsigned long new_addr);
KAPI asmlinkage long sys_madvise(unsigned long start, size_t len, int behavior);
// vec receives one byte per page: 10000 bytes from an aligned start touch three 4096-byte pages
// and fill three entries.
KAPI asmlinkage long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
KAPI asmlinkage long sys_msync(unsigned long start, size_t len, int flags);
KAPI asmlinkage long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			       unsigned long flags);

// The i386 legacy and architecture calls (arch/x86/kernel/).
KAPI asmlinkage long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
// The arguments sit in a user-space block and only its address is in a register, so the block has
// to be copied in first. sys_mmap2 takes six words instead and counts pgoff in 4096-byte units, so
// 1 means byte offset 4096.
KAPI asmlinkage long old_mmap(struct mmap_arg_struct *arg);
KAPI asmlinkage long old_select(struct sel_arg_struct *arg);
// The low 16 bits of call select the operation and the high 16 bits carry an interface version.
// The other words change meaning with the operation, so none can be interpreted before call is
// decoded.
KAPI asmlinkage long sys_ipc(unsigned int call, int first, int second, int third, void *ptr, long fifth);
// The structure is first named in this parameter list. C++ puts that name in the enclosing
// namespace, so the later forward declaration means the same type; in C it would be local to the
// prototype.
KAPI asmlinkage long sys_uname(struct old_utsname *name);
KAPI asmlinkage long sys_olduname(struct oldold_utsname *name);
KAPI asmlinkage long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
// The pointer is not const because of the reply: an entry number of -1 asks the kernel to pick a
// free slot, and the chosen number is written back.
KAPI asmlinkage long sys_set_thread_area(struct user_desc *u_info);
KAPI asmlinkage long sys_get_thread_area(struct user_desc *u_info);
KAPI asmlinkage long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
// The I/O privilege level is held in bits 12 and 13 of eflags, which are restored from the saved
// frame on return to user mode. The call therefore needs the frame: level 3 means 0x3000 in that
// field.
KAPI asmlinkage long sys_iopl(struct pt_regs regs);
KAPI asmlinkage long sys_vm86old(struct pt_regs regs);
KAPI asmlinkage long sys_vm86(struct pt_regs regs);

struct rlimit;
struct tms;
struct new_utsname;
struct oldold_utsname;
struct old_utsname;

// Signals (kernel/signal.cpp, kernel/signal_deliver.cpp).
KAPI asmlinkage long sys_kill(int pid, int sig);
KAPI asmlinkage long sys_init_module(void *umod, unsigned long len, const char *uargs);
// name_user is a user string, so it needs a bounded copy before any module can be looked up by it.
KAPI asmlinkage long sys_delete_module(const char *name_user, unsigned int flags);
KAPI asmlinkage long sys_tkill(int pid, int sig);
// Takes the thread group as well as the thread, so a signal does not reach a stranger when the
// thread id has been reused in another process. sys_tkill has no such check.
KAPI asmlinkage long sys_tgkill(int tgid, int pid, int sig);
KAPI asmlinkage long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t *uinfo);
// sigsetsize states the caller's mask size and has to match the kernel's sigset_t, because the
// mask is copied whole. act and oact may each be null, to only query or only set.
KAPI asmlinkage long sys_rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t sigsetsize);
KAPI asmlinkage long sys_signal(int sig, __sighandler_t handler);
KAPI asmlinkage long sys_rt_sigprocmask(int how, sigset_t *set, sigset_t *oset, size_t sigsetsize);
// Works on old_sigset_t, one word in which signal n is bit n - 1, so it reaches signals 1 to 32.
// The rt form is needed for the real-time signals above.
KAPI asmlinkage long sys_sigprocmask(int how, old_sigset_t *set, old_sigset_t *oset);
KAPI asmlinkage long sys_sgetmask(void);
KAPI asmlinkage long sys_ssetmask(int newmask);
KAPI asmlinkage long sys_rt_sigpending(sigset_t *set, size_t sigsetsize);
KAPI asmlinkage long sys_sigpending(old_sigset_t *set);
KAPI asmlinkage long sys_pause(void);
KAPI asmlinkage long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
KAPI asmlinkage long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize);
// Takes no arguments because the interrupted call left its state in the kernel. User code does not
// choose to call it: the signal return path puts its number in place of the original one.
KAPI asmlinkage long sys_restart_syscall(void);

// The i386 signal entry points: frames, the old sigaction record, the
// alternate stack (arch/x86/kernel/signal.cpp).
KAPI asmlinkage long sys_sigreturn(struct pt_regs regs);
// Restores the registers saved when the signal was delivered. Its return value ends up in eax, so
// it has to be the saved eax, or the interrupted code would see that register change.
KAPI asmlinkage long sys_rt_sigreturn(struct pt_regs regs);
// The mask is the third word, in edx. The two history words hold its place and must stay, or mask
// would be taken from ebx.
KAPI asmlinkage long sys_sigsuspend(int history0, int history1, old_sigset_t mask);
KAPI asmlinkage long sys_sigaction(int sig, const struct old_sigaction *act, struct old_sigaction *oact);
// Needs the frame for the user stack pointer, which tells whether the task is running on the
// alternate stack now; that stack may not be replaced while in use.
KAPI asmlinkage long sys_sigaltstack(struct pt_regs regs);

// Credentials and groups (kernel/cred.cpp, kernel/groups.cpp).
KAPI asmlinkage long sys_setuid(uid_t uid);
// An id of -1 leaves that one unchanged, which also holds for the three-id form below.
KAPI asmlinkage long sys_setreuid(uid_t ruid, uid_t euid);
KAPI asmlinkage long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
KAPI asmlinkage long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
// Returns the previous id whether or not the change was allowed, so a caller learns the outcome
// only by a second call.
KAPI asmlinkage long sys_setfsuid(uid_t uid);
KAPI asmlinkage long sys_setgid(gid_t gid);
KAPI asmlinkage long sys_setregid(gid_t rgid, gid_t egid);
KAPI asmlinkage long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
KAPI asmlinkage long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
KAPI asmlinkage long sys_setfsgid(gid_t gid);
KAPI asmlinkage long sys_getuid(void);
KAPI asmlinkage long sys_geteuid(void);
KAPI asmlinkage long sys_getgid(void);
KAPI asmlinkage long sys_getegid(void);
// gidsetsize counts entries, not bytes; 0 asks only for the number of groups and leaves grouplist
// alone.
KAPI asmlinkage long sys_getgroups(int gidsetsize, gid_t *grouplist);
KAPI asmlinkage long sys_setgroups(int gidsetsize, gid_t *grouplist);

// The same with 16-bit ids (kernel/uid16.cpp).
KAPI asmlinkage long sys_chown16(const char *filename, u16 user, u16 group);
// A 16-bit -1 is 65535 and has to be widened to the 32-bit -1, or "leave unchanged" would turn
// into a change to id 65535.
KAPI asmlinkage long sys_lchown16(const char *filename, u16 user, u16 group);
KAPI asmlinkage long sys_fchown16(unsigned int fd, u16 user, u16 group);
KAPI asmlinkage long sys_setregid16(u16 rgid, u16 egid);
KAPI asmlinkage long sys_setgid16(u16 gid);
KAPI asmlinkage long sys_setreuid16(u16 ruid, u16 euid);
KAPI asmlinkage long sys_setuid16(u16 uid);
KAPI asmlinkage long sys_setresuid16(u16 ruid, u16 euid, u16 suid);
// Stores 2 bytes through each pointer. An id above 65535 cannot be represented and has to be
// replaced by a substitute, not cut: 65536 cut to 16 bits would read as 0, which is root.
KAPI asmlinkage long sys_getresuid16(u16 *ruid, u16 *euid, u16 *suid);
KAPI asmlinkage long sys_setresgid16(u16 rgid, u16 egid, u16 sgid);
KAPI asmlinkage long sys_getresgid16(u16 *rgid, u16 *egid, u16 *sgid);
KAPI asmlinkage long sys_setfsuid16(u16 uid);
KAPI asmlinkage long sys_setfsgid16(u16 gid);
// Entries are 2 bytes here: five groups take 10 bytes, against 20 in sys_getgroups.
KAPI asmlinkage long sys_getgroups16(int gidsetsize, u16 *grouplist);
KAPI asmlinkage long sys_setgroups16(int gidsetsize, u16 *grouplist);
KAPI asmlinkage long sys_getuid16(void);
KAPI asmlinkage long sys_geteuid16(void);
KAPI asmlinkage long sys_getgid16(void);
KAPI asmlinkage long sys_getegid16(void);

// Process groups, sessions, names, limits, usage (kernel/sys_process.cpp).
KAPI asmlinkage long sys_setpgid(pid_t pid, pid_t pgid);
KAPI asmlinkage long sys_getpgid(pid_t pid);
KAPI asmlinkage long sys_getpgrp(void);
KAPI asmlinkage long sys_getsid(pid_t pid);
// Fails for a process that leads a process group, since the new session's id would equal that
// existing group's; callers usually fork first.
KAPI asmlinkage long sys_setsid(void);
KAPI asmlinkage long sys_newuname(struct new_utsname *name);
// len gives the length, so name needs no NUL, and the copy must not rely on finding one.
KAPI asmlinkage long sys_sethostname(char *name, int len);
KAPI asmlinkage long sys_gethostname(char *name, int len);
KAPI asmlinkage long sys_setdomainname(char *name, int len);
KAPI asmlinkage long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
// Older programs know 0x7fffffff as "no limit" where the newer call uses 0xffffffff, so larger
// values are lowered to the old one for them.
KAPI asmlinkage long sys_old_getrlimit(unsigned int resource, struct rlimit *rlim);
KAPI asmlinkage long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
KAPI asmlinkage long sys_getrusage(int who, struct rusage *ru);
KAPI asmlinkage long sys_times(struct tms *tbuf);
// The old mask is the return value and there is no error to report; only the low nine permission
// bits count.
KAPI asmlinkage long sys_umask(int mask);
KAPI asmlinkage long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
KAPI asmlinkage long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused);
// Returns the thread group id, the same for each thread of a process; sys_gettid tells the threads
// apart.
KAPI asmlinkage long sys_getpid(void);
KAPI asmlinkage long sys_gettid(void);
KAPI asmlinkage long sys_getppid(void);

// Tracing (kernel/ptrace.cpp).
KAPI asmlinkage long sys_ptrace(long request, long pid, long addr, long data);

// Execution domains (kernel/exec_domain.cpp).
KAPI asmlinkage long sys_personality(unsigned int personality);

// Priorities and the machine's state (kernel/sys.cpp).
KAPI asmlinkage long sys_nice(int increment);
KAPI asmlinkage long sys_setpriority(int which, int who, int niceval);
// The Linux call returns 20 minus the nice value so that a good result is never negative: nice 0
// gives 20, nice 19 gives 1 and nice -20 gives 40. The C library turns it back.
KAPI asmlinkage long sys_getpriority(int which, int who);
// ioprio packs a class above bit 13 and a level below it: class 2 with level 4 is 2 * 8192 + 4 =
// 16388.
KAPI asmlinkage long sys_ioprio_set(int which, int who, int ioprio);
KAPI asmlinkage long sys_ioprio_get(int which, int who);
// The two magic words must match fixed values, so a stray call cannot take the machine down. arg
// is used only by the command that passes a restart string.
KAPI asmlinkage long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);

// System V IPC (ipc/sem.cpp, ipc/msg.cpp, ipc/shm.cpp), reached through the
// i386 multiplexer sys_ipc.
union semun;
struct sembuf;
struct msgbuf;
struct msqid_ds;
struct shmid_ds;
// The nsops operations take effect together or not at all, so a task that sleeps has applied none
// of them. sys_semop is the same without a time limit.
KAPI asmlinkage long sys_semtimedop(int semid, struct sembuf *tsops, unsigned nsops, const struct timespec *timeout);
KAPI asmlinkage long sys_semop(int semid, struct sembuf *tsops, unsigned nsops);
KAPI asmlinkage long sys_semget(key_t key, int nsems, int semflg);
// The union is passed by value while its type is only named, which a declaration allows; the
// definition and each caller need it complete. cmd decides which member is valid.
KAPI asmlinkage long sys_semctl(int semid, int semnum, int cmd, union semun arg);
// msgsz counts the text only, not the long type in front of it: a 10-byte text is passed as 10
// though 14 bytes are read.
KAPI asmlinkage long sys_msgsnd(int msqid, struct msgbuf *msgp, size_t msgsz, int msgflg);
// msgtyp selects the message: 0 takes the first, a positive value the first of that type, and a
// negative one the lowest type up to its absolute value.
KAPI asmlinkage long sys_msgrcv(int msqid, struct msgbuf *msgp, size_t msgsz, long msgtyp, int msgflg);
KAPI asmlinkage long sys_msgget(key_t key, int msgflg);
KAPI asmlinkage long sys_msgctl(int msqid, int cmd, struct msqid_ds *buf);
KAPI asmlinkage long sys_shmdt(char *shmaddr);
KAPI asmlinkage long sys_shmget(key_t key, size_t size, int shmflg);
KAPI asmlinkage long sys_shmctl(int shmid, int cmd, struct shmid_ds *buf);

// The socket calls, reached through socketcall (102) only.
struct sockaddr;
struct msghdr;
// args points to an array of words in user memory, and call decides how many are read. sys_sendto
// alone needs six, which with the call number would exceed the registers. The array must be copied
// once and used from the copy, as another thread can change it.
KAPI asmlinkage long sys_socketcall(int call, unsigned long *args);
KAPI asmlinkage long sys_socket(int family, int type, int protocol);
KAPI asmlinkage long sys_socketpair(int family, int type, int protocol, int *usockvec);
KAPI asmlinkage long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen);
KAPI asmlinkage long sys_listen(int fd, int backlog);
// upeer_addrlen goes both ways: room in the buffer on entry, the address's real length on return.
// A larger value on return means the address was cut.
KAPI asmlinkage long sys_accept(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen);
KAPI asmlinkage long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen);
KAPI asmlinkage long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
KAPI asmlinkage long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
KAPI asmlinkage long sys_sendto(int fd, void *buff, size_t len, unsigned flags, struct sockaddr *addr, int addr_len);
// The same as sys_sendto without a destination, so the socket must already have a peer.
KAPI asmlinkage long sys_send(int fd, void *buff, size_t len, unsigned flags);
KAPI asmlinkage long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, struct sockaddr *addr,
				  int *addr_len);
KAPI asmlinkage long sys_recv(int fd, void *ubuf, size_t size, unsigned flags);
KAPI asmlinkage long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen);
KAPI asmlinkage long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen);
KAPI asmlinkage long sys_shutdown(int fd, int how);
KAPI asmlinkage long sys_sendmsg(int fd, struct msghdr *msg, unsigned flags);
KAPI asmlinkage long sys_recvmsg(int fd, struct msghdr *msg, unsigned flags);

// POSIX message queues (ipc/mqueue.cpp).
struct mq_attr;
struct sigevent;
// mode and u_attr matter only when oflag asks for creation; a null u_attr then means default
// limits.
KAPI asmlinkage long sys_mq_open(const char *u_name, int oflag, int mode, struct mq_attr *u_attr);
KAPI asmlinkage long sys_mq_unlink(const char *u_name);
// The timeout is a point in time, not a span, so a caller can repeat an interrupted call with the
// same value without waiting longer overall.
KAPI asmlinkage long sys_mq_timedsend(int mqdes, const char *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
				      const struct timespec *u_abs_timeout);
// msg_len must be at least the queue's message size, not the size of the next message, or the call
// fails.
KAPI asmlinkage long sys_mq_timedreceive(int mqdes, char *u_msg_ptr, size_t msg_len, unsigned int *u_msg_prio,
					 const struct timespec *u_abs_timeout);
// A null u_notification withdraws the caller's registration; a queue holds one registration at a
// time.
KAPI asmlinkage long sys_mq_notify(int mqdes, const struct sigevent *u_notification);
// Serves both the get and the set function: a null u_mqstat only reads, and the old attributes go
// to u_omqstat when it is not null.
KAPI asmlinkage long sys_mq_getsetattr(int mqdes, const struct mq_attr *u_mqstat, struct mq_attr *u_omqstat);
