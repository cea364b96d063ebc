// The module loader: init_module links an ELF relocatable image into the
// running kernel (checks, layout in a core and an init region, symbol
// resolution, relocation, parameters, sysfs) and runs its init function;
// delete_module takes an unused module out again. It also owns the module
// references, the module notifier chain and the per-CPU area modules get
// their per-CPU data from. Loading and unloading belong to the host: a
// container's administrator may not change the kernel every container
// shares.
#include <kavix/marker.h>
#include "module_internal.h"
#include <kavix/moduleloader.h>
#include <kavix/vermagic.h>
#include <kavix/extable.h>
#include <kavix/percpu.h>
#include <kavix/notifier.h>
#include <kavix/capability.h>
#include <kavix/cpu.h>
#include <kavix/sched.h>
#include <kavix/rcupdate.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/fs.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/sections.h>
#include <asm/bug.h>

LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
const char vermagic[] = VERMAGIC_STRING;
static_assert(sizeof(vermagic) == 45, "the version magic is 44 characters");

namespace {

BLOCKING_NOTIFIER_HEAD(module_notify_list);

// ---- Per-CPU data of modules ----
//
// Each CPU's copy of the static per-CPU area is followed by room for the
// modules' per-CPU data. pcpu_size describes the area from its start in
// blocks: negative sizes are in use (the first is the kernel's own data),
// positive ones free. Used only with module_mutex held.
int pcpu_num_used, pcpu_num_allocated;
int *pcpu_size;

constexpr unsigned long PCPU_MAX_ALIGN = PAGE_SIZE;

int block_size(int val) { return val < 0 ? -val : val; }

bool split_block(unsigned int i, unsigned short size)
{
	if (pcpu_num_used + 1 > pcpu_num_allocated) {
		auto *n = (int *)krealloc(pcpu_size, sizeof(int) * pcpu_num_allocated * 2, GFP_KERNEL);
		if (!n)
			return false;
		pcpu_num_allocated *= 2;
		pcpu_size = n;
	}
	memmove(&pcpu_size[i + 1], &pcpu_size[i], sizeof(pcpu_size[0]) * (pcpu_num_used - i));
	pcpu_num_used++;
	pcpu_size[i + 1] -= size;
	pcpu_size[i] = size;
	return true;
}

void *percpu_modalloc(unsigned long size, unsigned long align, const char *name)
{
	if (align > PCPU_MAX_ALIGN) {
		printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", name, (long)align, (long)PCPU_MAX_ALIGN);
		align = PCPU_MAX_ALIGN;
	}
	if (align == 0)
		align = 1;
	char *ptr = __per_cpu_start;
	for (int i = 0; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++) {
		unsigned long extra = ALIGN((unsigned long)ptr, align) - (unsigned long)ptr;
		if (pcpu_size[i] < 0 || (unsigned long)pcpu_size[i] < extra + size)
			continue;
		// The alignment's slack goes to the block before.
		if (extra) {
			if (pcpu_size[i - 1] < 0)
				pcpu_size[i - 1] -= (int)extra;
			else
				pcpu_size[i - 1] += (int)extra;
			pcpu_size[i] -= (int)extra;
			ptr += extra;
		}
		if ((unsigned long)pcpu_size[i] - size > sizeof(unsigned long))
			if (!split_block(i, (unsigned short)size))
				return nullptr;
		pcpu_size[i] = -pcpu_size[i];
		return ptr;
	}
	printk(KERN_WARNING "Could not allocate %lu bytes percpu data\n", size);
	return nullptr;
}

void percpu_modfree(void *freeme)
{
	char *ptr = __per_cpu_start + block_size(pcpu_size[0]);
	int i;
	for (i = 1; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++)
		if (ptr == freeme)
			break;
	BUG_ON(i == pcpu_num_used);
	pcpu_size[i] = -pcpu_size[i];
	if (pcpu_size[i - 1] >= 0) {
		pcpu_size[i - 1] += pcpu_size[i];
		pcpu_num_used--;
		memmove(&pcpu_size[i], &pcpu_size[i + 1], (pcpu_num_used - i) * sizeof(pcpu_size[0]));
		i--;
	}
	if (i + 1 < pcpu_num_used && pcpu_size[i + 1] >= 0) {
		pcpu_size[i] += pcpu_size[i + 1];
		pcpu_num_used--;
		memmove(&pcpu_size[i + 1], &pcpu_size[i + 2], (pcpu_num_used - (i + 1)) * sizeof(pcpu_size[0]));
	}
}

// The template into every CPU's copy of the block; none (a template of
// type NOBITS) clears what an earlier module left there.
void percpu_modcopy(void *pcpudest, const void *from, unsigned long size)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		char *dest = (char *)pcpudest + per_cpu_offset(cpu);
		if (from)
			memcpy(dest, from, size);
		else
			memset(dest, 0, size);
	}
}

int __init percpu_modinit(void)
{
	pcpu_num_used = 2;
	pcpu_num_allocated = 2;
	pcpu_size = (int *)kmalloc(sizeof(pcpu_size[0]) * pcpu_num_allocated, GFP_KERNEL);
	if (!pcpu_size)
		return -ENOMEM;
	const long static_size = __per_cpu_end - __per_cpu_start;
	const long room = (long)PERCPU_AREA_SIZE - static_size;
	pcpu_size[0] = -(int)static_size;
	pcpu_size[1] = (int)(room < PERCPU_MODULE_RESERVE ? room : PERCPU_MODULE_RESERVE);
	if (pcpu_size[1] < 0) {
		printk(KERN_ERR "No per-cpu room for modules.\n");
		pcpu_num_used = 1;
	}
	return 0;
}
__initcall(percpu_modinit);

// ---- Loading ----

// With module_mutex held or preemption off.
struct module *find_module(const char *name)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (strcmp(mod->name, name) == 0)
			return mod;
	return nullptr;
}

void *section_addr(const struct load_info *info, const char *name)
{
	unsigned int i = module_find_sec(info, name);
	return i ? (void *)info->sechdrs[i].sh_addr : nullptr;
}

// The section's address and its size in objects of type T.
template <typename T> T *section_objs(const struct load_info *info, const char *name, unsigned int *num)
{
	unsigned int i = module_find_sec(info, name);
	*num = i ? info->sechdrs[i].sh_size / sizeof(T) : 0;
	return i ? (T *)info->sechdrs[i].sh_addr : nullptr;
}

void module_unload_init(struct module *mod)
{
	INIT_LIST_HEAD(&mod->modules_which_use_me);
	for (struct module_ref &r : mod->ref)
		r.count = 0;
	// The loader's own reference, dropped once init has run.
	mod->ref[raw_smp_processor_id()].count = 1;
	mod->waiter = current;
}

// Copies the loaded sections into the two regions; from then on every
// section's address is its place there.
void move_sections(struct module *mod, const struct load_info *info)
{
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		Elf32_Shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		char *dest = (s->sh_entsize & INIT_OFFSET_MASK)
				     ? (char *)mod->module_init + (s->sh_entsize & ~INIT_OFFSET_MASK)
				     : (char *)mod->module_core + s->sh_entsize;
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)s->sh_addr, s->sh_size);
		s->sh_addr = (unsigned long)dest;
	}
}

int apply_relocations(struct module *mod, const struct load_info *info)
{
	const char *strtab = (const char *)info->sechdrs[info->strindex].sh_addr;
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		unsigned int target = info->sechdrs[i].sh_info;
		if (target >= info->hdr->e_shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC))
			continue;
		int err = 0;
		if (info->sechdrs[i].sh_type == SHT_REL)
			err = apply_relocate(info->sechdrs, strtab, info->symindex, i, mod);
		else if (info->sechdrs[i].sh_type == SHT_RELA)
			err = apply_relocate_add(info->sechdrs, strtab, info->symindex, i, mod);
		if (err < 0)
			return err;
	}
	return 0;
}

// Parameter records whose names lie outside the module would send the
// parser anywhere.
bool params_sane(const struct module *mod, const struct kernel_param *kp, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		if (!module_holds_string(mod, kp[i].name))
			return false;
	return true;
}

struct module *load_module(void *umod, unsigned long len, const char *uargs)
{
	if (len < sizeof(Elf32_Ehdr))
		return (struct module *)ERR_PTR(-ENOEXEC);
	if (len > MODULE_MAX_IMAGE)
		return (struct module *)ERR_PTR(-ENOMEM);
	auto *hdr = (Elf32_Ehdr *)vmalloc(len);
	if (!hdr)
		return (struct module *)ERR_PTR(-ENOMEM);
	struct load_info info;
	struct module *mod = nullptr;
	char *args = nullptr;
	void *percpu = nullptr, *core = nullptr, *init = nullptr;
	bool unload_set = false, sysfs_init = false, finalized = false;
	unsigned int modindex, infoindex, pcpuindex, num_kp, num_ex, obsparm;
	struct kernel_param *kp;
	const char *modmagic;
	int err;

	if (copy_from_user(hdr, umod, len) != 0) {
		err = -EFAULT;
		goto free_hdr;
	}
	err = module_check_image(&info, hdr, len);
	if (err)
		goto free_hdr;
	info.sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		info.sechdrs[i].sh_addr = (unsigned long)hdr + info.sechdrs[i].sh_offset;

	modindex = module_find_sec(&info, ".gnu.linkonce.this_module");
	if (!modindex) {
		printk(KERN_WARNING "No module found in object\n");
		err = -ENOEXEC;
		goto free_hdr;
	}
	// The record and its name as the build made them, all inside the
	// section, before anything reads them.
	mod = (struct module *)info.sechdrs[modindex].sh_addr;
	if (info.sechdrs[modindex].sh_type == SHT_NOBITS || info.sechdrs[modindex].sh_size < sizeof(*mod) ||
	    !memchr(mod->name, 0, sizeof(mod->name))) {
		err = -ENOEXEC;
		goto free_hdr;
	}
	if (!info.symindex) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
		err = -ENOEXEC;
		goto free_hdr;
	}
	infoindex = module_find_sec(&info, ".modinfo");
	pcpuindex = module_find_sec(&info, ".data.percpu");
	obsparm = module_find_sec(&info, "__obsparm");
	if (infoindex)
		info.sechdrs[infoindex].sh_flags &= ~(unsigned long)SHF_ALLOC;
	info.sechdrs[info.symindex].sh_flags |= SHF_ALLOC;
	info.sechdrs[info.strindex].sh_flags |= SHF_ALLOC;

	modmagic = module_get_modinfo(&info, infoindex, "vermagic");
	if (!modmagic) {
		add_taint(TAINT_FORCED_MODULE);
		mod->taints |= TAINT_FORCED_MODULE;
		printk(KERN_WARNING "%s: no version magic, tainting kernel.\n", mod->name);
	} else if (strcmp(modmagic, vermagic) != 0) {
		printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
		err = -ENOEXEC;
		goto free_hdr;
	}

	args = strndup_user(uargs, ~0UL >> 1);
	if (IS_ERR(args)) {
		err = (int)PTR_ERR(args);
		args = nullptr;
		goto free_hdr;
	}
	if (find_module(mod->name)) {
		err = -EEXIST;
		goto free_args;
	}
	mod->state = MODULE_STATE_COMING;

	err = module_frob_arch_sections(hdr, info.sechdrs, info.secstrings, mod);
	if (err < 0)
		goto free_args;
	if (pcpuindex) {
		percpu = percpu_modalloc(info.sechdrs[pcpuindex].sh_size, info.sechdrs[pcpuindex].sh_addralign,
					 mod->name);
		if (!percpu) {
			err = -ENOMEM;
			goto free_args;
		}
		info.sechdrs[pcpuindex].sh_flags &= ~(unsigned long)SHF_ALLOC;
		mod->percpu = percpu;
	}

	err = module_layout_sections(mod, &info);
	if (err)
		goto free_percpu;
	core = module_alloc(mod->core_size);
	if (!core) {
		err = -ENOMEM;
		goto free_percpu;
	}
	memset(core, 0, mod->core_size);
	mod->module_core = core;
	init = module_alloc(mod->init_size);
	if (!init && mod->init_size) {
		err = -ENOMEM;
		goto free_core;
	}
	if (init)
		memset(init, 0, mod->init_size);
	mod->module_init = init;
	move_sections(mod, &info);
	mod = (struct module *)info.sechdrs[modindex].sh_addr;

	module_unload_init(mod);
	unload_set = true;
	err = mod_sysfs_init(mod);
	if (err)
		goto cleanup;
	sysfs_init = true;
	module_setup_modinfo(mod, &info, infoindex);

	err = simplify_symbols(mod, &info, pcpuindex);
	if (err < 0)
		goto cleanup;
	mod->syms = section_objs<const struct kernel_symbol>(&info, "__ksymtab", &mod->num_syms);
	mod->crcs = (const unsigned long *)section_addr(&info, "__kcrctab");
	mod->unused_syms = section_objs<const struct kernel_symbol>(&info, "__ksymtab_unused", &mod->num_unused_syms);
	mod->unused_crcs = (const unsigned long *)section_addr(&info, "__kcrctab_unused");
	(void)section_addr(&info, "__versions"); // no check uses the versions here

	err = apply_relocations(mod, &info);
	if (err < 0)
		goto cleanup;

	err = verify_export_symbols(mod);
	if (err < 0)
		goto cleanup;
	mod->extable = section_objs<const struct exception_table_entry>(&info, "__ex_table", &num_ex);
	mod->num_exentries = num_ex;
	mod->markers = section_objs<struct marker>(&info, "__markers", &mod->num_markers);
	if (num_ex)
		sort_extable((struct exception_table_entry *)mod->extable,
			     (struct exception_table_entry *)mod->extable + num_ex);
	if (pcpuindex) {
		const Elf32_Shdr *pcpu = &info.sechdrs[pcpuindex];
		percpu_modcopy(mod->percpu, pcpu->sh_type == SHT_NOBITS ? nullptr : (void *)pcpu->sh_addr, pcpu->sh_size);
	}
	add_kallsyms(mod, &info);

	err = module_finalize(hdr, info.sechdrs, mod);
	if (err < 0)
		goto cleanup;
	finalized = true;

	mod->args = args;
	args = nullptr;
	if (obsparm)
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
	kp = section_objs<struct kernel_param>(&info, "__param", &num_kp);
	if (!params_sane(mod, kp, num_kp)) {
		err = -ENOEXEC;
		goto cleanup;
	}
	err = parse_args(mod->name, mod->args, kp, num_kp, nullptr);
	if (err < 0)
		goto cleanup;
	err = mod_sysfs_setup(mod, kp, num_kp);
	if (err < 0)
		goto cleanup;
	add_sect_attrs(mod, &info);
	add_notes_attrs(mod, &info);
	vfree(hdr);
	return mod;

cleanup:
	if (finalized)
		module_arch_cleanup(mod);
	if (sysfs_init) {
		module_free_modinfo(mod);
		kobject_put(&mod->mkobj.kobj);
	}
	if (unload_set)
		module_unload_free(mod);
	args = mod->args ? mod->args : args;
	module_free(mod, init);
free_core:
	module_free(mod, core);
free_percpu:
	if (percpu)
		percpu_modfree(percpu);
free_args:
	kfree(args);
free_hdr:
	vfree(hdr);
	return (struct module *)ERR_PTR(err);
}

// Runs with every other CPU stopped: nobody walks the list meanwhile.
int link_module(void *data)
{
	list_add(&((struct module *)data)->list, &modules);
	return 0;
}

int unlink_module(void *data)
{
	list_del(&((struct module *)data)->list);
	return 0;
}

// Taking the module out of service is decided with every other CPU
// stopped, so no reference is taken between the count's test and the
// state change.
struct stopref {
	struct module *mod;
	int flags;
};

int try_stop_module(void *data)
{
	auto *sref = (struct stopref *)data;
	if ((sref->flags & O_NONBLOCK) && module_refcount(sref->mod) != 0)
		return -EWOULDBLOCK;
	sref->mod->state = MODULE_STATE_GOING;
	return 0;
}

void wait_for_zero_refcount(struct module *mod)
{
	mutex_unlock(&module_mutex);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (module_refcount(mod) == 0)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	mutex_lock(&module_mutex);
}

// Unlinks and frees a module that is going or failed its init.
void free_module(struct module *mod)
{
	stop_machine_run(unlink_module, mod, NR_CPUS);
	mod_sysfs_fini(mod);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	module_free(mod, mod->module_init);
	kfree(mod->args);
	if (mod->percpu)
		percpu_modfree(mod->percpu);
	// The record lives in the core region: last.
	module_free(mod, mod->module_core);
}

// Loading and unloading change the kernel every environment shares.
bool may_manage_modules(void) { return capable(CAP_SYS_MODULE) && ve_is_super(get_exec_env()); }

} // namespace

// ---- References ----

KAPI void module_put(struct module *mod)
{
	if (!mod)
		return;
	__asm__ __volatile__("decl %0" : "+m"(*__module_ref_addr(mod)));
	if (unlikely(mod->state == MODULE_STATE_GOING))
		wake_up_process(mod->waiter);
}

KAPI unsigned int module_refcount(struct module *mod)
{
	unsigned int total = 0;
	for (const struct module_ref &r : mod->ref)
		total += (unsigned int)r.count;
	return total;
}

KAPI void __module_put_and_exit(struct module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}

bool module_try_ref_live(struct module *mod)
{
	if (mod->state != MODULE_STATE_LIVE)
		return false;
	__module_get(mod);
	return true;
}

KAPI int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}

KAPI int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

// ---- The system calls ----

KAPI asmlinkage long sys_init_module(void *umod, unsigned long len, const char *uargs)
{
	if (!may_manage_modules())
		return -EPERM;
	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;
	struct module *mod = load_module(umod, len, uargs);
	if (IS_ERR(mod)) {
		mutex_unlock(&module_mutex);
		return PTR_ERR(mod);
	}
	// Its markers whose probes are armed are connected before it runs.
	if (!mod->taints)
		marker_update_probe_range(mod->markers, mod->markers + mod->num_markers, nullptr, nullptr);
	stop_machine_run(link_module, mod, NR_CPUS);
	mutex_unlock(&module_mutex);

	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
	int ret = mod->init ? mod->init() : 0;
	if (ret < 0) {
		// Whatever the init function left registered must be gone:
		// readers that found the module through it are done after the
		// grace period.
		mod->state = MODULE_STATE_GOING;
		synchronize_rcu();
		module_put(mod);
		mutex_lock(&module_mutex);
		free_module(mod);
		mutex_unlock(&module_mutex);
		return ret;
	}
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
				    KERN_WARNING "%s: loading module anyway...\n",
		       "sys_init_module", mod->name, ret, "sys_init_module");
		dump_stack();
	}
	mutex_lock(&module_mutex);
	mod->state = MODULE_STATE_LIVE;
	module_put(mod);
	module_free(mod, mod->module_init);
	mod->module_init = nullptr;
	mod->init_size = 0;
	mod->init_text_size = 0;
	mutex_unlock(&module_mutex);
	return 0;
}

KAPI asmlinkage long sys_delete_module(const char *name_user, unsigned int flags)
{
	if (!may_manage_modules())
		return -EPERM;
	char name[MODULE_NAME_LEN];
	if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
		return -EFAULT;
	name[MODULE_NAME_LEN - 1] = 0;
	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;
	long ret;
	struct stopref sref;
	struct module *mod = find_module(name);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	if (!list_empty(&mod->modules_which_use_me)) {
		ret = -EWOULDBLOCK;
		goto out;
	}
	// Still coming, already going, or never to be removed.
	if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit)) {
		ret = -EBUSY;
		goto out;
	}
	mod->waiter = current;
	sref = {mod, (int)flags};
	ret = stop_machine_run(try_stop_module, &sref, NR_CPUS);
	if (ret != 0)
		goto out;
	if (module_refcount(mod) != 0)
		wait_for_zero_refcount(mod);
	if (mod->exit) {
		mutex_unlock(&module_mutex);
		mod->exit();
		mutex_lock(&module_mutex);
	}
	free_module(mod);
out:
	mutex_unlock(&module_mutex);
	return ret;
}

KAPI void module_update_markers(struct module *probe_module, int *refcount)
{
	MutexGuard g(&module_mutex);
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (!mod->taints)
			marker_update_probe_range(mod->markers, mod->markers + mod->num_markers, probe_module, refcount);
}
