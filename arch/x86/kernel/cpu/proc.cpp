// /proc/cpuinfo: the sequence of online processors, one identification
// record's text each, as the operations the proc entry opens.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/percpu.h>
#include <kavix/seq_file.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/cpufreq.h>
#include <asm/smp.h>

// Names of the feature bits as /proc/cpuinfo prints them; a null entry is
// never printed.
const char *const x86_cap_flags[NCAPINTS * 32] = {
	// word 0: CPUID leaf 1, EDX
	"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
	"cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
	"pat", "pse36", "pn", "clflush", nullptr, "dts", "acpi", "mmx",
	"fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
	// word 1: CPUID 0x80000001, EDX
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "mp", "nx", nullptr, "mmxext", nullptr,
	nullptr, "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
	// word 2: Transmeta 0x80860001, EDX
	"recovery", "longrun", nullptr, "lrti", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 3: kernel-defined
	"cxmmx", "k6_mtrr", "cyrix_arr", "centaur_mcr", nullptr, nullptr, nullptr, nullptr,
	"constant_tsc", "up", nullptr, "arch_perfmon", "pebs", "bts", nullptr, "sync_rdtsc",
	"rep_good", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 4: CPUID leaf 1, ECX
	"pni", nullptr, nullptr, "monitor", "ds_cpl", "vmx", "smx", "est",
	"tm2", "ssse3", "cid", nullptr, nullptr, "cx16", "xtpr", nullptr,
	nullptr, nullptr, "dca", "sse4_1", "sse4_2", nullptr, nullptr, "popcnt",
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 5: VIA/Centaur 0xC0000001, EDX
	nullptr, nullptr, "rng", "rng_en", nullptr, nullptr, "ace", "ace_en",
	"ace2", "ace2_en", "phe", "phe_en", "pmm", "pmm_en", nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 6: CPUID 0x80000001, ECX
	"lahf_lm", "cmp_legacy", "svm", "extapic", "cr8_legacy", "abm", "sse4a", "misalignsse",
	"3dnowprefetch", "osvw", "ibs", "sse5", "skinit", "wdt", nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 7: scattered leaves
	"ida", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// The array takes its size from NCAPINTS, so a short table would be filled up with nulls without
// complaint. This stops the build when NCAPINTS is no longer 8, the number of words named above.
static_assert(ARRAY_SIZE(x86_cap_flags) == 256);

// Indexed by bit number of x86_power. Only the first nine entries are given; bits 9 to 31 are
// null, and show_cpuinfo prints those as a number.
const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", // bit 8: constant TSC, shown as a flag already
};

DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);

// Relies on a seq_file pointer called m being in scope where it is used.
#define out(...) seq_printf(m, __VA_ARGS__)

// Prints one record. v is the cpu_info pointer that c_start or c_next returned, and the processor
// number comes from the record itself, not from the position.
int show_cpuinfo(struct seq_file *m, void *v)
{
	const struct cpuinfo_x86 *c = (const struct cpuinfo_x86 *)v;
	int cpu = c->cpu_index;
	int fpu_exception;

	out("processor\t: %d\n"
	    "vendor_id\t: %s\n"
	    "cpu family\t: %d\n"
	    "model\t\t: %d\n"
	    "model name\t: %s\n",
	    cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
	    c->x86_model_id[0] ? c->x86_model_id : "unknown");

	// A stepping of 0 is believed only if the CPUID level is not negative. With x86_mask 0 and
	// cpuid_level -1 the line says "unknown".
	if (c->x86_mask || c->cpuid_level >= 0)
		out("stepping\t: %d\n", c->x86_mask);
	else
		out("stepping\t: unknown\n");

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = cpufreq_quick_get(cpu);
		// A zero answer means no frequency is known for this processor, so the common cpu_khz is
		// shown instead.
		if (!freq)
			freq = cpu_khz;
		// The value is in kHz. 2400005 gives 2400 and 5, and the zero padding makes that
		// "2400.005" and not "2400.5".
		out("cpu MHz\t\t: %u.%03u\n", freq / 1000, (freq % 1000));
	}

	// A negative size leaves the line out; a size of 0 is still printed.
	if (c->x86_cache_size >= 0)
		out("cache size\t: %d KB\n", c->x86_cache_size);

	// A single-core processor without sibling threads gets none of these four lines, so readers
	// cannot count on them.
	if (c->x86_max_cores * smp_num_siblings > 1) {
		int siblings = cpus_weight(per_cpu(cpu_core_map, cpu));
		out("physical id\t: %d\n", c->phys_proc_id);
		out("siblings\t: %d\n", siblings);
		out("core id\t\t: %d\n", c->cpu_core_id);
		out("cpu cores\t: %d\n", c->booted_cores);
	}

	// The FPU reports its errors as exceptions whenever it is present.
	fpu_exception = c->hard_math;
	// hlt_works_ok is the one field here with the opposite sense to its label, hence the swapped
	// "no" and "yes". The flags line is left open: the two loops below append to it, and the
	// newline that starts the bogomips text closes it.
	out("fdiv_bug\t: %s\n"
	    "hlt_bug\t\t: %s\n"
	    "f00f_bug\t: %s\n"
	    "coma_bug\t: %s\n"
	    "fpu\t\t: %s\n"
	    "fpu_exception\t: %s\n"
	    "cpuid level\t: %d\n"
	    "wp\t\t: %s\n"
	    "flags\t\t:",
	    c->fdiv_bug ? "yes" : "no", c->hlt_works_ok ? "no" : "yes", c->f00f_bug ? "yes" : "no",
	    c->coma_bug ? "yes" : "no", c->hard_math ? "yes" : "no", fpu_exception ? "yes" : "no", c->cpuid_level,
	    c->wp_works_ok ? "yes" : "no");

	// The index is word * 32 + bit, the same number cpu_has takes: bit 11 of word 1 is 43,
	// "syscall". A bit that is set but has no name is skipped.
	for (int i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i] != nullptr)
			out(" %s", x86_cap_flags[i]);

	for (int i = 0; i < 32; i++) {
		if (c->x86_power & (1u << i)) {
			// Unlike the feature bits, a power bit without a name is shown, bit 9 as " [9]". An
			// empty name prints nothing at all, not even the space.
			if (i < (int)ARRAY_SIZE(x86_power_flags) && x86_power_flags[i])
				out("%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
			else
				out(" [%d]", i);
		}
	}

	// The 1000 stands for the ticks per second. Dividing the constants first avoids a product that
	// could overflow 32 bits. A loops_per_jiffy of 2394561 gives 2394561 / 500 = 4789 and (2394561
	// / 5) % 100 = 12, so "4789.12".
	out("\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / 1000),
	    (c->loops_per_jiffy / (5000 / 1000)) % 100);
	out("clflush size\t: %u\n\n", c->x86_clflush_size);
	return 0;
}
#undef out

// Position = CPU number: 0 starts at the first online CPU; past the last
// possible CPU or at an offline one the listing ends.
static void *c_start(struct seq_file *, loff_t *pos)
{
	// The position is written back, so that c_next goes on from the processor really shown when
	// CPU 0 is offline.
	if (*pos == 0)
		*pos = __first_cpu(&cpu_online_map);
	// The range test has to come first, because cpu_online looks the number up in a bitmap of
	// limited size.
	if (*pos >= 0 && *pos < NR_CPUS && cpu_online(*pos))
		return &per_cpu(cpu_info, *pos);
	return nullptr;
}

// Moves to the next online number and lets c_start check it. With CPUs 0 and 2 online the position
// goes from 0 to 2 and then out of range, which ends the listing.
static void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	*pos = __next_cpu((int)*pos, &cpu_online_map);
	return c_start(m, pos);
}

// c_start takes no lock or reference, so there is nothing to give back.
static void c_stop(struct seq_file *, void *) {}

// seq_file may call start again with a saved position when a read is continued, so start must be
// able to resume at a later CPU, not only at 0.
const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
