// Task statistics: the fixed record (version 6) of a task's or a thread
// group's delays, CPU times, memory integrals, I/O counters and context
// switches, as the "TASKSTATS" generic netlink family serves it to queries
// and to listeners of task exits.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

#define TASKSTATS_VERSION 6
#define TS_COMM_LEN 32

// The wire format (native byte order).
struct taskstats {
	u16 version;
	u32 ac_exitcode; // of the group leader
	u8 ac_flag;      // the BSD accounting flags
	u8 ac_nice;
	// Delay accounting: waits for a CPU, for block I/O, for swap-in (counts
	// and ns totals; a total that would wrap reads 0).
	u64 cpu_count __aligned(8);
	u64 cpu_delay_total;
	u64 blkio_count, blkio_delay_total;
	u64 swapin_count, swapin_delay_total;
	u64 cpu_run_real_total;    // ns, from user + system time
	u64 cpu_run_virtual_total; // ns, the scheduler's own measure
	char ac_comm[TS_COMM_LEN];
	u8 ac_sched; // scheduling policy
	u8 ac_pad[3];
	u32 ac_uid __aligned(8);
	u32 ac_gid, ac_pid, ac_ppid;
	u32 ac_btime;              // start, seconds since the epoch
	u64 ac_etime __aligned(8); // elapsed, us
	u64 ac_utime, ac_stime;    // us
	u64 ac_minflt, ac_majflt;
	u64 coremem, virtmem;        // accumulated RSS and virtual memory, MB-us
	u64 hiwater_rss, hiwater_vm; // KB
	u64 read_char, write_char, read_syscalls, write_syscalls;
	u64 read_bytes, write_bytes, cancelled_write_bytes;
	u64 nvcsw, nivcsw;
	u64 ac_utimescaled, ac_stimescaled; // us
	u64 cpu_scaled_run_real_total;      // ns
};
static_assert(sizeof(struct taskstats) == 312, "the taskstats record is 312 bytes");
static_assert(__builtin_offsetof(struct taskstats, cpu_count) == 16 &&
	      __builtin_offsetof(struct taskstats, ac_comm) == 80 && __builtin_offsetof(struct taskstats, ac_uid) == 120 &&
	      __builtin_offsetof(struct taskstats, ac_btime) == 136 && __builtin_offsetof(struct taskstats, ac_etime) == 144 &&
	      __builtin_offsetof(struct taskstats, nvcsw) == 272 &&
	      __builtin_offsetof(struct taskstats, cpu_scaled_run_real_total) == 304);

// The family's commands and attributes.
enum { TASKSTATS_CMD_UNSPEC, TASKSTATS_CMD_GET, TASKSTATS_CMD_NEW };
enum { TASKSTATS_TYPE_UNSPEC, TASKSTATS_TYPE_PID, TASKSTATS_TYPE_TGID, TASKSTATS_TYPE_STATS,
       TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_AGGR_TGID };
enum { TASKSTATS_CMD_ATTR_UNSPEC, TASKSTATS_CMD_ATTR_PID, TASKSTATS_CMD_ATTR_TGID,
       TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK };
#define TASKSTATS_CMD_ATTR_MAX TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK
#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1
// A CPU list longer than this is refused.
#define TASKSTATS_CPUMASK_MAXLEN (100 + 6 * 32)

// A control group's tasks by state (the group command's record).
struct cgroupstats {
	u64 nr_sleeping, nr_running, nr_stopped, nr_uninterruptible, nr_io_wait;
};
static_assert(sizeof(struct cgroupstats) == 40);
enum { CGROUPSTATS_CMD_UNSPEC = 3, CGROUPSTATS_CMD_GET, CGROUPSTATS_CMD_NEW };
enum { CGROUPSTATS_TYPE_UNSPEC, CGROUPSTATS_TYPE_CGROUP_STATS };
enum { CGROUPSTATS_CMD_ATTR_UNSPEC, CGROUPSTATS_CMD_ATTR_FD };
#define CGROUPSTATS_CMD_ATTR_MAX CGROUPSTATS_CMD_ATTR_FD

struct task_struct;
// The family's halves below the netlink layer: the records of a pid or a
// thread group as the caller may see them (-ESRCH for one that is not
// there, or not in the caller's environment), and (de)registering a port
// as an exit listener of the CPUs of a list (-E2BIG, -EINVAL, -EPERM).
KAPI [[nodiscard]] int fill_pid(pid_t pid, struct task_struct *tsk, struct taskstats *stats);
KAPI [[nodiscard]] int fill_tgid(pid_t tgid, struct task_struct *first, struct taskstats *stats);
KAPI [[nodiscard]] int taskstats_listen(pid_t port, const char *cpulist, size_t len, bool add);
