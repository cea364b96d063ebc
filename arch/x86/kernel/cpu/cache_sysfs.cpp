// /sys/devices/system/cpu/cpuN/cache/indexM/: each online processor's caches
// as leaf 4 (or its AMD emulation) describes them, read on that processor.
// The directories follow CPU hot-plug, which serialises every change here.
#include <asm/cacheinfo.h>
#include <asm/processor.h>
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/kobject.h>
#include <kavix/notifier.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/sysdev.h>
#include <kavix/sysfs.h>

namespace {

// One "indexM" directory.
struct _index_kobject {
	struct kobject kobj;
	unsigned int cpu;
	unsigned short index;
};

// A processor's "cache" directory and its index directories, one
// allocation: it goes when the last of them is released (each index holds
// a reference on its parent).
struct cache_dir {
	struct kobject kobj;
	struct _index_kobject index[];
};

// Null until detect_cache_attributes has run for that processor and again after
// free_cache_attributes, so other processors' entries are tested before they are indexed.
DEFINE_PER_CPU(struct _cpuid4_info *, cpuid4_info);
DEFINE_PER_CPU(struct cache_dir *, cache_kobject);
// Processors whose directory and index entries were all registered; cache_remove_dev leaves the
// rest alone.
cpumask_t cache_dev_map;

// Does no checking: the processor's array must be allocated and index must be below
// num_cache_leaves.
struct _cpuid4_info *cpuid4_info_idx(unsigned cpu, unsigned index) { return &per_cpu(cpuid4_info, cpu)[index]; }

// Links both ways: the processor's own leaf gets a bit for each online sharer, and each sharer
// that already has an array gets this processor's bit.
void cache_shared_cpu_map_setup(unsigned int cpu, int index)
{
	struct _cpuid4_info *this_leaf = cpuid4_info_idx(cpu, index);
	unsigned sharing = cpuid4_threads_sharing(this_leaf->eax);
	if (sharing == 1) {
		cpu_set(cpu, this_leaf->shared_cpu_map);
		return;
	}
	// Processors share the cache when their APIC ids agree above the low index_msb bits. With
	// sharing 2 the shift is 1, so ids 6 and 7 both give 3 and match, while 8 gives 4. A count of
	// 3 rounds up to a shift of 2.
	int index_msb = get_count_order(sharing);
	int i;
	for_each_online_cpu(i) {
		if (cpu_data(i).apicid >> index_msb != cpu_data(cpu).apicid >> index_msb)
			continue;
		cpu_set(i, this_leaf->shared_cpu_map);
		// A sharer without an array is skipped here; it sets both directions itself when its own
		// detection runs.
		if (i != (int)cpu && per_cpu(cpuid4_info, i))
			cpu_set(cpu, cpuid4_info_idx(i, index)->shared_cpu_map);
	}
}

// Clears the processor's bit in its sharers' maps only. Its own map keeps its bits, as the callers
// free that array next.
void cache_remove_shared_cpu_map(unsigned int cpu, int index)
{
	struct _cpuid4_info *this_leaf = cpuid4_info_idx(cpu, index);
	int sibling;
	for_each_cpu_mask(sibling, this_leaf->shared_cpu_map) {
		if (sibling != (int)cpu && per_cpu(cpuid4_info, sibling))
			cpu_clear(cpu, cpuid4_info_idx(sibling, index)->shared_cpu_map);
	}
}

void free_cache_attributes(unsigned int cpu)
{
	// The unlinking reads the maps inside the array, so it has to come before the kfree.
	for (int i = 0; i < num_cache_leaves; i++)
		cache_remove_shared_cpu_map(cpu, i);
	kfree(per_cpu(cpuid4_info, cpu));
	per_cpu(cpuid4_info, cpu) = nullptr;
}

// CPUID runs on the processor it describes: the calling task moves there
// for the lookups and back afterwards.
int detect_cache_attributes(unsigned int cpu)
{
	if (num_cache_leaves == 0)
		return -ENOENT;
	auto *info = (struct _cpuid4_info *)kzalloc(sizeof(struct _cpuid4_info) * num_cache_leaves, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	// Set before the lookups because cpuid4_info_idx and the map set-up reach the array through
	// this pointer.
	per_cpu(cpuid4_info, cpu) = info;

	cpumask_t oldmask = current->cpus_allowed;
	int retval = set_cpus_allowed(current, cpumask_of_cpu(cpu));
	if (retval == 0) {
		for (int j = 0; j < num_cache_leaves; j++) {
			retval = cpuid4_cache_lookup(j, cpuid4_info_idx(cpu, j));
			if (unlikely(retval < 0)) {
				// Leaf j failed before it was linked, so only leaves 0 to j-1 have bits to take
				// back from the sharers. Left in place, those bits would name a processor that has
				// no array.
				for (int i = 0; i < j; i++)
					cache_remove_shared_cpu_map(cpu, i);
				break;
			}
			cache_shared_cpu_map_setup(cpu, j);
		}
		(void)set_cpus_allowed(current, oldmask);
	}
	// Also reached when the move to the processor failed; nothing has been linked then, and
	// freeing the array is enough.
	if (retval) {
		kfree(info);
		per_cpu(cpuid4_info, cpu) = nullptr;
	}
	return retval;
}

// ---- Attribute files ----

struct _cache_attr {
	// Embedded so that cache_show can get from the plain attribute sysfs passes back to the show
	// function beside it.
	struct attribute attr;
	ssize_t (*show)(const struct _cpuid4_info *, char *);
};

ssize_t show_type(const struct _cpuid4_info *l, char *buf)
{
	switch (cpuid4_type(l->eax)) {
	case CACHE_TYPE_DATA:
		return sprintf(buf, "Data\n");
	case CACHE_TYPE_INST:
		return sprintf(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED:
		return sprintf(buf, "Unified\n");
	default:
		return sprintf(buf, "Unknown\n");
	}
}
ssize_t show_level(const struct _cpuid4_info *l, char *buf) { return sprintf(buf, "%lu\n", (unsigned long)cpuid4_level(l->eax)); }
ssize_t show_coherency_line_size(const struct _cpuid4_info *l, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)cpuid4_line_size(l->ebx));
}
ssize_t show_physical_line_partition(const struct _cpuid4_info *l, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)cpuid4_partitions(l->ebx));
}
ssize_t show_ways_of_associativity(const struct _cpuid4_info *l, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)cpuid4_ways(l->ebx));
}
// The register holds the number of sets less one: 63 is shown as 64.
ssize_t show_number_of_sets(const struct _cpuid4_info *l, char *buf) { return sprintf(buf, "%lu\n", (unsigned long)l->ecx + 1); }
// Whole kilobytes, rounded down: 32768 is shown as "32K".
ssize_t show_size(const struct _cpuid4_info *l, char *buf) { return sprintf(buf, "%luK\n", l->size / 1024); }
ssize_t show_shared_cpu_map(const struct _cpuid4_info *l, char *buf)
{
	// At most 31 characters of mask are written. The newline then replaces the terminator and a
	// new one follows, so buf needs 33 bytes; the returned length counts the newline but not the
	// terminator.
	int n = cpumask_scnprintf(buf, 32, l->shared_cpu_map);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

// The one name gives the variable, the file name and the show function: CACHE_ATTR(size) makes a
// read-only file "size" served by show_size.
#define CACHE_ATTR(_name) constinit struct _cache_attr _name = {{#_name, nullptr, 0444}, show_##_name}
CACHE_ATTR(type);
CACHE_ATTR(level);
CACHE_ATTR(coherency_line_size);
CACHE_ATTR(physical_line_partition);
CACHE_ATTR(ways_of_associativity);
CACHE_ATTR(number_of_sets);
CACHE_ATTR(size);
CACHE_ATTR(shared_cpu_map);
#undef CACHE_ATTR

struct attribute *default_attrs[] = {&type.attr, &level.attr, &coherency_line_size.attr, &physical_line_partition.attr,
				     &ways_of_associativity.attr, &number_of_sets.attr, &size.attr, &shared_cpu_map.attr,
				     nullptr};

// Holds only for a kobject embedded in an _index_kobject, whose cpu and index select the leaf to
// print.
ssize_t cache_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *fattr = container_of(attr, struct _cache_attr, attr);
	auto *this_leaf = container_of(kobj, struct _index_kobject, kobj);
	return fattr->show(cpuid4_info_idx(this_leaf->cpu, this_leaf->index), buf);
}

// The files are read-only: a write changes nothing.
ssize_t cache_store(struct kobject *, struct attribute *, const char *, size_t) { return 0; }

const struct sysfs_ops sysfs_ops = {.show = cache_show, .store = cache_store};

void cache_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct cache_dir, kobj)); }
// Nothing to free: the index kobject lies inside its cache_dir allocation, which cache_dir_release
// frees.
void index_release(struct kobject *) {}

struct kobj_type ktype_cache = {.release = index_release, .sysfs_ops = &sysfs_ops, .default_attrs = default_attrs};
// Has no attributes of its own, since cache_show would take the "cache" kobject for an
// _index_kobject.
struct kobj_type ktype_percpu_entry = {.release = cache_dir_release, .sysfs_ops = &sysfs_ops, .default_attrs = nullptr};

// Detects first, then builds the directories; each failure undoes the earlier steps, so a
// processor ends up with the whole tree or none.
int cache_add_dev(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	int retval = detect_cache_attributes(cpu);
	if (retval)
		return retval;

	auto *dir = (struct cache_dir *)kzalloc(sizeof(struct cache_dir) + sizeof(struct _index_kobject) * num_cache_leaves,
						GFP_KERNEL);
	if (!dir) {
		free_cache_attributes(cpu);
		return -ENOMEM;
	}
	dir->kobj.parent = &sys_dev->kobj;
	dir->kobj.ktype = &ktype_percpu_entry;
	retval = kobject_set_name(&dir->kobj, "%s", "cache");
	if (retval) {
		// Not registered yet, so the memory is freed directly; once registration has been tried,
		// it goes through the kobject's release instead.
		kfree(dir);
		free_cache_attributes(cpu);
		return retval;
	}
	retval = kobject_register(&dir->kobj);
	if (retval) {
		kobject_put(&dir->kobj);
		free_cache_attributes(cpu);
		return retval;
	}

	for (int i = 0; i < num_cache_leaves; i++) {
		struct _index_kobject *idx = &dir->index[i];
		// Filled in before registration, because the files can be read as soon as they exist.
		idx->cpu = cpu;
		idx->index = (unsigned short)i;
		idx->kobj.parent = &dir->kobj;
		idx->kobj.ktype = &ktype_cache;
		retval = kobject_set_name(&idx->kobj, "index%1lu", (unsigned long)i);
		if (retval == 0) {
			retval = kobject_register(&idx->kobj);
			if (retval)
				kobject_put(&idx->kobj);
		}
		if (unlikely(retval)) {
			// Entry i never got registered, so only those before it are unregistered, children
			// ahead of their parent.
			for (int j = 0; j < i; j++)
				kobject_unregister(&dir->index[j].kobj);
			kobject_unregister(&dir->kobj);
			free_cache_attributes(cpu);
			return retval;
		}
	}
	per_cpu(cache_kobject, cpu) = dir;
	cpu_set(cpu, cache_dev_map);
	return 0;
}

void cache_remove_dev(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	struct cache_dir *dir = per_cpu(cache_kobject, cpu);
	// Covers a processor whose cache_add_dev failed: it has no directory to remove.
	if (!per_cpu(cpuid4_info, cpu) || !cpu_isset(cpu, cache_dev_map))
		return;
	cpu_clear(cpu, cache_dev_map);
	// The files go before the leaf array they print from. After the last unregister dir may
	// already be freed, so it is not used again.
	for (int i = 0; i < num_cache_leaves; i++)
		kobject_unregister(&dir->index[i].kobj);
	kobject_unregister(&dir->kobj);
	per_cpu(cache_kobject, cpu) = nullptr;
	free_cache_attributes(cpu);
}

// hcpu carries the processor number itself, not a pointer to it. A failed add is ignored, so the
// processor still comes online, just without a cache directory.
int cacheinfo_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned long)hcpu;
	struct sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (!sys_dev)
		return NOTIFY_OK;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		(void)cache_add_dev(sys_dev);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		cache_remove_dev(sys_dev);
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block cacheinfo_cpu_notifier = {.notifier_call = cacheinfo_cpu_callback, .next = nullptr, .priority = 0};

} // namespace

KAPI int __init cache_sysfs_init(void)
{
	if (num_cache_leaves == 0)
		return 0;
	int i;
	// Processors already online are added by hand, as the notifier registered below only hears of
	// later changes.
	for_each_online_cpu(i) {
		struct sys_device *sys_dev = get_cpu_sysdev(i);
		int err = sys_dev ? cache_add_dev(sys_dev) : -ENODEV;
		if (err)
			return err;
	}
	register_cpu_notifier(&cacheinfo_cpu_notifier);
	return 0;
}
device_initcall(cache_sysfs_init);
