// Kernel probes, the architecture-independent core: probes hashed by
// address (several on one address become an aggregate whose handlers run
// in turn), the executable slots the probed instructions are copied into,
// the per-task instances of pending return probes, the global switch and
// the debugfs files. Registration is serialised by kprobe_mutex; the trap
// handlers read the hash under RCU (they run with interrupts off), so
// every removal waits a grace period before the probe or slot goes.
#include <kavix/kprobes.h>
#include <kavix/sched.h>
#include <kavix/module.h>
#include <kavix/moduleloader.h>
#include <kavix/kallsyms.h>
#include <kavix/extable.h>
#include <kavix/mutex.h>
#include <kavix/rcupdate.h>
#include <kavix/rculist.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/kdebug.h>
#include <kavix/notifier.h>
#include <kavix/debugfs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Keeps the table of probes on kernel instructions and drives each from registration to removal.
// Plain probes, jprobes and return probes all go through __register_kprobe and differ in the
// handlers set beforehand. The first probe on an address is hashed and armed; a second one turns
// the entry into an aggregate, which get_kprobe then returns in their place and whose handlers
// pass a hit on to the members. Return probes also own a stock of instances, each lent to one call
// of the probed function until it returns.
#define KPROBE_HASH_BITS 6
// 1 << 6 gives 64 buckets. hash_ptr shifts its 32-bit product right by 26 and so keeps 6 bits, 0
// to 63; the shift has to change along with KPROBE_HASH_BITS.
#define KPROBE_TABLE_SIZE (1 << KPROBE_HASH_BITS)

static struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
static struct hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];

// The golden-ratio pointer hash, 6 bits.
static unsigned int hash_ptr(const void *p) { return (unsigned int)(((u32)(unsigned long)p * 0x9e370001U) >> 26); }

static bool kprobe_enabled;
static DEFINE_MUTEX(kprobe_mutex);
// Guards the task chains in kretprobe_inst_table, the free and used lists of every return probe
// and the pending count. pre_handler_kretprobe takes it during a hit, so it is held with
// interrupts off.
DEFINE_SPINLOCK(kretprobe_lock);
// The aggregate member whose handler is running on this CPU, or null. The aggregate's fault and
// break handlers learn from it which member is concerned.
DEFINE_PER_CPU(struct kprobe *, kprobe_instance);

// Functions that must not get return probes, resolved at boot.
static struct kretprobe_blackpoint {
	const char *name;
	// Filled in by init_kprobes. It stays null when the name is not found, and the entry then
	// blocks nothing.
	void *addr;
} kretprobe_blacklist[] = {
	{"__switch_to", nullptr},
	{nullptr, nullptr},
};

// ---- Instruction slots ----

// A page of 256 slots of 16 bytes near the kernel and module text.
#define INSNS_PER_PAGE (PAGE_SIZE / (MAX_INSN_SIZE * sizeof(kprobe_opcode_t)))
// A dirty slot has been given back but may still be executing, so it is neither free nor in use
// until a grace period has passed and collect_garbage_slots cleans it.
enum kprobe_slot_state { SLOT_CLEAN = 0, SLOT_DIRTY = 1, SLOT_USED = 2 };
// nused counts used and dirty slots together, ngarbage the dirty ones alone. With three slots
// handed out and one of them freed dirty, nused is 3 and ngarbage 1; collecting it makes them 2
// and 0.
struct kprobe_insn_page {
	struct list_head list;
	kprobe_opcode_t *insns;
	char slot_used[INSNS_PER_PAGE];
	int nused;
	int ngarbage;
};
// The slot functions take no lock for this list or the garbage count. arch_prepare_kprobe and
// arch_remove_kprobe are called with kprobe_mutex held, and any other path to the slots must be
// serialised with them.
static LIST_HEAD(kprobe_insn_pages);
static int kprobe_garbage_slots;

static int collect_garbage_slots(void);

// No task may still be executing in a dirty slot once a grace period has
// passed: the trap handlers run with interrupts off, and a boosted slot
// is only ever entered from them.
static int check_safety(void)
{
	synchronize_rcu();
	return 0;
}

// Takes a clean slot from a page that has room; failing that, collects the dirty slots and
// searches again, and only then allocates a page. The loop ends because a successful collection
// sets kprobe_garbage_slots to 0. It can sleep, both in the grace period and in the allocations,
// and returns null when memory runs out.
KAPI kprobe_opcode_t __kprobes *get_insn_slot(void)
{
	for (;;) {
		for (struct kprobe_insn_page *kip : list_range<struct kprobe_insn_page, &kprobe_insn_page::list>(
			     &kprobe_insn_pages)) {
			if (kip->nused >= (int)INSNS_PER_PAGE)
				continue;
			for (unsigned int i = 0; i < INSNS_PER_PAGE; i++) {
				if (kip->slot_used[i] == SLOT_CLEAN) {
					kip->slot_used[i] = SLOT_USED;
					kip->nused++;
					return kip->insns + i * MAX_INSN_SIZE;
				}
			}
			// The count was wrong: the page is full.
			kip->nused = INSNS_PER_PAGE;
		}
		if (!kprobe_garbage_slots || collect_garbage_slots())
			break;
	}
	auto *kip = (struct kprobe_insn_page *)kmalloc(sizeof(struct kprobe_insn_page), GFP_KERNEL);
	if (!kip)
		return nullptr;
	// The slots hold instructions that will be executed, so they come from module_alloc, while the
	// bookkeeping is ordinary kmalloc memory.
	kip->insns = (kprobe_opcode_t *)module_alloc(PAGE_SIZE);
	if (!kip->insns) {
		kfree(kip);
		return nullptr;
	}
	INIT_LIST_HEAD(&kip->list);
	list_add(&kip->list, &kprobe_insn_pages);
	memset(kip->slot_used, SLOT_CLEAN, INSNS_PER_PAGE);
	kip->slot_used[0] = SLOT_USED;
	kip->nused = 1;
	kip->ngarbage = 0;
	return kip->insns;
}

// True when the page went (it was empty and not the only one).
static bool collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
	kip->slot_used[idx] = SLOT_CLEAN;
	kip->nused--;
	if (kip->nused == 0) {
		// The only page stays, to save allocating it again.
		if (kip->list.next != &kprobe_insn_pages || kip->list.prev != &kprobe_insn_pages) {
			list_del(&kip->list);
			module_free(nullptr, kip->insns);
			kfree(kip);
		}
		// Also reached when the sole page is kept. With nused at 0 no dirty slot is left in it, so
		// the caller can stop scanning in both cases.
		return true;
	}
	return false;
}

static int collect_garbage_slots(void)
{
	if (check_safety() != 0)
		return -EAGAIN;
	struct list_head *pos, *next;
	// collect_one_slot may free kip, so the walk fetches the next page in advance and the slot
	// loop breaks as soon as it returns true.
	list_for_each_safe(pos, next, &kprobe_insn_pages) {
		struct kprobe_insn_page *kip = list_entry(pos, struct kprobe_insn_page, list);
		if (kip->ngarbage == 0)
			continue;
		kip->ngarbage = 0;
		for (unsigned int i = 0; i < INSNS_PER_PAGE; i++)
			if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, (int)i))
				break;
	}
	kprobe_garbage_slots = 0;
	return 0;
}

// A slot that may still be executing is only marked, and keeps its place in nused so that
// get_insn_slot cannot hand it out. A caller that passes dirty as 0 vouches that nothing runs in
// the slot, which is then reusable at once.
KAPI void __kprobes free_insn_slot(kprobe_opcode_t *slot, int dirty)
{
	for (struct kprobe_insn_page *kip :
	     list_range<struct kprobe_insn_page, &kprobe_insn_page::list>(&kprobe_insn_pages)) {
		if (kip->insns <= slot && slot < kip->insns + INSNS_PER_PAGE * MAX_INSN_SIZE) {
			// The slot at insns + 3 * MAX_INSN_SIZE gives i = 3, the reverse of the sum in
			// get_insn_slot.
			int i = (int)((slot - kip->insns) / MAX_INSN_SIZE);
			if (dirty) {
				kip->slot_used[i] = SLOT_DIRTY;
				kip->ngarbage++;
			} else {
				collect_one_slot(kip, i);
			}
			break;
		}
	}
	// Collecting costs a grace period, so it waits until more than one page's worth is dirty: with
	// 256 slots to a page, the 257th dirty slot starts it.
	if (dirty && ++kprobe_garbage_slots > (int)INSNS_PER_PAGE)
		collect_garbage_slots();
}

// ---- The hash ----

KAPI struct kprobe __kprobes *get_kprobe(void *addr)
{
	// The caller needs kprobe_mutex or an RCU read side for as long as it uses the result. On a
	// shared address the result is the aggregate, not the probe that was registered.
	struct hlist_head *head = &kprobe_table[hash_ptr(addr)];
	struct hlist_node *node;
	hlist_for_each(node, head) {
		struct kprobe *p = hlist_entry(rcu_dereference(node), struct kprobe, hlist);
		if (p->addr == addr)
			return p;
	}
	return nullptr;
}

// A nonzero result from a member ends the walk. The members after it are skipped, and
// kprobe_instance is left pointing at it so that aggr_break_handler can find it later; in the
// other cases it is cleared before the next member.
static int __kprobes aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&p->list)) {
		if (kp->pre_handler) {
			__get_cpu_var(kprobe_instance) = kp;
			if (kp->pre_handler(kp, regs))
				return 1;
		}
		__get_cpu_var(kprobe_instance) = nullptr;
	}
	return 0;
}

static void __kprobes aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
	for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&p->list)) {
		if (kp->post_handler) {
			__get_cpu_var(kprobe_instance) = kp;
			kp->post_handler(kp, regs, flags);
		}
		__get_cpu_var(kprobe_instance) = nullptr;
	}
}

static int __kprobes aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = __get_cpu_var(kprobe_instance);
	// The member whose handler faulted gets it; any other fault is not ours.
	return cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr);
}

// Finishes what aggr_pre_handler left open: the member that stopped the walk is still in
// kprobe_instance. The pointer is cleared even if that member declines the break, so a later fault
// is not charged to it.
static int __kprobes aggr_break_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *cur = __get_cpu_var(kprobe_instance);
	int ret = 0;
	if (cur && cur->break_handler && cur->break_handler(cur, regs))
		ret = 1;
	__get_cpu_var(kprobe_instance) = nullptr;
	return ret;
}

KAPI void __kprobes kprobes_inc_nmissed_count(struct kprobe *p)
{
	// An aggregate is recognised by its pre_handler, here and throughout registration. Its own
	// count is seen by nobody, so the miss is charged to every member.
	if (p->pre_handler != aggr_pre_handler) {
		p->missed_count++;
		return;
	}
	for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&p->list))
		kp->missed_count++;
}

// ---- Return-probe instances ----

KAPI struct hlist_head __kprobes *kretprobe_inst_table_head(struct task_struct *tsk)
{
	return &kretprobe_inst_table[hash_ptr(tsk)];
}

// Instances in the table, under kretprobe_lock.
unsigned long kretprobe_insts_pending;

// An instance sits in two lists at once: uflist ties it to its probe, hlist to its task. Both
// ri->task and ri->rp must be set before this call, since they choose the bucket and the used
// list.
static void add_rp_inst(struct kretprobe_instance *ri)
{
	kretprobe_insts_pending++;
	// Off the free list, onto the used one and into the task's chain,
	// newest first: the innermost return is found first.
	hlist_del(&ri->uflist);
	INIT_HLIST_NODE(&ri->hlist);
	hlist_add_head(&ri->hlist, kretprobe_inst_table_head(ri->task));
	INIT_HLIST_NODE(&ri->uflist);
	hlist_add_head(&ri->uflist, &ri->rp->used_instances);
}

// Needs kretprobe_lock. An instance whose probe is still registered goes back to that probe's
// stock; an orphan is gathered on head, so that the caller can free it after dropping the lock.
KAPI void __kprobes recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head)
{
	kretprobe_insts_pending--;
	hlist_del(&ri->hlist);
	if (ri->rp) {
		hlist_del(&ri->uflist);
		hlist_add_head(&ri->uflist, &ri->rp->free_instances);
	} else {
		// The probe is going away: the caller frees it.
		hlist_add_head(&ri->hlist, head);
	}
}

static void free_rp_instances(struct hlist_head *head)
{
	struct hlist_node *node, *tmp;
	hlist_for_each_safe(node, tmp, head) {
		struct kretprobe_instance *ri = hlist_entry(node, struct kretprobe_instance, hlist);
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

// A dead task's pending returns never come.
KAPI void __kprobes __kprobe_flush_task(struct task_struct *tk)
{
	struct hlist_head empty_rp = {nullptr};
	struct hlist_head *head = kretprobe_inst_table_head(tk);
	if (hlist_empty(head))
		return;
	{
		SpinIrqSaveGuard g(&kretprobe_lock);
		struct hlist_node *node, *tmp;
		hlist_for_each_safe(node, tmp, head) {
			struct kretprobe_instance *ri = hlist_entry(node, struct kretprobe_instance, hlist);
			// Other tasks may hash to the same bucket, and their returns are still to come.
			if (ri->task == tk)
				recycle_rp_inst(ri, &empty_rp);
		}
	}
	free_rp_instances(&empty_rp);
}

static int __kprobes pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
	struct kretprobe *rp = container_of(p, struct kretprobe, kp);
	SpinIrqSaveGuard g(&kretprobe_lock);
	// The instances were allocated at registration because a hit is no place for an allocation
	// that sleeps. With max_active 32, a 33rd call entered while 32 are pending runs without its
	// return being caught and only raises missed_count.
	if (rp->free_instances.first) {
		struct kretprobe_instance *ri = hlist_entry(rp->free_instances.first, struct kretprobe_instance, uflist);
		ri->rp = rp;
		ri->task = current;
		arch_prepare_kretprobe(ri, regs);
		add_rp_inst(ri);
	} else {
		rp->missed_count++;
	}
	return 0;
}

// ---- Registration ----

static bool in_kprobes_functions(unsigned long addr)
{
	return addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end;
}

// Every probe on an address shares one copied instruction, so a newcomer takes over the opcode and
// slot instead of preparing its own.
static void copy_kprobe(struct kprobe *old_p, struct kprobe *p)
{
	memcpy(&p->opcode, &old_p->opcode, sizeof(kprobe_opcode_t));
	memcpy(&p->ainsn, &old_p->ainsn, sizeof(struct arch_specific_insn));
}

// A jprobe (one with a break handler) goes last and only one per address;
// any other goes first, so handlers run newest first.
static int add_new_kprobe(struct kprobe *old_p, struct kprobe *p)
{
	// A member whose pre handler returns nonzero stops aggr_pre_handler, so a jprobe at the tail
	// cannot keep the others from running.
	if (p->break_handler) {
		if (old_p->break_handler)
			return -EEXIST;
		list_add_tail_rcu(&p->list, &old_p->list);
		old_p->break_handler = aggr_break_handler;
	} else {
		list_add_rcu(&p->list, &old_p->list);
	}
	// The aggregate has a post handler only while some member does; unregister_kprobe takes it
	// away again with the last of them.
	if (p->post_handler && !old_p->post_handler)
		old_p->post_handler = aggr_post_handler;
	return 0;
}

static void add_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
	copy_kprobe(p, ap);
	ap->addr = p->addr;
	ap->pre_handler = aggr_pre_handler;
	ap->fault_handler = aggr_fault_handler;
	if (p->post_handler)
		ap->post_handler = aggr_post_handler;
	if (p->break_handler)
		ap->break_handler = aggr_break_handler;
	INIT_LIST_HEAD(&ap->list);
	list_add_rcu(&p->list, &ap->list);
	// Replacing p in the hash comes last. A hit on another CPU then finds either p alone or an
	// aggregate that is filled in and already lists p.
	hlist_replace_rcu(&p->hlist, &ap->hlist);
}

// With kprobe_mutex held.
static int register_aggr_kprobe(struct kprobe *old_p, struct kprobe *p)
{
	if (old_p->pre_handler == aggr_pre_handler) {
		copy_kprobe(old_p, p);
		return add_new_kprobe(old_p, p);
	}
	auto *ap = (struct kprobe *)kzalloc(sizeof(struct kprobe), GFP_KERNEL);
	if (!ap)
		return -ENOMEM;
	// If add_new_kprobe then refuses p, ap stays in the table with old_p as its only member. Hits
	// still reach old_p, and unregister_kprobe removes the two together.
	add_aggr_kprobe(ap, old_p);
	copy_kprobe(ap, p);
	return add_new_kprobe(ap, p);
}

static int __register_kprobe(struct kprobe *p, unsigned long called_from)
{
	if (p->symbol) {
		// Symbol and address exclude each other. The resolved address is written back to p, so a
		// probe given by symbol needs addr cleared before it can be registered again.
		if (p->addr)
			return -EINVAL;
		p->addr = (kprobe_opcode_t *)kallsyms_lookup_name(p->symbol);
	}
	if (!p->addr)
		return -EINVAL;
	p->addr = (kprobe_opcode_t *)((char *)p->addr + p->offset);

	unsigned long addr = (unsigned long)p->addr;
	// Code in the kprobes text section runs while a hit is being handled, so a probe there could
	// trap again from within its own handling.
	if (!kernel_text_address(addr) || in_kprobes_functions(addr))
		return -EINVAL;

	// A probe on another module's code pins that module; one on the
	// caller's own code does not, or it could never be unloaded.
	p->module_ref_held = 0;
	struct module *probed_mod = __module_text_address(addr);
	if (probed_mod) {
		struct module *calling_mod = __module_text_address(called_from);
		if (calling_mod != probed_mod) {
			if (!try_module_get(probed_mod))
				return -EINVAL;
			p->module_ref_held = 1;
		}
	}

	p->missed_count = 0;
	int ret = 0;
	{
		MutexGuard g(&kprobe_mutex);
		struct kprobe *old_p = get_kprobe(p->addr);
		if (old_p) {
			// The existing entry already has its breakpoint, or gets it from the global switch, so
			// joining it arms nothing.
			ret = register_aggr_kprobe(old_p, p);
		} else {
			ret = arch_prepare_kprobe(p);
			if (!ret) {
				INIT_HLIST_NODE(&p->hlist);
				// Hashed before it is armed: the breakpoint can be hit at once, and get_kprobe
				// must find its owner. While the switch is off the probe is only hashed, and
				// enable_all_kprobes arms it later.
				hlist_add_head_rcu(&p->hlist, &kprobe_table[hash_ptr(p->addr)]);
				if (kprobe_enabled)
					arch_arm_kprobe(p);
			}
		}
	}
	if (ret && probed_mod && p->module_ref_held)
		module_put(probed_mod);
	return ret;
}

KAPI int __kprobes register_kprobe(struct kprobe *p)
{
	// The return address tells which module is registering. It has to be taken in the exported
	// function itself; one level deeper it would point into this code, and a module probing itself
	// would be pinned.
	return __register_kprobe(p, (unsigned long)__builtin_return_address(0));
}

// Whether p is the probe at its address or one of its aggregate's members.
static bool kprobe_is_registered(struct kprobe *old_p, struct kprobe *p)
{
	if (old_p == p)
		return true;
	if (old_p->pre_handler != aggr_pre_handler)
		return false;
	for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&old_p->list))
		if (kp == p)
			return true;
	return false;
}

KAPI void __kprobes unregister_kprobe(struct kprobe *p)
{
	bool cleanup_p;
	struct kprobe *old_p;
	{
		MutexGuard g(&kprobe_mutex);
		old_p = get_kprobe(p->addr);
		// A probe that is not registered at its address, for example one already removed, is left
		// untouched.
		if (!old_p || !kprobe_is_registered(old_p, p))
			return;
		if (old_p == p || (old_p->pre_handler == aggr_pre_handler && p->list.next == &old_p->list &&
				   p->list.prev == &old_p->list)) {
			// The probe itself, or the last member of its aggregate:
			// the address is given up.
			if (kprobe_enabled)
				arch_disarm_kprobe(p);
			hlist_del_rcu(&old_p->hlist);
			cleanup_p = true;
		} else {
			list_del_rcu(&p->list);
			cleanup_p = false;
		}
	}
	// Handlers that found the probe before it was unlinked may still be running. Nothing they
	// could reach may be freed or reused until this returns; the mutex is not held during the
	// wait.
	synchronize_rcu();
	if (p->module_ref_held) {
		struct module *mod = __module_text_address((unsigned long)p->addr);
		if (mod)
			module_put(mod);
	}
	if (cleanup_p) {
		if (p != old_p) {
			// The aggregate's copy is the one hits boosted.
			p->ainsn = old_p->ainsn;
			list_del_rcu(&p->list);
			kfree(old_p);
		}
		MutexGuard g(&kprobe_mutex);
		// Only the last probe on the address gets here, because the others were still using the
		// same copied instruction.
		arch_remove_kprobe(p);
	} else {
		MutexGuard g(&kprobe_mutex);
		// An aggregate holds at most one member with a break handler, so its leaving settles the
		// matter. Post handlers can be many, hence the walk over the remaining members.
		if (p->break_handler)
			old_p->break_handler = nullptr;
		if (p->post_handler) {
			bool any = false;
			for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&old_p->list))
				any |= kp->post_handler != nullptr;
			if (!any)
				old_p->post_handler = nullptr;
		}
	}
}

KAPI int __kprobes register_jprobe(struct jprobe *jp)
{
	// The entry must be kernel code; its address is taken as it is.
	if (!kernel_text_address((unsigned long)jp->entry))
		return -EINVAL;
	// The break handler is also what add_new_kprobe recognises a jprobe by.
	jp->kp.pre_handler = setjmp_pre_handler;
	jp->kp.break_handler = longjmp_break_handler;
	return __register_kprobe(&jp->kp, (unsigned long)__builtin_return_address(0));
}

KAPI void __kprobes unregister_jprobe(struct jprobe *jp) { unregister_kprobe(&jp->kp); }

KAPI int __kprobes register_kretprobe(struct kretprobe *rp)
{
	void *addr = rp->kp.addr;
	if (!addr && rp->kp.symbol)
		addr = (void *)kallsyms_lookup_name(rp->kp.symbol);
	// The blacklist is compared with the final address, offset included. A symbol that does not
	// resolve skips the check; __register_kprobe rejects it further on, and the instances
	// allocated meanwhile are freed.
	if (addr) {
		addr = (char *)addr + rp->kp.offset;
		for (int i = 0; kretprobe_blacklist[i].name; i++)
			if (kretprobe_blacklist[i].addr == addr)
				return -EINVAL;
	}
	rp->kp.pre_handler = pre_handler_kretprobe;
	rp->kp.post_handler = nullptr;
	rp->kp.fault_handler = nullptr;
	rp->kp.break_handler = nullptr;
	// max_active is the number of calls that can be pending at once, over all tasks together.
	if (rp->max_active <= 0)
		rp->max_active = 32;
	rp->used_instances.first = nullptr;
	rp->free_instances.first = nullptr;
	for (int i = 0; i < rp->max_active; i++) {
		auto *inst = (struct kretprobe_instance *)kmalloc(sizeof(struct kretprobe_instance), GFP_KERNEL);
		if (!inst) {
			struct hlist_node *node, *tmp;
			hlist_for_each_safe(node, tmp, &rp->free_instances) {
				hlist_del(node);
				kfree(hlist_entry(node, struct kretprobe_instance, uflist));
			}
			return -ENOMEM;
		}
		INIT_HLIST_NODE(&inst->uflist);
		hlist_add_head(&inst->uflist, &rp->free_instances);
	}
	// Reset before the probe goes live, since a hit may raise it as soon as __register_kprobe has
	// armed the address.
	rp->missed_count = 0;
	int ret = __register_kprobe(&rp->kp, (unsigned long)__builtin_return_address(0));
	if (ret) {
		struct hlist_node *node, *tmp;
		hlist_for_each_safe(node, tmp, &rp->free_instances) {
			hlist_del(node);
			kfree(hlist_entry(node, struct kretprobe_instance, uflist));
		}
	}
	return ret;
}

KAPI void __kprobes unregister_kretprobe(struct kretprobe *rp)
{
	// The probe goes first, grace period included, so that no new hit can take an instance while
	// the lists are being emptied.
	unregister_kprobe(&rp->kp);
	SpinIrqSaveGuard g(&kretprobe_lock);
	// Pending returns stay in their tasks' chains until they come, and are
	// freed then.
	struct hlist_node *node, *tmp;
	hlist_for_each_safe(node, tmp, &rp->used_instances) {
		struct kretprobe_instance *ri = hlist_entry(node, struct kretprobe_instance, uflist);
		// The null rp makes recycle_rp_inst hand the instance over for freeing, as there is no
		// longer a stock to return it to.
		ri->rp = nullptr;
		hlist_del(&ri->uflist);
	}
	hlist_for_each_safe(node, tmp, &rp->free_instances) {
		hlist_del(node);
		kfree(hlist_entry(node, struct kretprobe_instance, uflist));
	}
}

// ---- The global switch and debugfs ----

static void enable_all_kprobes(void)
{
	MutexGuard g(&kprobe_mutex);
	if (kprobe_enabled)
		return;
	for (struct hlist_head &head : kprobe_table) {
		struct hlist_node *node;
		// The table has one entry per address, so an aggregate is armed once on behalf of all its
		// members.
		hlist_for_each(node, &head)
			arch_arm_kprobe(hlist_entry(node, struct kprobe, hlist));
	}
	kprobe_enabled = true;
	printk(KERN_INFO "Kprobes globally enabled\n");
}

static void disable_all_kprobes(void)
{
	{
		MutexGuard g(&kprobe_mutex);
		if (!kprobe_enabled)
			return;
		kprobe_enabled = false;
		printk(KERN_INFO "Kprobes globally disabled\n");
		for (struct hlist_head &head : kprobe_table) {
			struct hlist_node *node;
			hlist_for_each(node, &head) {
				struct kprobe *p = hlist_entry(node, struct kprobe, hlist);
				// The return trampoline's probe stays armed, because calls already under way still
				// have to come back through it.
				if (!arch_trampoline_kprobe(p))
					arch_disarm_kprobe(p);
			}
		}
	}
	// Once this returns, no handler that started before the switch is still running.
	synchronize_rcu();
}

static void report_probe(struct seq_file *pi, struct kprobe *p, const char *sym, unsigned long offset,
			 const char *modname)
{
	// The kind is told by the pre handler. show_kprobe_addr passes an aggregate's members one by
	// one, so the aggregate itself does not appear as a "k" line.
	const char *kprobe_type = p->pre_handler == pre_handler_kretprobe ? "r"
				  : p->pre_handler == setjmp_pre_handler  ? "j"
									  : "k";
	if (sym)
		seq_printf(pi, "%p  %s  %s+0x%x  %s\n", p->addr, kprobe_type, sym, (unsigned int)offset,
			   modname ? modname : " ");
	else
		seq_printf(pi, "%p  %s  %p\n", p->addr, kprobe_type, p->addr);
}

static void *kprobe_seq_start(struct seq_file *, loff_t *pos)
{
	// The position is a bucket number, 0 to 63, and the iterator is the pointer to it, which
	// show_kprobe_addr reads back as a loff_t. An empty bucket prints nothing.
	return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}
static void *kprobe_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}
static void kprobe_seq_stop(struct seq_file *, void *) {}

static int show_kprobe_addr(struct seq_file *pi, void *v)
{
	unsigned int i = (unsigned int)*(loff_t *)v;
	char namebuf[128];
	// The listing does not take kprobe_mutex; the read lock keeps probes being removed from
	// vanishing during the walk.
	rcu_read_lock();
	struct hlist_node *node;
	hlist_for_each(node, &kprobe_table[i]) {
		struct kprobe *p = hlist_entry(rcu_dereference(node), struct kprobe, hlist);
		unsigned long size, offset = 0;
		char *modname;
		const char *sym = kallsyms_lookup((unsigned long)p->addr, &size, &offset, &modname, namebuf);
		if (p->pre_handler == aggr_pre_handler) {
			for (struct kprobe *kp : list_range<struct kprobe, &kprobe::list>(&p->list))
				report_probe(pi, kp, sym, offset, modname);
		} else {
			report_probe(pi, p, sym, offset, modname);
		}
	}
	rcu_read_unlock();
	return 0;
}

static const struct seq_operations kprobes_seq_ops = {
	.start = kprobe_seq_start,
	.stop = kprobe_seq_stop,
	.next = kprobe_seq_next,
	.show = show_kprobe_addr,
};

static int kprobes_open(struct inode *, struct file *filp) { return seq_open(filp, &kprobes_seq_ops); }

static const struct file_operations debugfs_kprobes_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_open,
	.release = seq_release,
};

static ssize_t read_enabled_file_bool(struct file *, char *user_buf, size_t count, loff_t *ppos)
{
	// Two bytes go to the reader, the digit and the newline; the terminator stays behind.
	char buf[3] = {kprobe_enabled ? '1' : '0', '\n', 0};
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_enabled_file_bool(struct file *, const char *user_buf, size_t count, loff_t *)
{
	char buf[32] = {}; // an empty write switches nothing
	// At most 31 bytes are copied and only the first one decides. The full count is still
	// returned, so a longer write is not continued by the writer with its remainder, and an
	// unknown first character changes nothing.
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	switch (buf[0]) {
	case 'y':
	case 'Y':
	case '1':
		enable_all_kprobes();
		break;
	case 'n':
	case 'N':
	case '0':
		disable_all_kprobes();
		break;
	}
	return (ssize_t)count;
}

static const struct file_operations fops_kp = {
	.read = read_enabled_file_bool,
	.write = write_enabled_file_bool,
};

static int __init debugfs_kprobe_init(void)
{
	struct dentry *dir = debugfs_create_dir("kprobes", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations) ||
	    !debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp)) {
		debugfs_remove(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(debugfs_kprobe_init);

static struct notifier_block kprobe_exceptions_nb = {
	.notifier_call = kprobe_exceptions_notify,
	.next = nullptr,
	// Ahead of every other handler of the same traps.
	.priority = 0x7fffffff,
};

static int __init init_kprobes(void)
{
	for (int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		kprobe_table[i].first = nullptr;
		kretprobe_inst_table[i].first = nullptr;
	}
	for (struct kretprobe_blackpoint *kb = kretprobe_blacklist; kb->name; kb++) {
		kb->addr = (void *)kallsyms_lookup_name(kb->name);
		if (!kb->addr)
			printk("kretprobe: lookup failed: %s\n", kb->name);
	}
	// Set before arch_init_kprobes, so that a probe registered from there is armed at once.
	kprobe_enabled = true;
	int err = arch_init_kprobes();
	// The trap notifier is hooked up only when the architecture part succeeded.
	if (!err)
		err = register_die_notifier(&kprobe_exceptions_nb);
	return err;
}
module_init(init_kprobes);
