// Cache sizes of Intel processors at identification: deterministic leaf 4
// where it exists, the leaf-2 descriptor bytes otherwise (and for the trace
// cache); and the leaf-4 descriptions the sysfs export reads, emulated from
// the extended leaves on AMD processors.
#include <asm/cacheinfo.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/cpufeature.h>
#include <asm/percpu.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>

enum cache_kind : u8 { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

struct cache_descriptor {
	u8 descriptor;
	u8 kind;
	u16 size; // KB, or K micro-ops for the trace cache
};

static constexpr cache_descriptor cache_table[] = {
	{0x06, LVL_1_INST, 8},	   {0x08, LVL_1_INST, 16},   {0x0a, LVL_1_DATA, 8},	{0x0c, LVL_1_DATA, 16},
	{0x22, LVL_3, 512},	   {0x23, LVL_3, 1024},	     {0x25, LVL_3, 2048},	{0x29, LVL_3, 4096},
	{0x2c, LVL_1_DATA, 32},	   {0x30, LVL_1_INST, 32},   {0x39, LVL_2, 128},	{0x3a, LVL_2, 192},
	{0x3b, LVL_2, 128},	   {0x3c, LVL_2, 256},	     {0x3d, LVL_2, 384},	{0x3e, LVL_2, 512},
	{0x3f, LVL_2, 256},	   {0x41, LVL_2, 128},	     {0x42, LVL_2, 256},	{0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},	   {0x45, LVL_2, 2048},	     {0x46, LVL_3, 4096},	{0x47, LVL_3, 8192},
	{0x49, LVL_3, 4096},	   {0x4a, LVL_3, 6144},	     {0x4b, LVL_3, 8192},	{0x4c, LVL_3, 12288},
	{0x4d, LVL_3, 16384},	   {0x60, LVL_1_DATA, 16},   {0x66, LVL_1_DATA, 8},	{0x67, LVL_1_DATA, 16},
	{0x68, LVL_1_DATA, 32},	   {0x70, LVL_TRACE, 12},    {0x71, LVL_TRACE, 16},	{0x72, LVL_TRACE, 32},
	{0x73, LVL_TRACE, 64},	   {0x78, LVL_2, 1024},	     {0x79, LVL_2, 128},	{0x7a, LVL_2, 256},
	{0x7b, LVL_2, 512},	   {0x7c, LVL_2, 1024},	     {0x7d, LVL_2, 2048},	{0x7f, LVL_2, 512},
	{0x82, LVL_2, 256},	   {0x83, LVL_2, 512},	     {0x84, LVL_2, 1024},	{0x85, LVL_2, 2048},
	{0x86, LVL_2, 512},	   {0x87, LVL_2, 1024},	     {0x00, 0, 0},
};
static_assert(ARRAY_SIZE(cache_table) == 51, "50 descriptors and the end mark");

unsigned short num_cache_leaves;
DEFINE_PER_CPU(u8, cpu_llc_id) = 0xff;

// Adds one descriptor byte's cache to the per-kind sums; unknown bytes are
// ignored.
KAPI void cache_descriptor_add(u8 des, unsigned int sums[6])
{
	for (const cache_descriptor *d = cache_table; d->descriptor; d++) {
		if (d->descriptor == des) {
			sums[d->kind] += d->size;
			return;
		}
	}
}

// The descriptor bytes of one leaf-2 round: byte 0 of EAX is the repeat
// count; a register with bit 31 set holds no descriptors.
KAPI void cache_descriptors_decode(const unsigned int regs[4], unsigned int sums[6])
{
	for (int j = 0; j < 4; j++) {
		if (regs[j] & (1u << 31))
			continue;
		for (int k = 0; k < 4; k++) {
			if (j == 0 && k == 0)
				continue;
			cache_descriptor_add((u8)(regs[j] >> (8 * k)), sums);
		}
	}
}

static int find_num_cache_leaves(void)
{
	unsigned int eax, ebx, ecx, edx;
	int i = -1;
	do {
		++i;
		cpuid_count(4, i, &eax, &ebx, &ecx, &edx);
	} while ((eax & 0x1f) != 0);
	return i;
}

unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	bool have_l2_id = false, have_l3_id = false;
	static bool is_initialized;

	if (c->cpuid_level > 3) {
		if (!is_initialized) {
			num_cache_leaves = find_num_cache_leaves();
			is_initialized = true;
		}
		for (int i = 0; i < num_cache_leaves; i++) {
			unsigned int eax, ebx, ecx, edx;
			cpuid_count(4, i, &eax, &ebx, &ecx, &edx);
			if ((eax & 0x1f) == 0)
				continue;
			unsigned level = (eax >> 5) & 7;
			unsigned sharing = ((eax >> 14) & 0xfff) + 1;
			unsigned long size = (unsigned long)(ecx + 1) * ((ebx & 0xfff) + 1) *
					     (((ebx >> 12) & 0x3ff) + 1) * (((ebx >> 22) & 0x3ff) + 1);
			switch (level) {
			case 1:
				if ((eax & 0x1f) == 1)
					new_l1d = size / 1024;
				else if ((eax & 0x1f) == 2)
					new_l1i = size / 1024;
				break;
			case 2:
				new_l2 = size / 1024;
				l2_id = c->apicid >> get_count_order(sharing);
				have_l2_id = true;
				break;
			case 3:
				new_l3 = size / 1024;
				l3_id = c->apicid >> get_count_order(sharing);
				have_l3_id = true;
				break;
			}
		}
	}

	// Without leaf 4, and always on family 15 for the trace cache: leaf 2.
	if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
		unsigned int sums[6] = {};
		unsigned int regs[4];
		int n = cpuid_eax(2) & 0xff;
		for (int i = 0; i < n; i++) {
			cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			cache_descriptors_decode(regs, sums);
		}
		l1i = sums[LVL_1_INST];
		l1d = sums[LVL_1_DATA];
		l2 = sums[LVL_2];
		l3 = sums[LVL_3];
		trace = sums[LVL_TRACE];
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		if (have_l2_id)
			per_cpu(cpu_llc_id, smp_processor_id()) = (u8)l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		if (have_l3_id)
			per_cpu(cpu_llc_id, smp_processor_id()) = (u8)l3_id;
	}

	if (trace)
		printk(KERN_INFO "CPU: Trace cache: %dK uops", trace);
	else if (l1i)
		printk(KERN_INFO "CPU: L1 I cache: %dK", l1i);
	if (l1d)
		printk(", L1 D cache: %dK\n", l1d);
	else
		printk("\n");
	if (l2)
		printk(KERN_INFO "CPU: L2 cache: %dK\n", l2);
	if (l3)
		printk(KERN_INFO "CPU: L3 cache: %dK\n", l3);

	c->x86_cache_size = l3 ? l3 : (l2 ? l2 : (l1i + l1d));
	return l2;
}

// ---- Leaf 4, or its AMD emulation ----

KAPI void amd_cpuid4(int leaf, u32 *eax, u32 *ebx, u32 *ecx)
{
	// Encoded L2/L3 associativity to ways.
	static constexpr unsigned short assocs[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 0, 0, 0xffff};
	static constexpr u8 levels[4] = {1, 1, 2, 3};
	static constexpr u8 types[4] = {CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED, CACHE_TYPE_UNIFIED};
	unsigned dummy, l1d, l1i, l2, l3;
	cpuid(0x80000005, &dummy, &dummy, &l1d, &l1i);
	cpuid(0x80000006, &dummy, &dummy, &l2, &l3);
	*eax = *ebx = *ecx = 0;
	if (leaf < 0 || leaf > 3)
		return;

	unsigned line, lines_per_tag, ways, size_kb;
	bool fully = false;
	if (leaf < 2) {
		// The level-1 field is a plain way count, 0xff meaning fully
		// associative: it is reported as is rather than through the
		// encoded table, which would turn 8 ways into 16.
		u32 r = leaf == 0 ? l1d : l1i;
		line = r & 0xff;
		lines_per_tag = (r >> 8) & 0xff;
		ways = (r >> 16) & 0xff;
		size_kb = r >> 24;
		if (ways == 0xff) {
			fully = true;
			ways = line ? size_kb * 1024 / line : 0;
		}
	} else {
		u32 r = leaf == 2 ? l2 : l3;
		line = r & 0xff;
		lines_per_tag = (r >> 8) & 0xf;
		unsigned code = (r >> 12) & 0xf;
		ways = assocs[code];
		fully = code == 0xf;
		size_kb = leaf == 2 ? (unsigned)current_cpu_data.x86_cache_size : (r >> 18) * 512;
		if (!r)
			ways = 0;
	}
	// A zero register, or an associativity code that says the cache is
	// off, describes no cache.
	if (!ways || !line || !lines_per_tag)
		return;

	unsigned cores = current_cpu_data.x86_max_cores ? current_cpu_data.x86_max_cores : 1;
	*eax = types[leaf] | (u32)levels[leaf] << 5 | 1u << 8 | (fully ? 1u << 9 : 0) |
	       (leaf == 3 ? (cores - 1) & 0xfff : 0) << 14 | ((cores - 1) & 0x3f) << 26;
	*ebx = (line - 1) | ((lines_per_tag - 1) & 0x3ff) << 12 | ((ways - 1) & 0x3ff) << 22;
	*ecx = size_kb * 1024 / line / ways - 1;
}

KAPI int cpuid4_cache_lookup(int index, struct _cpuid4_info *this_leaf)
{
	unsigned eax, ebx, ecx, edx;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		amd_cpuid4(index, &eax, &ebx, &ecx);
	else
		cpuid_count(4, index, &eax, &ebx, &ecx, &edx);
	if (cpuid4_type(eax) == CACHE_TYPE_NULL)
		return -EIO;
	this_leaf->eax = eax;
	this_leaf->ebx = ebx;
	this_leaf->ecx = ecx;
	this_leaf->size = (unsigned long)(ecx + 1) * cpuid4_line_size(ebx) * cpuid4_partitions(ebx) * cpuid4_ways(ebx);
	return 0;
}
