// The runtime of the user-mode test programs: system calls through the
// software interrupt or the vDSO's __kernel_vsyscall, a small formatted
// print on standard output, and checks that count passes and failures. Built
// without any C library: the only headers are the kernel's own.
#pragma once

#include <kavix/types.h>
#include <asm/unistd.h>
#include <kavix/errno.h>

// How system calls enter the kernel.
enum syscall_path {
	SYSCALL_INT80, // int $0x80
	SYSCALL_VDSO,  // call the vDSO entry (sysenter where the CPU has it)
};

// A system call by number; the result is what the kernel left in eax
// (a negated error number on failure).
long sc6(long nr, long a, long b, long c, long d, long e, long f);
long sc6_via(enum syscall_path path, long nr, long a, long b, long c, long d, long e, long f);
static inline long sc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return sc6(nr, a, b, c, d, e, f);
}
// Calls go through this path (SYSCALL_VDSO when the program got a vDSO).
extern enum syscall_path default_path;
// The vDSO's entry and image, from the auxiliary vector (0 without).
extern unsigned long vdso_entry, vdso_base;
// The environment and the auxiliary vector the program started with.
extern char **uenviron;
extern unsigned long *uauxv;

void uexit(int status) __attribute__((noreturn));
long uwrite(int fd, const void *buf, unsigned long n);
// The whole small file at path, NUL-terminated; its length or an error.
long uslurp(const char *path, char *buf, long size);
// len bytes of text written to the file at path, opened with flags (mode
// 0644 when they create it): the write's result or the open's error.
long uwrite_file(const char *path, const char *text, long len, long flags = 1 /* O_WRONLY */);
// One record of getdents64.
struct udirent64 {
	u64 ino;
	s64 off;
	u16 reclen;
	u8 type;
	char name[1];
} __attribute__((packed));
static_assert(__builtin_offsetof(udirent64, name) == 19);
int uprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *umemset(void *d, int c, unsigned long n);
void *umemcpy(void *d, const void *s, unsigned long n);
int umemcmp(const void *a, const void *b, unsigned long n);
unsigned long ustrlen(const char *s);
// Whether needle stands anywhere in the NUL-terminated hay.
bool ucontains(const char *hay, const char *needle);
// Whether the small file at path (up to 16 KB) holds needle.
bool ufile_has(const char *path, const char *needle);
// The decimal number after the first key in text and the spaces behind
// it (/proc files' "Name:  123"); -1 when key is absent.
long unumber_after(const char *text, const char *key);

// What stat64/fstat64/lstat64 and statfs64 fill in.
struct stat64_rec {
	unsigned long long st_dev;
	unsigned char pad0[4];
	unsigned long st_ino32;
	unsigned int st_mode;
	unsigned int st_nlink;
	unsigned long st_uid, st_gid;
	unsigned long long st_rdev;
	unsigned char pad3[4];
	long long st_size;
	unsigned long st_blksize;
	unsigned long long st_blocks;
	unsigned long times[6];
	unsigned long long st_ino;
} __attribute__((packed));
static_assert(sizeof(stat64_rec) == 96);
struct statfs64_rec {
	u32 f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags, f_spare[4];
};
static_assert(sizeof(statfs64_rec) == 84);

// A mapping's address, not an error value (which lies above 3 GiB).
static inline bool is_addr(long a) { return (unsigned long)a < 0xc0000000UL && !(a & 4095); }

// A fresh page whose successor is unmapped, so that a record placed at its
// end runs into the hole; null when it cannot be mapped.
char *page_before_hole(void);

// Drops one capability from the calling process's sets.
long drop_capability(int cap);

// Takes the next pending signal of the set (a mask of bit sig - 1),
// waiting up to wait_sec seconds: its number, with its record in *si, or
// 0 when none came.
struct siginfo;
long take_signal(u64 set, struct siginfo *si, long wait_sec = 0);
// Takes every signal of the set that is pending now; how many there were.
int drain_signals(u64 set);

// The 64 signal actions as rt_sigaction gives them (the 20-byte record):
// uactions_set stores want[sig - 1] for every signal that may have one (not
// SIGKILL or SIGSTOP); uactions_differ counts, and prints, the signals
// whose action reads back otherwise.
struct uaction {
	unsigned long handler, flags, restorer, mask[2];
};
static_assert(sizeof(struct uaction) == 20);
void uactions_set(const struct uaction want[64]);
int uactions_differ(const struct uaction want[64]);

// Process helpers.
static inline long ufork(void) { return sc(__NR_fork); }
long uwait(long pid, int *status);
// vfork: the child runs on the parent's stack until it exits.
extern "C" long uvfork(void);

// clone with a new stack: the child runs fn(arg) there and exits with its
// result; the parent gets the child's id.
extern "C" long uclone(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg);

extern "C" long uclone_thread(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg, volatile u32 *ptid,
			     void *tls, volatile u32 *ctid);

// The futex call.
struct timespec;
static inline long ufutex(volatile u32 *uaddr, int op, u32 val, const struct timespec *ts = nullptr,
			  volatile u32 *uaddr2 = nullptr, u32 val3 = 0)
{
	return sc(__NR_futex, (long)uaddr, op, (long)val, (long)ts, (long)uaddr2, (long)val3);
}

// A waiter and its waker on one shared futex word, for tests that check a
// wake reaches a wait made through another mapping of the word: the waiter
// sleeps (two seconds at most) until the word is set, 0 when it was; the
// waker wakes until one waiter is woken, then sets the word and wakes again,
// and gives the count of the first wake that reached one (0: none did).
int ufutex_wait_until_set(volatile u32 *word);
long ufutex_wake_waiter(volatile u32 *word);

// Threads of the calling process: a stack of their own, a TLS descriptor
// of their own (the slot the main thread's %gs names), and a tid word the
// kernel sets at creation and clears with a futex wake at exit.
struct uthread {
	volatile u32 tid;
	unsigned long stack;
	unsigned int tls[4]; // the thread's TLS block; %gs:0 reads tls[0]
};
// 0 or a negated error; fn's result is the thread's exit code.
long uthread_start(struct uthread *t, int (*fn)(void *), void *arg);
// Waits until the thread has exited (its tid word is cleared).
void uthread_join(struct uthread *t);
// The calling thread's TLS word 0 (its own slot through %gs).
unsigned int uthread_tls_word(void);
// The processor's spin-wait hint. A loop that waits for another CPU must
// use it: an emulator that runs the processors in turn switches at it, and a
// loop without it can keep the CPU it waits for from ever running.
static inline void ucpu_relax(void) { __asm__ __volatile__("pause" : : : "memory"); }
// Busy work that the compiler cannot remove; it gives the hint above now and
// then, so a spinning child does not stall the other processors' tasks.
void uspin(unsigned long loops);

// Runs fn in a forked child that exits with its result; gives the wait
// status (or -1 when the fork or wait failed).
int run_child(int (*fn)(void *), void *arg);
// The same in two steps, for a parent that acts while the child runs:
// the child's id, then its exit code (-1 when it did not exit).
long spawn_child(int (*fn)(void *), void *arg);
int child_exit_code(long pid);
// Waits (up to five seconds) until the process sleeps interruptibly, as
// its stat file under the proc mount at proc says.
bool wait_sleeping(const char *proc, long pid);
void usleep_ms(long ms);
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)

// Benchmarks in guest time: the time-stamp counter, and the figures
// printed as the kernel's benchmarks print theirs, "bench NAME WHAT: OPS
// ops, NS ns/op, RATE ops/s". bench_start takes the name and the counter's
// rate in kHz from argv[1].
unsigned long long urdtsc(void);
void bench_start(const char *name, int argc, char **argv);
void bench_report(const char *what, unsigned long ops, unsigned long long cycles);
// Before a ping-pong between the caller and a process or thread it has just
// started, with the other side asleep waiting for the first message. A new
// task starts one virtual slice behind its creator, which for two tasks is
// exactly the lead a woken task needs to preempt: whether each wake-up
// preempts would hang on a few instructions of the set-up, and the figure
// would jump between two values as unrelated code changes. The caller runs
// a few milliseconds first, so every run starts past that edge.
void bench_settle_pair(void);
// Runs fn(arg) with the stack pointer at the same place in its page on
// every boot. A forked child's frames write either its parent's stack page
// (one copy on write) or, past a page boundary, a page the parent never
// touched (one more fault and a cleared page per child). The stack top is
// placed at random within its page, so a loop of forks would pay one or the
// other from boot to boot.
void bench_on_settled_stack(void (*fn)(const char *), const char *arg);
// "bench NAME WHAT: X.XXX bytes/instruction": one instruction is one
// nanosecond under -icount shift=0.
void bench_bandwidth(const char *what, unsigned long long bytes, unsigned long long cycles);
// Writes all of len bytes with call nr (__NR_write), or reads all of them
// (__NR_read); false on an error or the end of the data.
bool ufull(long nr, long fd, void *p, long len);

// Checks: each counts a pass or a failure, and a failure is printed.
extern int checks_passed, checks_failed;
void check(bool ok, const char *what, const char *file, int line);
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ(a, b)                                                                       \
	do {                                                                                 \
		long __a = (long)(a), __b = (long)(b);                                       \
		if (__a != __b)                                                              \
			uprintf("  %s = %ld, %s = %ld\n", #a, __a, #b, __b);                 \
		check(__a == __b, #a " == " #b, __FILE__, __LINE__);                         \
	} while (0)

// The program's body; a group of checks is announced with its name.
int test_main(int argc, char **argv);
void group(const char *name);

// The socket calls through their multiplexer (socketcall, 102): the
// sub-call number of <kavix/socket.h> and up to six arguments.
static inline long usock(int call, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	long args[6] = {a, b, c, d, e, f};
	return sc(__NR_socketcall, call, (long)args);
}
