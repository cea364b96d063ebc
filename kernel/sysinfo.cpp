// The sysinfo call: uptime, loads, memory and process counts, the caller's
// environment's own uptime, loads and process count inside a container.
#include <kavix/sysinfo.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/mm.h>
#include <kavix/ve.h>
#include <kavix/virtinfo.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/page.h>

// Figures that do not fit in 32 bits with a unit of one byte are given in
// pages.
KAPI long sys_sysinfo(struct sysinfo *info)
{
	struct sysinfo val;
	memset(&val, 0, sizeof(val));
	struct timespec tp;
	ktime_get_ts(&tp);
	monotonic_to_bootbased(&tp);
	ve_relative_clock(&tp);
	val.uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
	struct ve_struct *env = get_exec_env();
	const unsigned long *avg = avenrun;
	if (ve_is_super(env)) {
		val.procs = (unsigned short)nr_threads;
	} else {
		val.procs = (unsigned short)atomic_read(&env->pcounter);
		avg = env->avenrun;
	}
	for (int i = 0; i < 3; i++)
		val.loads[i] = avg[i] << (SI_LOAD_SHIFT - FSHIFT);
	si_meminfo(&val);
	si_swapinfo(&val);
	// The container layer may rewrite the record; a refusal leaves it in
	// pages, and the caller still gets it.
	const bool refused = virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_SYSINFO, &val) & VIRTNOTIFY_FAIL;
	unsigned long mem_total = val.totalram + val.totalswap;
	// Byte units only when every figure still fits a 32-bit word.
	if (!refused && mem_total >= val.totalram && mem_total < (~0UL >> PAGE_SHIFT) &&
	    val.totalhigh + val.totalram >= val.totalram) {
		unsigned int bitcount = 0;
		while (val.mem_unit > 1) {
			bitcount++;
			val.mem_unit >>= 1;
		}
		val.totalram <<= bitcount;
		val.freeram <<= bitcount;
		val.sharedram <<= bitcount;
		val.bufferram <<= bitcount;
		val.totalswap <<= bitcount;
		val.freeswap <<= bitcount;
		val.totalhigh <<= bitcount;
		val.freehigh <<= bitcount;
		val.mem_unit = 1;
	}
	if (copy_to_user(info, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}
