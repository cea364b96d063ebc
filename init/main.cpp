// The start-up spine: start_kernel enters every subsystem once, in a fixed
// order, then rest_init starts the first kernel threads and kernel_init runs
// the initialisation calls and executes the first user program. The handling
// of command-line words and the start-up options lives here too.
#include <kavix/init.h>
#include <kavix/cgroup.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/moduleparam.h>
#include <kavix/cmdline.h>
#include <kavix/extable.h>
#include <kavix/sched.h>
#include <kavix/reboot.h>
#include <kavix/pid_namespace.h>
#include <kavix/kthread.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/selftest.h>
#include <kavix/bench.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/preempt.h>
#include <kavix/ktime.h>
#include <kavix/bootmem.h>
#include <kavix/percpu.h>
#include <kavix/beancounter.h>
#include <kavix/calibrate.h>
#include <kavix/mm.h>
#include <kavix/pid_namespace.h>
#include <kavix/workqueue.h>
#include <asm/page.h>
#include <kavix/prio_tree.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <asm/sections.h>
#include <asm/smp.h>
#include <asm/io_apic.h>
#include <kavix/cpu.h>

// Takes the boot processor from its first C code, with interrupts off, to an idle loop beside a
// running user program. The command line is read twice: an early pass over a scratch copy, then a
// full pass that cuts up static_command_line in place. Words no option takes gather in argv_init
// and envp_init, which run_init_process later hands to the program. start_kernel works alone until
// rest_init creates kernel_init, which brings up the other processors, runs the initcalls and
// tries the candidate programs in turn. The order of calls matters throughout, as later steps use
// what earlier ones set up.
char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
static char *static_command_line;

static char *execute_command;
static char *ramdisk_execute_command;

unsigned int reset_devices;
int initcall_debug;
int system_state; // SYSTEM_BOOTING
bool early_boot_irqs_enabled;
unsigned int max_cpus = NR_CPUS;
int nosoftlockup;

struct task_struct *kthreadd_task;

// The arrays have two slots more than the limit: index 32 is the last one usable and 33 holds the
// terminator. The store made after an overflow lands in 33, still inside the array, and
// start_kernel panics before the array is used.
constexpr int MAX_INIT_ARGS = 32;
constexpr int MAX_INIT_ENVS = 32;
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=kavix", nullptr};
// Set while words are parsed, when the console is not up yet; start_kernel panics with it after
// console_init.
static const char *panic_later, *panic_param;

// ---- Start-up options of the spine itself ----

static int __init nosmp(char *str)
{
	max_cpus = 0;
	skip_ioapic_setup = 1;
	// Early options return 0 for success, and do_early_param warns on anything else. The __setup
	// handlers below work the other way round: 1 means the word was taken.
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus_setup(char *str)
{
	// A word without a number keeps the limit it had.
	int n = max_cpus;
	get_option(&str, &n);
	max_cpus = n;
	if (max_cpus == 0)
		skip_ioapic_setup = 1;
	return 0;
}
early_param("maxcpus", maxcpus_setup);

static int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init debug_kernel(char *str)
{
	// Options are matched by prefix, so "debugfs" would arrive here with "fs" left over; returning
	// 0 leaves such a word to others.
	if (*str)
		return 0;
	console_loglevel = 10;
	return 1;
}
__setup("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
	if (*str)
		return 0;
	console_loglevel = 4;
	return 1;
}
__setup("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
	get_option(&str, &console_loglevel);
	return 1;
}
__setup("loglevel=", loglevel);

// Drops the arguments gathered so far, so only words after "init=" or "rdinit=" reach the program:
// "foo init=/bin/sh bar" runs /bin/sh with the single argument "bar". The environment is kept.
static void __init clear_init_args(void)
{
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

static int __init init_setup(char *str)
{
	// Points into static_command_line, which is allocated for good, so the string is still there
	// when init_post runs.
	execute_command = str;
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init initcall_debug_setup(char *str)
{
	initcall_debug = 1;
	return 1;
}
__setup("initcall_debug", initcall_debug_setup);

static int __init nosoftlockup_setup(char *str)
{
	nosoftlockup = 1;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

// ---- Command-line words ----

// Offers a word to the named (non-early) options; 1 when one took it.
static int __init obsolete_checksetup(char *line)
{
	// An early match is only remembered while the scan goes on, because a later non-early option
	// of the same name must still get the word.
	int had_early_param = 0;
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (strncmp(line, p->str, n))
			continue;
		if (p->early) {
			// Already handled by the early pass; a longer word (like
			// "earlyfoo" for "early") is not this option.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = 1;
		} else if (!p->setup_func) {
			printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// Words nobody claimed become the first program's arguments and environment.
static int __init unknown_bootoption(char *param, char *val)
{
	// parse_args cut the word at '=' and may have stripped a leading quote.
	if (val) {
		// Undoes the cut, since handlers such as "init=" expect the whole word. For foo="a b" the
		// value starts two bytes behind the name's end, so the text moves back over the quote and
		// the word reads foo=a b.
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
			val--;
		}
	}

	if (obsolete_checksetup(param))
		return 0;

	// A module parameter of a module that is not built in.
	const char *dot = strchr(param, '.');
	// Only a dot in the name counts: "mod.opt=1" is reported and dropped, while the dot in
	// "file=a.b" lies behind val and the word is kept.
	if (dot && (!val || dot < val)) {
		printk(KERN_ERR "Unknown boot option `%s': ignoring\n", param);
		return 0;
	}

	if (panic_later)
		return 0;

	if (val) {
		size_t namelen = val - param - 1;
		int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "Too many boot env vars at `%s'";
				panic_param = param;
			}
			// Compares the name together with its '=', so "TERM=vt100" replaces the default
			// "TERM=kavix" in place, while "TERMINAL=x" gets a slot of its own.
			if (!strncmp(param, envp_init[i], namelen + 1))
				break;
		}
		envp_init[i] = param;
	} else {
		int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "Too many boot init vars at `%s'";
				panic_param = param;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

static int __init do_early_param(char *param, char *val)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		// Early options need the exact name, unlike the prefix match in obsolete_checksetup. A
		// "console" word is also offered to "earlycon".
		if ((p->early && strcmp(param, p->str) == 0) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				printk(KERN_WARNING "Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

KAPI void __init parse_early_param(void)
{
	static __initdata int done = 0;
	static __initdata char tmp_cmdline[COMMAND_LINE_SIZE];

	// Repeated calls do nothing, so each early handler sees its words once.
	if (done)
		return;
	// parse_args writes NULs into the text it splits, so it gets a copy and boot_command_line
	// stays whole.
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_args("early options", tmp_cmdline, nullptr, 0, do_early_param);
	done = 1;
}

static void __init setup_command_line(char *command_line)
{
	// Two copies: one of the line as the loader passed it, which stays intact, and one of the line
	// from setup_arch, which parse_args will cut up.
	saved_command_line = (char *)alloc_bootmem(strlen(boot_command_line) + 1);
	static_command_line = (char *)alloc_bootmem(strlen(command_line) + 1);
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

// ---- Processors and per-CPU data ----

unsigned long __per_cpu_offset[NR_CPUS];

static void __init setup_per_cpu_areas(void)
{
	unsigned long size = __per_cpu_end - __per_cpu_start;
	// Each area must hold the built-in variables and still leave the reserve for those of modules.
	BUG_ON(size + PERCPU_MODULE_RESERVE > PERCPU_AREA_SIZE);
	int n = cpus_weight(cpu_possible_map);
	char *ptr = (char *)__alloc_bootmem(PERCPU_AREA_SIZE * n, PAGE_SIZE, 16UL << 20);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		// The distance from the linked template to this processor's copy: with the template at
		// 0x1000 and the copy at 0x5000 it is 0x4000, and adding it to a variable's linked address
		// gives the copy's address.
		__per_cpu_offset[cpu] = ptr - __per_cpu_start;
		// Copies the template as it is now; a value written to the template later does not reach
		// the areas.
		memcpy(ptr, __per_cpu_start, size);
		ptr += PERCPU_AREA_SIZE;
	}
}

static void __init boot_cpu_init(void)
{
	int cpu = smp_processor_id();
	cpu_set(cpu, cpu_online_map);
	cpu_set(cpu, cpu_present_map);
	cpu_set(cpu, cpu_possible_map);
}

KAPI void __init smp_setup_processor_id(void) {}

static void __init smp_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_present(cpu))
			continue;
		// The boot processor is already online, so a limit of 0 or 1 stops here before any other
		// is started.
		if ((unsigned)num_online_cpus() >= max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up(cpu);
	}
	printk(KERN_INFO "Brought up %ld CPUs\n", (long)num_online_cpus());
	smp_ops.smp_cpus_done(max_cpus);
}

// ---- Initialisation calls ----

static void __init do_initcalls(void)
{
	// The level each call must return with. A deviation is reported and put right below, so that
	// one faulty call does not upset those after it.
	int count = preempt_count();

	for (initcall_t *call = __initcall_start; call < __initcall_end; call++) {
		long long t0 = 0;
		if (initcall_debug) {
			printk("Calling initcall 0x%p", *call);
			print_fn_descriptor_symbol(": %s()", *call);
			printk("\n");
			t0 = ktime_get();
		}

		int result = (*call)();

		if (initcall_debug) {
			long long delta = ktime_get() - t0;
			printk("initcall 0x%p", *call);
			print_fn_descriptor_symbol(": %s()", *call);
			printk(" returned %d.\n", result);
			// Shifting by 20 divides nanoseconds by 1048576, close to a millisecond: 5000000 ns
			// shows as 4.
			printk("initcall 0x%p ran for %Ld msecs: ", *call, (long long)(delta >> 20));
			print_fn_descriptor_symbol("%s()\n", *call);
		}

		const char *msg = nullptr;
		char msgbuf[40];
		// Failures are reported only with "initcall_debug", and -ENODEV not even then, as it just
		// means the hardware is absent.
		if (result && result != -ENODEV && initcall_debug) {
			scnprintf(msgbuf, sizeof(msgbuf), "error code %d", result);
			msg = msgbuf;
		}
		if (preempt_count() != count) {
			msg = "preemption imbalance";
			preempt_count() = count;
		}
		if (irqs_disabled()) {
			msg = "disabled interrupts";
			local_irq_enable();
		}
		if (msg) {
			printk(KERN_WARNING "initcall at 0x%p", *call);
			print_fn_descriptor_symbol(": %s()", *call);
			printk(": returned with %s\n", msg);
		}
	}

	// Wait for the work the calls queued.
	flush_scheduled_work();
}

static void __init do_basic_setup(void)
{
	init_ve_system();
	// Has to precede do_initcalls, whose calls may queue work and which ends by flushing it.
	init_workqueues();
	usermodehelper_init();
	driver_init();
	init_irq_proc();
	do_initcalls();
}

static void __init do_pre_smp_initcalls(void)
{
	migration_init();
	spawn_ksoftirqd();
}

// ---- The first user program ----

static int run_init_process(const char *init_filename)
{
	// kernel_execve returns only on failure, so for the callers any return means trying the next
	// candidate.
	argv_init[0] = init_filename;
	return kernel_execve(init_filename, argv_init, envp_init);
}

// Kept out of line and outside the init section because it frees that section, kernel_init's own
// code included, and must go on running afterwards. It never returns: a program takes over or the
// kernel panics.
static noinline int init_post(void)
{
	free_initmem();
	unlock_kernel();
	system_state = SYSTEM_RUNNING;

	// Expected to become descriptor 0, which the two sys_dup calls copy to 1 and 2 for standard
	// output and error. A descriptor left open by an earlier step would shift this.
	if (sys_open("/dev/console", O_RDWR, 0) < 0)
		printk(KERN_WARNING "Warning: unable to open an initial console.\n");
	(void)sys_dup(0);
	(void)sys_dup(0);

	if (ramdisk_execute_command) {
		run_init_process(ramdisk_execute_command);
		printk(KERN_WARNING "Failed to execute %s\n", ramdisk_execute_command);
	}
	if (execute_command) {
		run_init_process(execute_command);
		printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", execute_command);
	}
	run_init_process("/sbin/init");
	run_init_process("/etc/init");
	run_init_process("/bin/init");
	run_init_process("/bin/sh");

	panic("No init found.  Try passing init= option to kernel.");
}

static int __init kernel_init(void *unused)
{
	lock_kernel();
	cpumask_t all = CPU_MASK_ALL;
	set_cpus_allowed(current, all);

	init_pid_ns_set_child_reaper(current);
	__set_special_pids(1);
	cad_pid = get_pid(task_pid(current));

	smp_ops.smp_prepare_cpus(max_cpus);
	// Runs while the boot processor is still the only one up, ahead of smp_init.
	do_pre_smp_initcalls();
	smp_init();
	fairsched_init_late();
	sched_init_smp();
	cpuset_init_smp();
	do_basic_setup();

	if (!ramdisk_execute_command)
		ramdisk_execute_command = (char *)"/init";
	// This test has to follow do_basic_setup, whose initcalls include populate_rootfs. Without the
	// file, even one named by "rdinit=", the ramdisk command is dropped and prepare_namespace sets
	// up the root instead.
	if (sys_access(ramdisk_execute_command, 0) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}

	zokelan_init();
	init_post();
	return 0;
}

// Stays resident: the boot processor ends here as its idle task.
static noinline __noreturn void rest_init(void)
{
	// Created first so that it gets process ID 1, with kthreadd after it. kernel_init begins by
	// taking the kernel lock held here since start_kernel, so it waits while kthreadd_task is
	// being set.
	kernel_thread(kernel_init, nullptr, CLONE_FS | CLONE_SIGHAND);
	int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_pid(pid);
	unlock_kernel();

	init_idle_bootup_task(current);
	schedule();
	cpu_idle();
}

KAPI void __init start_kernel(void)
{
	char *command_line;

	smp_setup_processor_id();
	prepare_ve0_process(&init_task);
	init_ve0();
	cgroup_init_early();

	local_irq_disable();
	lock_kernel();
	ub_init_early();
	tick_init();
	boot_cpu_init();
	page_address_init();
	// Sends only the level prefix, which then applies to the banner, as that string carries none.
	printk(KERN_NOTICE);
	printk("%s", kavix_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_per_cpu_areas();
	smp_ops.smp_prepare_boot_cpu();

	sched_init();
	build_all_zonelists();
	page_alloc_init();
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	// Must precede the full parse, where obsolete_checksetup counts words of early options as
	// already dealt with.
	parse_early_param();
	parse_args("Booting kernel", static_command_line, const_cast<kernel_param *>(__start___param),
		   __stop___param - __start___param, unknown_bootoption);
	// An option handler may have enabled interrupts, and the code that sets up traps and
	// interrupts has not run yet.
	if (!irqs_disabled()) {
		printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}
	sort_main_extable();
	trap_init();
	rcu_init();
	PVOP_VCALL(pv_irq_ops.init_IRQ);
	pidhash_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	profile_init();
	if (!irqs_disabled())
		printk("start_kernel(): bug: interrupts were enabled early\n");
	early_boot_irqs_enabled = true;
	local_irq_enable();

	console_init();
	if (panic_later)
		panic(panic_later, panic_param);

	// Memory below min_low_pfn was already in use at boot, so an image there may be overwritten.
	// With 4 KB pages and min_low_pfn 0x1000 the limit is 0x1000000, and an image at 0x800000 is
	// given up; populate_rootfs then unpacks just the linked archive.
	if (initrd_start && !initrd_below_start_ok && __pa(initrd_start) < (min_low_pfn << PAGE_SHIFT)) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
		       __pa(initrd_start), min_low_pfn << PAGE_SHIFT);
		initrd_start = 0;
	}
	vfs_caches_init_early();
	cpuset_init_early();
	mem_init();
	kmem_cache_init();
	if (late_time_init)
		late_time_init();
	calibrate_delay();
	pidmap_init();
	pgtable_cache_init();
	prio_tree_init();
	anon_vma_init();
	if (efi_enabled)
		efi_enter_virtual_mode();
	fork_init(num_physpages);
	proc_caches_init();
	ub_init_late();
	buffer_init();
	unnamed_dev_init();
	key_init();
	vfs_caches_init(num_physpages);
	radix_tree_init();
	signals_init();
	page_writeback_init();
	prepare_ve0_proc_root();
	prepare_ve0_sysctl();
	proc_root_init();
	cgroup_init();
	cpuset_init();
	taskstats_init_early();
	delayacct_init();

	check_bugs();

	acpi_early_init();
	ub_init_pbc();

	// Test builds check what start-up has built so far before the first
	// threads start; without "selftest=" this does nothing.
	run_selftests();
	run_benchmarks();

	rest_init();
}
