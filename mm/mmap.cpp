// The areas of a user address space: the sorted list, red-black tree and
// lookup cache; linking, merging, splitting and adjusting areas; mmap and
// munmap with their commit accounting and beancounter charges; fork's copy
// of the area list and the teardown at the last user; the overcommit policy;
// the free-range searches of both layouts, the heap, stack growth and
// special mappings. Every change of the area set holds mmap_sem for writing.
//
// An area mapping a file holds a reference to it (vm_file); its pages come
// from the file's page cache through the file's own fault operation.
#include <kavix/profile.h>
#include <kavix/mm.h>
#include <kavix/hugetlb.h>
#include <kavix/shmem_fs.h>
#include <kavix/hugetlb.h>
#include <kavix/shm.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/mman.h>
#include <kavix/zokelan.h>
#include <kavix/rmap.h>
#include <kavix/swap.h>
#include <kavix/slab.h>
#include <kavix/slub_debug.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <asm/bug.h>
#include <kavix/personality.h>

struct kmem_cache *vm_area_cachep;

// Private areas are read-only in the page tables (writes fault and copy);
// shared writable ones are writable; no-access areas are protection-none.
pgprot_t protection_map[16] = {
	__pgprot(0xa0), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
	__pgprot(0x25), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
	__pgprot(0xa0), __pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
	__pgprot(0x25), __pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
};

KAPI pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

int sysctl_overcommit_memory = 0;
int sysctl_overcommit_ratio = 50;
int sysctl_max_map_count = 65536;
int sysctl_legacy_va_layout;
int randomize_va_space = 1;

static int __init disable_randmaps(char *s)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

static struct vm_area_struct *vma_alloc(gfp_t extra)
{
	return (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL | extra);
}
static void vma_free(struct vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

// The address space's spare record when the beancounter that paid for it
// is the one a new record would be charged to now (a task sharing the
// space may run in another); a stale one is freed. A map soon unmapped
// then costs no allocation and no free, and the record stays in kmemsize
// as what it is: kernel memory the space holds.
static __always_inline struct vm_area_struct *vma_take_spare(struct mm_struct *mm)
{
	struct vm_area_struct *vma = mm->vma_spare;
	if (!vma)
		return nullptr;
	mm->vma_spare = nullptr;
	if (likely(slab_object_owner(vm_area_cachep, vma) == current->task_bc.exec_bc))
		return vma;
	vma_free(vma);
	return nullptr;
}

// munmap's free: the first record goes back to the address space's spare.
static __always_inline void vma_release(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (!mm->vma_spare)
		mm->vma_spare = vma;
	else
		vma_free(vma);
}

// A new anonymous or file area as mmap and the heap make it: every word of
// the record is stored here, so it is not zeroed first. A field added to
// the record must be set here too; the size check below is the reminder.
static_assert(sizeof(struct vm_area_struct) == 22 * sizeof(long), "vma_new sets every field");
static __always_inline struct vm_area_struct *vma_new(gfp_t extra, struct mm_struct *mm, unsigned long start,
						     unsigned long end, unsigned long vm_flags, unsigned long pgoff)
{
	struct vm_area_struct *vma = vma_take_spare(mm);
	if (!vma) {
		vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | extra);
		if (!vma)
			return nullptr;
	}
	vma->vm_mm = mm;
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_next = nullptr;
	vma->vm_page_prot = protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
	vma->vm_flags = vm_flags;
	vma->vm_rb.rb_parent_color = 0;
	vma->vm_rb.rb_right = nullptr;
	vma->vm_rb.rb_left = nullptr;
	vma->shared.prio_tree_node.node.left = nullptr;
	vma->shared.prio_tree_node.node.right = nullptr;
	vma->shared.prio_tree_node.node.parent = nullptr;
	vma->shared.prio_tree_node.start = 0;
	vma->shared.prio_tree_node.last = 0;
	vma->anon_vma_node.next = nullptr;
	vma->anon_vma_node.prev = nullptr;
	vma->anon_vma = nullptr;
	vma->vm_ops = nullptr;
	vma->vm_pgoff = pgoff;
	vma->vm_file = nullptr;
	vma->vm_private_data = nullptr;
	vma->vm_truncate_count = 0;
	return vma;
}

// ---- committed memory -----------------------------------------------------------------

// The overcommit policy, once the pages are counted and the virtinfo chain
// left the decision to it: 0 when they may be committed.
static noinline int overcommit_allows(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	if (sysctl_overcommit_memory == 1)
		return 0;
	if (sysctl_overcommit_memory == 0) {
		long n_file = global_page_state(NR_FILE_PAGES);
		long n_slab = global_page_state(NR_SLAB_RECLAIMABLE);
		unsigned long free = (n_file > 0 ? n_file : 0) + nr_swap_pages + (n_slab > 0 ? n_slab : 0);
		if (!cap_sys_admin)
			free -= free / 32;
		if (free > (unsigned long)pages)
			return 0;
		long nfree = global_page_state(NR_FREE_PAGES);
		unsigned long n = nfree > 0 ? (unsigned long)nfree : 0;
		if (n <= totalreserve_pages)
			return -ENOMEM;
		n -= totalreserve_pages;
		if (!cap_sys_admin)
			n -= n / 32;
		free += n;
		return free > (unsigned long)pages ? 0 : -ENOMEM;
	}
	// Strict: the huge-page pool is no memory to commit.
	unsigned long allowed = (totalram_pages - hugetlb_total_pages()) * sysctl_overcommit_ratio / 100;
	if (!cap_sys_admin)
		allowed -= allowed / 32;
	allowed += total_swap_pages;
	// A kernel caller without an address space is judged as one that
	// maps nothing.
	if (mm)
		allowed -= mm->total_vm / 32;
	return atomic_read(&vm_committed_space) < (long)allowed ? 0 : -ENOMEM;
}

// The check of every mmap, brk step and stack growth, inline there: the
// chain usually decides (the vmguarpages guarantee grants), and only then
// is the caller's CAP_SYS_ADMIN asked, which the policy alone weighs.
// cap_sys_admin < 0 asks it of the current task. The guarantee's block
// is answered in place by answer (the result so far in, the block's out).
template <typename Answer>
static __always_inline int enough_memory_answered(struct mm_struct *mm, long pages, int cap_sys_admin, Answer answer)
{
	vm_acct_memory(pages);
	int vi = virtinfo_notifier_call_inline(VI_CHAIN_CORE, VI_EV_ENOUGH_MEMORY, (void *)pages, vmguar_enough_memory,
					       answer);
	if (likely((vi & 3) == VIRTNOTIFY_CHANGE))
		return 0;
	if ((vi & 3) != VIRTNOTIFY_FAIL) {
		if (cap_sys_admin < 0)
			cap_sys_admin = cap_capable(current, CAP_SYS_ADMIN) == 0;
		if (!overcommit_allows(mm, pages, cap_sys_admin))
			return 0;
	}
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// The block answered for the current address space, which is mm when
// mm_is_current.
static __always_inline int enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin, bool mm_is_current)
{
	return enough_memory_answered(mm, pages, cap_sys_admin, [&](int ret) {
		return mm_is_current ? ub_vmguar_answer_mm(mm, ret) : ub_vmguar_answer(current->mm, ret);
	});
}

KAPI int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	return enough_memory(mm, pages, cap_sys_admin != 0, false);
}

// cap_vm_enough_memory for this file's callers; the _current one for
// those whose mm is current's (mmap and the heap).
static __always_inline int vm_enough_memory(struct mm_struct *mm, long pages)
{
	return enough_memory(mm, pages, -1, false);
}
static __always_inline int vm_enough_memory_current(struct mm_struct *mm, long pages)
{
	return enough_memory(mm, pages, -1, true);
}

// ---- lookup -------------------------------------------------------------------------

KAPI struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	if (!mm)
		return nullptr;
	struct vm_area_struct *vma = ACCESS_ONCE(mm->mmap_cache);
	if (vma) {
		if (vma->vm_end > addr) {
			if (vma->vm_start <= addr)
				return vma;
		} else {
			// The gap right above the cached area: where munmap left
			// the cache, and where the next mmap looks for room.
			struct vm_area_struct *next = vma->vm_next;
			if (!next || next->vm_end > addr)
				return next;
		}
	}
	struct rb_node *rb_node = mm->mm_rb.rb_node;
	vma = nullptr;
	while (rb_node) {
		struct vm_area_struct *tmp = rb_entry(rb_node, struct vm_area_struct, vm_rb);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb_node = rb_node->rb_left;
		} else {
			rb_node = rb_node->rb_right;
		}
	}
	if (vma)
		mm->mmap_cache = vma;
	return vma;
}

KAPI struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *prev = nullptr;
	if (!mm) {
		*pprev = nullptr;
		return nullptr;
	}
	// The last area ending at or below addr; its successor is the answer.
	for (struct rb_node *rb_node = mm->mm_rb.rb_node; rb_node;) {
		struct vm_area_struct *vma_tmp = rb_entry(rb_node, struct vm_area_struct, vm_rb);
		if (addr < vma_tmp->vm_end) {
			rb_node = rb_node->rb_left;
		} else {
			prev = vma_tmp;
			if (!prev->vm_next || addr < prev->vm_next->vm_end)
				break;
			rb_node = rb_node->rb_right;
		}
	}
	*pprev = prev;
	return prev ? prev->vm_next : mm->mmap;
}

// Where an area between prev and next (neighbours in address order, either
// may be absent) joins the tree, found without a walk: the successor of a
// node with a right child is the leftmost node of that subtree, so either
// prev has no right child or next has no left one.
static inline void vma_rb_slot(struct mm_struct *mm, struct vm_area_struct *prev, struct vm_area_struct *next,
			       struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	if (prev && !prev->vm_rb.rb_right) {
		*rb_parent = &prev->vm_rb;
		*rb_link = &prev->vm_rb.rb_right;
	} else if (next) {
		*rb_parent = &next->vm_rb;
		*rb_link = &next->vm_rb.rb_left;
	} else {
		*rb_parent = nullptr;
		*rb_link = &mm->mm_rb.rb_node;
	}
}

// The first area ending above addr, and in *pprev the last one ending at or
// below it. The heap's growth asks this twice a call about the end of the
// heap's own area, so that area is kept as the lookup cache and answers
// without a walk.
static inline struct vm_area_struct *find_vma_prev_cached(struct mm_struct *mm, unsigned long addr,
							  struct vm_area_struct **pprev)
{
	struct vm_area_struct *prev = mm->mmap_cache;
	if (prev && prev->vm_end <= addr && (!prev->vm_next || prev->vm_next->vm_end > addr)) {
		*pprev = prev;
		return prev->vm_next;
	}
	struct vm_area_struct *vma = find_vma_prev(mm, addr, pprev);
	if (*pprev)
		mm->mmap_cache = *pprev;
	return vma;
}

KAPI struct vm_area_struct *find_vma_prepare(struct mm_struct *mm, unsigned long addr,
					     struct vm_area_struct **pprev, struct rb_node ***rb_link,
					     struct rb_node **rb_parent)
{
	struct rb_node **__rb_link = &mm->mm_rb.rb_node;
	struct rb_node *__rb_parent = nullptr, *rb_prev = nullptr;
	struct vm_area_struct *vma = nullptr;
	*pprev = nullptr;
	*rb_link = nullptr;
	*rb_parent = nullptr;

	while (*__rb_link) {
		__rb_parent = *__rb_link;
		struct vm_area_struct *vma_tmp = rb_entry(__rb_parent, struct vm_area_struct, vm_rb);
		if (vma_tmp->vm_end > addr) {
			vma = vma_tmp;
			if (vma_tmp->vm_start <= addr)
				return vma;
			__rb_link = &__rb_parent->rb_left;
		} else {
			rb_prev = __rb_parent;
			__rb_link = &__rb_parent->rb_right;
		}
	}
	*pprev = rb_prev ? rb_entry(rb_prev, struct vm_area_struct, vm_rb) : nullptr;
	*rb_link = __rb_link;
	*rb_parent = __rb_parent;
	return vma;
}

// ---- linking ------------------------------------------------------------------------

static void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			    struct rb_node *rb_parent)
{
	if (prev) {
		vma->vm_next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		vma->vm_next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
	}
}

KAPI void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
			struct rb_node *rb_parent)
{
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

static void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		       struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
	__anon_vma_link(vma);
}

// A file area joins its file's tree (or nonlinear list) and holds the
// file's deny-write and shared-writer counts while it is there. The caller
// holds the mapping's i_mmap_lock.
static void __vma_link_file(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_dec(&file->f_path.dentry->d_inode->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->i_mmap_writable++;
	if (unlikely(vma->vm_flags & VM_NONLINEAR)) {
		vma->shared.vm_set.parent = nullptr;
		list_add_tail(&vma->shared.vm_set.list, &mapping->i_mmap_nonlinear);
	} else {
		vma_prio_tree_insert(vma, &mapping->i_mmap);
	}
}

static void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file, struct address_space *mapping)
{
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_inc(&file->f_path.dentry->d_inode->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->i_mmap_writable--;
	if (unlikely(vma->vm_flags & VM_NONLINEAR))
		list_del_init(&vma->shared.vm_set.list);
	else
		vma_prio_tree_remove(vma, &mapping->i_mmap);
}

// The anon_vma lock is taken only when the area has one: not analysed.
// Inline in mmap, where a new anonymous area has neither lock to take and
// no file to join.
static __always_inline __no_lock_analysis void __vma_link_locked(struct mm_struct *mm, struct vm_area_struct *vma,
								 struct vm_area_struct *prev, struct rb_node **rb_link,
								 struct rb_node *rb_parent)
{
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	struct anon_vma *anon_vma = vma->anon_vma;
	if (mapping) {
		spin_lock(&mapping->i_mmap_lock);
		vma->vm_truncate_count = mapping->truncate_count;
	}
	if (anon_vma)
		spin_lock(&anon_vma->lock);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	if (vma->vm_file)
		__vma_link_file(vma);
	if (anon_vma)
		spin_unlock(&anon_vma->lock);
	if (mapping)
		spin_unlock(&mapping->i_mmap_lock);
	mm->map_count++;
}

KAPI void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		   struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_locked(mm, vma, prev, rb_link, rb_parent);
}

KAPI void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	struct vm_area_struct *__vma = find_vma_prepare(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	BUG_ON(__vma && __vma->vm_start < vma->vm_end);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

static inline void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	prev->vm_next = vma->vm_next;
	rb_erase(&vma->vm_rb, &mm->mm_rb);
	if (mm->mmap_cache == vma)
		mm->mmap_cache = prev;
}

KAPI void unlink_file_vma(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	SpinGuard g(&mapping->i_mmap_lock);
	__remove_shared_vm_struct(vma, file, mapping);
}

KAPI int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (!vma->vm_file) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	struct vm_area_struct *__vma = find_vma_prepare(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	if (__vma && __vma->vm_start < vma->vm_end)
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && vm_enough_memory(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

// ---- adjusting, merging, splitting -----------------------------------------------------

// The anon_vma lock is taken only when the area has one: not analysed.
static noinline __no_lock_analysis void __vma_adjust(struct vm_area_struct *vma, unsigned long start,
						     unsigned long end, unsigned long pgoff,
						     struct vm_area_struct *insert)
{
	struct mm_struct *mm = vma->vm_mm;
	bool again = false; // the merged area also swallows the next-but-one

	do {
		struct vm_area_struct *next = vma->vm_next;
		struct vm_area_struct *importer = nullptr;
		struct anon_vma *anon_vma = nullptr;
		long adjust_next = 0;
		int remove_next = 0;

		if (next && (again || !insert)) {
			if (again || end >= next->vm_end) {
				// vma grows over all of next (a second pass takes
				// the area after it too).
				remove_next = 1 + (end > next->vm_end);
				end = next->vm_end;
				anon_vma = next->anon_vma;
				importer = vma;
			} else if (end > next->vm_start) {
				// vma grows into part of next.
				adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
				anon_vma = next->anon_vma;
				importer = vma;
			} else if (end < vma->vm_end) {
				// vma shrinks and next grows down into the part given up.
				adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
				anon_vma = next->anon_vma;
				importer = next;
			}
		}

		// The file's tree is keyed by the page range: areas whose range
		// changes leave it and come back.
		struct file *file = vma->vm_file;
		struct address_space *mapping = file ? file->f_mapping : nullptr;
		struct prio_tree_root *root = nullptr;
		if (mapping) {
			if (!(vma->vm_flags & VM_NONLINEAR))
				root = &mapping->i_mmap;
			spin_lock(&mapping->i_mmap_lock);
			// A truncation half done over one of the two must redo
			// the merged whole.
			if (importer && vma->vm_truncate_count != next->vm_truncate_count)
				importer->vm_truncate_count = 0;
			if (insert) {
				insert->vm_truncate_count = vma->vm_truncate_count;
				__vma_link_file(insert);
			}
		}

		// Pages may move between the two areas: they must share one record.
		if (vma->anon_vma)
			anon_vma = vma->anon_vma;
		if (anon_vma) {
			spin_lock(&anon_vma->lock);
			if (importer && !importer->anon_vma) {
				importer->anon_vma = anon_vma;
				__anon_vma_link(importer);
			}
		}

		if (root) {
			vma_prio_tree_remove(vma, root);
			if (adjust_next)
				vma_prio_tree_remove(next, root);
		}
		vma->vm_start = start;
		vma->vm_end = end;
		vma->vm_pgoff = pgoff;
		if (adjust_next) {
			next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
			next->vm_pgoff += adjust_next;
		}
		if (root) {
			if (adjust_next)
				vma_prio_tree_insert(next, root);
			vma_prio_tree_insert(vma, root);
		}

		if (remove_next) {
			__vma_unlink(mm, next, vma);
			if (file)
				__remove_shared_vm_struct(next, file, mapping);
			if (next->anon_vma)
				__anon_vma_merge(vma, next);
		} else if (insert) {
			__insert_vm_struct(mm, insert);
		}

		if (anon_vma)
			spin_unlock(&anon_vma->lock);
		if (mapping)
			spin_unlock(&mapping->i_mmap_lock);

		if (remove_next) {
			if (next->vm_file)
				fput(next->vm_file);
			mm->map_count--;
			vma_free(next);
		}
		again = remove_next == 2;
	} while (again);
}

// An anonymous area growing up into free space touches no neighbour and no
// file tree: only its end moves, under the anonymous record's lock, so that
// a reverse-map walk that began before the growth ends before pages that
// the caller moves into the new part (mremap) show there.
static __always_inline __no_lock_analysis void vma_grow_end(struct vm_area_struct *vma, unsigned long end)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	if (anon_vma)
		spin_lock(&anon_vma->lock);
	vma->vm_end = end;
	if (anon_vma)
		spin_unlock(&anon_vma->lock);
}

KAPI __no_lock_analysis void vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 unsigned long pgoff, struct vm_area_struct *insert)
{
	if (!insert && !vma->vm_file && start == vma->vm_start && pgoff == vma->vm_pgoff && end >= vma->vm_end &&
	    (!vma->vm_next || end <= vma->vm_next->vm_start)) {
		vma_grow_end(vma, end);
		return;
	}
	__vma_adjust(vma, start, end, pgoff, insert);
}

static inline int is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
	if (vma->vm_flags != vm_flags)
		return 0;
	if (vma->vm_file != file)
		return 0;
	if (vma->vm_ops && vma->vm_ops->close)
		return 0;
	return 1;
}

static inline int is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2)
{
	return !anon_vma1 || !anon_vma2 || anon_vma1 == anon_vma2;
}

// The request [.., end) at page offset vm_pgoff - its pages could sit right
// below vma.
static int can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
				struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

static int can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			       struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

KAPI struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				      unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				      struct file *file, unsigned long pgoff, void *policy)
{
	unsigned long pglen = (end - addr) >> PAGE_SHIFT;
	if (vm_flags & (VM_IO | VM_DONTEXPAND | VM_RESERVED | VM_PFNMAP))
		return nullptr;

	struct vm_area_struct *area = prev ? prev->vm_next : mm->mmap;
	struct vm_area_struct *next = area;
	if (next && next->vm_end == end)
		next = next->vm_next;

	if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
		if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma))
			vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
		else
			vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
		return prev;
	}

	if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
		if (prev && addr < prev->vm_end)
			vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
		else
			vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
		return area;
	}
	return nullptr;
}

// Could the two areas merge if their access bits were the same?
static int anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
	const unsigned long mask = ~(VM_READ | VM_WRITE | VM_EXEC);
	return a->vm_end == b->vm_start && a->vm_file == b->vm_file && !((a->vm_flags ^ b->vm_flags) & mask) &&
	       b->vm_pgoff == a->vm_pgoff + vma_pages(a);
}

KAPI struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *near = vma->vm_next;
	if (near && near->anon_vma && anon_vma_compatible(vma, near))
		return near->anon_vma;

	struct vm_area_struct *prev;
	find_vma_prev(vma->vm_mm, vma->vm_start, &prev);
	if (prev && prev != vma && prev->vm_next == vma && prev->anon_vma && anon_vma_compatible(prev, vma))
		return prev->anon_vma;
	return nullptr;
}

KAPI int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (is_vm_hugetlb_page(vma) && (addr & ~LARGE_PAGE_MASK))
		return -EINVAL;
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	*n = *vma;
	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	if (new_below)
		vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
	else
		vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
	return 0;
}

// ---- accounting -----------------------------------------------------------------------

KAPI void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VM_GROWSDOWN) {
		mm->stack_vm += pages;
	}
	if (flags & (VM_RESERVED | VM_IO))
		mm->reserved_vm += pages;
}

// rlim is the limits of the task whose address space mm is.
static __always_inline bool fits_address_limit(const struct mm_struct *mm, const struct rlimit *rlim,
					       unsigned long npages)
{
	return mm->total_vm + npages <= rlim[RLIMIT_AS].rlim_cur >> PAGE_SHIFT;
}

KAPI int may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
	return fits_address_limit(mm, current->signal->rlim, npages);
}

KAPI int vma_wants_writenotify(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return 1;
	if (pgprot_val(vma->vm_page_prot) != pgprot_val(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]))
		return 0;
	if (vm_flags & (VM_PFNMAP | VM_INSERTPAGE))
		return 0;
	// Only a file whose mapping accounts dirty pages wants the notice;
	// no file system here accounts them.
	return 0;
}

// ---- mmap ---------------------------------------------------------------------------

// Unmaps whatever overlaps [addr, addr + len) and finds where an area for
// the range is to be linked; 0 or -ENOMEM. Inline in mmap, which would
// otherwise pass the three answers through memory.
static __always_inline int clear_range(struct mm_struct *mm, unsigned long addr, unsigned long len, struct vm_area_struct **pprev,
		       struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	for (;;) {
		struct vm_area_struct *vma = find_vma_prev_cached(mm, addr, pprev);
		if (!vma || vma->vm_start >= addr + len) {
			vma_rb_slot(mm, *pprev, vma, rb_link, rb_parent);
			return 0;
		}
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
}

// The neighbours of a free range that the search for room found on its
// way, when it found them: the range needs no clearing and no second
// lookup then.
struct free_range {
	bool known;
	struct vm_area_struct *prev, *next;
};

// Inlined into mmap, whose seven arguments would otherwise be passed on
// through the stack once more. room, when not null, is what the search for
// the range found.
static __always_inline unsigned long __mmap_region(struct mm_struct *mm, struct file *file, unsigned long addr,
						   unsigned long len, unsigned long flags, unsigned long vm_flags,
						   unsigned long pgoff, int accountable, const struct free_range *room)
{
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int error;
	bool correct_wcount = false;

	if (room && room->known) {
		prev = room->prev;
		vma_rb_slot(mm, prev, room->next, &rb_link, &rb_parent);
	} else if (clear_range(mm, addr, len, &prev, &rb_link, &rb_parent)) {
		return -ENOMEM;
	}
	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return -ENOMEM;

	if (accountable && (!(flags & MAP_NORESERVE) || sysctl_overcommit_memory == 2)) {
		if (vm_flags & VM_SHARED) {
			vm_flags |= VM_ACCOUNT;
		} else if (vm_flags & VM_WRITE) {
			charged = len >> PAGE_SHIFT;
			if (vm_enough_memory_current(mm, (long)charged))
				return -ENOMEM;
			vm_flags |= VM_ACCOUNT;
		}
	}

	if (__ub_memory_charge<true>(mm, len, vm_flags, file, (flags & MAP_SOFTCHARGE) ? UB_HARD : UB_BARRIER)) {
		error = -ENOMEM;
		goto uncharge;
	}

	// Only an anonymous area with the same flags, ending at addr or
	// starting at the range's end, can take the new range in; with neither
	// vma_merge would find nothing.
	if (!file && !(vm_flags & VM_SHARED)) {
		struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
		if (((prev && prev->vm_end == addr && prev->vm_flags == vm_flags && !prev->vm_file) ||
		     (next && next->vm_start == addr + len && next->vm_flags == vm_flags && !next->vm_file)) &&
		    vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, nullptr, pgoff, nullptr))
			goto out;
	}

	vma = vma_new((flags & MAP_SOFTCHARGE) ? __GFP_SOFT_UBC : 0, mm, addr, addr + len, vm_flags, pgoff);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_ub;
	}

	if (likely(!file && !(vm_flags & VM_SHARED))) {
		// A private anonymous area has no file, no anonymous record yet
		// and no shared pages to notify of writes: list and tree alone.
		__vma_link_list(mm, vma, prev, rb_parent);
		__vma_link_rb(mm, vma, rb_link, rb_parent);
		mm->map_count++;
		goto linked;
	}
	if (file) {
		error = -EINVAL;
		if (vm_flags & (VM_GROWSDOWN | VM_GROWSUP))
			goto free_vma;
		// A writer shuts out a deny-write mapping only while it is made.
		if (vm_flags & VM_DENYWRITE) {
			error = deny_write_access(file);
			if (error)
				goto free_vma;
			correct_wcount = true;
		}
		vma->vm_file = file;
		get_file(file);
		error = file->f_op->mmap(file, vma);
		if (correct_wcount)
			atomic_inc(&file->f_path.dentry->d_inode->i_writecount);
		if (error) {
			vma->vm_file = nullptr;
			fput(file);
			goto free_vma;
		}
		vm_flags = vma->vm_flags;
	} else {
		// Shared anonymous memory lives in an unlinked tmpfs file, so
		// that every process sharing it finds the same pages.
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}

	if ((vm_flags & (VM_SHARED | VM_ACCOUNT)) == (VM_SHARED | VM_ACCOUNT))
		vma->vm_flags &= ~VM_ACCOUNT;
	if (vma_wants_writenotify(vma))
		vma->vm_page_prot = protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC)];

	__vma_link_locked(mm, vma, prev, rb_link, rb_parent);
linked:
	// The area below the new one answers the lookup of an munmap of it
	// (a map that is soon unmapped is the common short-lived use) without
	// a walk; a fault in it walks once and caches the area itself.
	if (prev)
		mm->mmap_cache = prev;
out:
	mm->total_vm += len >> PAGE_SHIFT;
	vm_stat_account(mm, vm_flags, file, (long)(len >> PAGE_SHIFT));
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += len >> PAGE_SHIFT;
		make_pages_present(addr, addr + len);
	}
	if ((flags & MAP_POPULATE) && !(flags & MAP_NONBLOCK))
		make_pages_present(addr, addr + len);
	return addr;

free_vma:
	vma_free(vma);
unacct_ub:
	ub_memory_uncharge(mm, len, vm_flags, file);
uncharge:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

KAPI unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long flags,
			       unsigned long vm_flags, unsigned long pgoff, int accountable)
{
	return __mmap_region(current->mm, file, addr, len, flags, vm_flags, pgoff, accountable, nullptr);
}

static __always_inline unsigned long __get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
							 unsigned long len, unsigned long pgoff, unsigned long flags,
							 struct free_range *room);

// Inline in mmap2, which would otherwise pass its six arguments on once
// more; do_mmap_pgoff is the other callers' copy. mm is current's, passed
// on so that it is not read again after every lock and atomic step.
static __always_inline unsigned long __do_mmap_pgoff(struct mm_struct *mm, struct file *file, unsigned long addr,
						     unsigned long len, unsigned long prot, unsigned long flags,
						     unsigned long pgoff)
{
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	if (!len)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (!len || len > TASK_SIZE)
		return -ENOMEM;
	if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	struct free_range room = {};
	addr = __get_unmapped_area(mm, file, addr, len, pgoff, flags, &room);
	if (addr & ~PAGE_MASK)
		return addr;

	unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
				 (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED)) |
				 mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	static_assert(PROT_READ == VM_READ && PROT_WRITE == VM_WRITE && PROT_EXEC == VM_EXEC);
	static_assert(MAP_GROWSDOWN == VM_GROWSDOWN && MAP_DENYWRITE == VM_DENYWRITE &&
		      MAP_EXECUTABLE == VM_EXECUTABLE && MAP_LOCKED == VM_LOCKED);

	if (flags & MAP_LOCKED) {
		if (!can_do_mlock())
			return -EPERM;
	}
	if (vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
		if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	int accountable = 1;
	if (unlikely(file)) {
		if (!file->f_op || !file->f_op->mmap)
			return -ENODEV;
		struct inode *inode = file->f_path.dentry->d_inode;
		// Huge pages are reserved by their file system, not committed.
		if (file->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(file))
			accountable = 0;
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
				return -EACCES;
			if ((inode->i_flags & S_APPEND) && (file->f_mode & FMODE_WRITE))
				return -EACCES;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(file->f_mode & FMODE_READ))
				return -EACCES;
			if (file->f_path.mnt->mnt_flags & MNT_NOEXEC) {
				if (vm_flags & VM_EXEC)
					return -EPERM;
				vm_flags &= ~VM_MAYEXEC;
			}
			break;
		default:
			return -EINVAL;
		}
		if (!zk_acl_handle_mmap(file, prot))
			return -EACCES;
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}
	return __mmap_region(mm, file, addr, len, flags, vm_flags, pgoff, accountable, &room);
}

KAPI unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
				 unsigned long flags, unsigned long pgoff)
{
	return __do_mmap_pgoff(current->mm, file, addr, len, prot, flags, pgoff);
}

// The address space's lock for writing with down_write's steps inline: the
// call and its frame cost as much as the reschedule test and the lock step
// on every map and unmap.
//
// The slow steps take the address space's pointer, which the caller holds
// in a register anyway, rather than the semaphore's, which the compiler
// would otherwise work out at the lock and keep on the stack for them.
static noinline void mmap_sem_wait_write(struct mm_struct *mm) { rwsem_down_write_failed(&mm->mmap_sem); }
static noinline void mmap_sem_wake(struct mm_struct *mm) { rwsem_wake(&mm->mmap_sem); }
static __always_inline void mmap_write_lock(struct mm_struct *mm)
{
	if (need_resched())
		cond_resched();
	if (unlikely(atomic_add_return(RWSEM_ACTIVE_WRITE_BIAS, &mm->mmap_sem.count) != RWSEM_ACTIVE_WRITE_BIAS))
		mmap_sem_wait_write(mm);
}

// up_write's steps likewise.
static __always_inline void mmap_write_unlock(struct mm_struct *mm)
{
	int count = atomic_sub_return(RWSEM_ACTIVE_WRITE_BIAS, &mm->mmap_sem.count);
	if (unlikely(count != 0) && (count & RWSEM_ACTIVE_MASK) == 0)
		mmap_sem_wake(mm);
}

// A file map through the exported copy of the steps.
static noinline long mmap_file(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			       unsigned long fd, unsigned long pgoff)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct mm_struct *mm = current->mm;
	mmap_write_lock(mm);
	unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	fput(file);
	return (long)ret;
}

KAPI long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	// The executable loader's charge against the limit is not for user
	// requests: every mapping a program asks for is held to the barrier.
	flags &= ~MAP_SOFTCHARGE;
	// Anonymous maps are the steady kind (allocators), and have the steps
	// inline here with every file test known false; files are mapped
	// mostly while a program starts.
	if (unlikely(!(flags & MAP_ANONYMOUS)))
		return mmap_file(addr, len, prot, flags, fd, pgoff);
	struct mm_struct *mm = current->mm;
	mmap_write_lock(mm);
	unsigned long ret = __do_mmap_pgoff(mm, nullptr, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	return (long)ret;
}

// ---- munmap -------------------------------------------------------------------------

// spare: munmap's removal, which keeps a record for the next map.
static __always_inline struct vm_area_struct *__remove_vma(struct vm_area_struct *vma, bool spare)
{
	struct vm_area_struct *next = vma->vm_next;
	struct mm_struct *mm = vma->vm_mm;
	__ub_memory_uncharge(mm, vma->vm_end - vma->vm_start, vma->vm_flags, vma->vm_file);
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	if (spare)
		vma_release(mm, vma);
	else
		vma_free(vma);
	return next;
}

KAPI struct vm_area_struct *remove_vma(struct vm_area_struct *vma) { return __remove_vma(vma, false); }

static __always_inline void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	update_hiwater_vm(mm);
	do {
		long nrpages = (long)vma_pages(vma);
		mm->total_vm -= nrpages;
		if (vma->vm_flags & VM_LOCKED)
			mm->locked_vm -= nrpages;
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
		vma = __remove_vma(vma, true);
	} while (vma);
}

static void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			 unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	unsigned long nr_accounted = 0;

	lru_add_drain();
	struct mmu_gather *tlb = tlb_gather_mmu(mm, 0);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, vma, start, end, &nr_accounted, nullptr);
	vm_unacct_memory((long)nr_accounted);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(tlb, start, end);
}

static __always_inline void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
						       struct vm_area_struct *prev, unsigned long end)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;
	do {
		rb_erase(&vma->vm_rb, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	tail_vma->vm_next = nullptr;
	unsigned long addr;
	if (mm->unmap_area == arch_unmap_area)
		addr = prev ? prev->vm_end : mm->mmap_base;
	else
		addr = vma ? vma->vm_start : mm->mmap_base;
	mm->unmap_area(mm, addr);
	// The area below the hole stays: the next mmap, which looks for room
	// in the hole, finds it there without a walk.
	mm->mmap_cache = prev;
}

// Inline in munmap; do_munmap is the other callers' copy.
static __always_inline int __do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;

	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev_cached(mm, start, &prev);
	if (!vma)
		return 0;
	unsigned long end = start + len;
	if (vma->vm_start >= end)
		return 0;

	// The range within one area that it starts: the area ending past the
	// range's end is known without a second search.
	struct vm_area_struct *last;
	if (likely(start == vma->vm_start && vma->vm_end == end && !((start ^ (end - 1)) & PGDIR_MASK) &&
		   !is_vm_hugetlb_page(vma))) {
		// One whole area in one page table: nothing to split, and its
		// unmap is one run of one table.
		detach_vmas_to_be_unmapped(mm, vma, prev, end);
		struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
		unmap_lone_vma(mm, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
		remove_vma_list(mm, vma);
		return 0;
	}
	if (start == vma->vm_start && vma->vm_end >= end) {
		last = vma->vm_end > end ? vma : vma->vm_next;
	} else {
		if (start > vma->vm_start) {
			int error = split_vma(mm, vma, start, 0);
			if (error)
				return error;
			prev = vma;
		}
		last = find_vma(mm, end);
	}
	if (last && end > last->vm_start) {
		int error = split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

KAPI int do_munmap(struct mm_struct *mm, unsigned long start, size_t len) { return __do_munmap(mm, start, len); }

KAPI long sys_munmap(unsigned long addr, size_t len)
{
	struct mm_struct *mm = current->mm;
	profile_munmap(addr);
	mmap_write_lock(mm);
	int ret = __do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return ret;
}

// ---- teardown and fork ------------------------------------------------------------------

KAPI void exit_mmap(struct mm_struct *mm)
{
	struct vm_area_struct *vma = mm->mmap;
	unsigned long nr_accounted = 0;
	unsigned long end;

	PVOP_VCALL(pv_mmu_ops.exit_mmap, mm);
	lru_add_drain();
	flush_tlb_mm(mm);
	struct mmu_gather *tlb = tlb_gather_mmu(mm, 1);
	end = unmap_vmas(&tlb, vma, 0, -1, &nr_accounted, nullptr);
	vm_unacct_memory((long)nr_accounted);
	free_pgtables(&tlb, vma, FIRST_USER_ADDRESS, 0);
	tlb_finish_mmu(tlb, 0, end);

	while (vma)
		vma = remove_vma(vma);
	if (mm->vma_spare) {
		vma_free(mm->vma_spare);
		mm->vma_spare = nullptr;
	}
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	BUG_ON(mm->nr_ptes);
}

KAPI int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	int retval = 0;
	down_write(&oldmm->mmap_sem);
	down_write(&mm->mmap_sem);

	mm->locked_vm = 0;
	mm->mmap = nullptr;
	mm->mmap_cache = nullptr;
	mm->free_area_cache = oldmm->mmap_base;
	mm->cached_hole_size = ~0UL;
	mm->map_count = 0;
	cpus_clear(mm->cpu_vm_mask);
	mm->mm_rb = RB_ROOT;
	struct rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
	struct vm_area_struct **pprev = &mm->mmap;

	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		long pages = (long)vma_pages(mpnt);
		if (mpnt->vm_flags & VM_DONTCOPY) {
			mm->total_vm -= pages;
			vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -pages);
			continue;
		}
		long charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			if (vm_enough_memory(mm, pages))
				goto fail_nomem;
			charge = pages;
		}
		// Locks are not inherited.
		if (ub_memory_charge(mm, mpnt->vm_end - mpnt->vm_start, mpnt->vm_flags & ~VM_LOCKED, mpnt->vm_file,
				     UB_HARD))
			goto fail_nocharge;
		{
			struct vm_area_struct *tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
			if (!tmp)
				goto fail_nomem_ub;
			*tmp = *mpnt;
			tmp->vm_flags &= ~VM_LOCKED;
			tmp->vm_mm = mm;
			tmp->vm_next = nullptr;
			anon_vma_link(tmp);
			if (struct file *file = tmp->vm_file) {
				get_file(file);
				if (tmp->vm_flags & VM_DENYWRITE)
					atomic_dec(&file->f_path.dentry->d_inode->i_writecount);
				// The copy sits right after the original in the
				// file's tree (or nonlinear list).
				struct address_space *mapping = file->f_mapping;
				SpinGuard g(&mapping->i_mmap_lock);
				if (tmp->vm_flags & VM_SHARED)
					mapping->i_mmap_writable++;
				tmp->vm_truncate_count = mpnt->vm_truncate_count;
				vma_prio_tree_add(tmp, mpnt);
			}

			*pprev = tmp;
			pprev = &tmp->vm_next;
			__vma_link_rb(mm, tmp, rb_link, rb_parent);
			rb_link = &tmp->vm_rb.rb_right;
			rb_parent = &tmp->vm_rb;
			mm->map_count++;

			retval = copy_page_range(mm, oldmm, tmp, mpnt);
			if (tmp->vm_ops && tmp->vm_ops->open)
				tmp->vm_ops->open(tmp);
			if (retval)
				goto out;
		}
		continue;
fail_nomem_ub:
		ub_memory_uncharge(mm, mpnt->vm_end - mpnt->vm_start, mpnt->vm_flags & ~VM_LOCKED, mpnt->vm_file);
fail_nocharge:
		vm_unacct_memory(charge);
fail_nomem:
		retval = -ENOMEM;
		goto out;
	}
	PVOP_VCALL(pv_mmu_ops.dup_mmap, oldmm, mm);
out:
	up_write(&mm->mmap_sem);
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return retval;
}

// ---- copy for mremap ---------------------------------------------------------------------

KAPI struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				     unsigned long pgoff)
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *new_vma, *prev;
	struct rb_node **rb_link, *rb_parent;

	// An area that never had an anonymous page may take any offset.
	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;

	find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
	new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
	if (new_vma) {
		if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end)
			*vmap = new_vma;
		return new_vma;
	}
	new_vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!new_vma)
		return nullptr;
	*new_vma = *vma;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	return new_vma;
}

// ---- free-range search ------------------------------------------------------------------

KAPI unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					  unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long start_addr;

	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		vma = find_vma(mm, addr);
		if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	if (len > mm->cached_hole_size) {
		start_addr = addr = mm->free_area_cache;
	} else {
		start_addr = addr = TASK_UNMAPPED_BASE;
		mm->cached_hole_size = 0;
	}

full_search:
	for (vma = find_vma(mm, addr);; vma = vma->vm_next) {
		if (TASK_SIZE - len < addr) {
			if (start_addr != TASK_UNMAPPED_BASE) {
				addr = TASK_UNMAPPED_BASE;
				start_addr = addr;
				mm->cached_hole_size = 0;
				goto full_search;
			}
			return -ENOMEM;
		}
		if (!vma || addr + len <= vma->vm_start) {
			mm->free_area_cache = addr + len;
			return addr;
		}
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		addr = vma->vm_end;
	}
}

KAPI void arch_unmap_area(struct mm_struct *mm, unsigned long addr)
{
	if (addr >= TASK_UNMAPPED_BASE && addr < mm->free_area_cache) {
		mm->free_area_cache = addr;
		mm->cached_hole_size = ~0UL;
	}
}

KAPI unsigned long arch_get_unmapped_area_topdown(struct file *filp, const unsigned long addr0,
						  const unsigned long len, const unsigned long pgoff,
						  const unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long addr = addr0;

	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		vma = find_vma(mm, addr);
		if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}

	if (len <= mm->cached_hole_size) {
		mm->cached_hole_size = 0;
		mm->free_area_cache = mm->mmap_base;
	}

	addr = mm->free_area_cache;
	if (addr > len) {
		vma = find_vma(mm, addr - len);
		if (!vma || addr <= vma->vm_start)
			return mm->free_area_cache = addr - len;
	}
	if (mm->mmap_base < len)
		goto bottomup;
	addr = mm->mmap_base - len;
	do {
		vma = find_vma(mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return mm->free_area_cache = addr;
		if (addr + mm->cached_hole_size < vma->vm_start)
			mm->cached_hole_size = vma->vm_start - addr;
		addr = vma->vm_start - len;
	} while (len < vma->vm_start);

bottomup:
	// No hole below the base: search upwards from the legacy base once,
	// then restore the top-down cache.
	mm->cached_hole_size = ~0UL;
	mm->free_area_cache = TASK_UNMAPPED_BASE;
	addr = arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0UL;
	return addr;
}

KAPI void arch_unmap_area_topdown(struct mm_struct *mm, unsigned long addr)
{
	if (addr > mm->free_area_cache)
		mm->free_area_cache = addr;
	if (mm->free_area_cache > mm->mmap_base)
		mm->free_area_cache = mm->mmap_base;
}

static __always_inline unsigned long __get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
							 unsigned long len, unsigned long pgoff, unsigned long flags,
							 struct free_range *room)
{
	// A file may bring its own search (huge pages need 4 MB alignment).
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		mm->get_unmapped_area;
	if (file && file->f_op && file->f_op->get_unmapped_area)
		get_area = file->f_op->get_unmapped_area;
	unsigned long ret;
	// The top-down search's usual answer, room right below the hole the
	// search cached, is found inline with the room's neighbours; anything
	// else takes the search. The cache is a page-aligned address no higher
	// than mmap_base, so room below it needs none of the checks below.
	if (get_area == arch_get_unmapped_area_topdown && !addr && !(flags & MAP_FIXED) && len <= TASK_SIZE &&
	    len > mm->cached_hole_size && mm->free_area_cache > len) {
		ret = mm->free_area_cache - len;
		struct vm_area_struct *prev;
		struct vm_area_struct *vma = find_vma_prev_cached(mm, ret, &prev);
		if (likely(!vma || ret + len <= vma->vm_start)) {
			mm->free_area_cache = ret;
			*room = {true, prev, vma};
			return ret;
		}
		ret = get_area(file, addr, len, pgoff, flags);
	} else {
		ret = get_area(file, addr, len, pgoff, flags);
	}
	if (IS_ERR_VALUE(ret))
		return ret;
	if (ret > TASK_SIZE - len)
		return -ENOMEM;
	if (ret & ~PAGE_MASK)
		return -EINVAL;
	return ret;
}

KAPI unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags)
{
	struct free_range room;
	return __get_unmapped_area(current->mm, file, addr, len, pgoff, flags, &room);
}

// ---- the heap ----------------------------------------------------------------------

// known_prev, when given, is the area below addr of a lookup the caller
// made, which found nothing in the way up to a guard page above addr +
// len: the search is not made twice. tsk is current and mm its address
// space, read once by the caller: every step below asks about them.
//
// HeapStep::Plain is the heap's usual step, which sys_brk has checked for:
// addr and len page-aligned, len not 0, addr + len within TASK_SIZE,
// known_prev given, no default flags on the address space (nothing locked)
// and no personality that makes data executable. The area's flags are then
// a constant, and the beancounter steps are privvmpages' alone, whose top
// beancounter also answers the guarantee. HeapStep::Extend is Plain where
// sys_brk has also found the area below to end at addr and to take the
// growth (heap_area_takes_growth): nothing is left to look up or test.
enum class HeapStep { General, Plain, Extend };

#define HEAP_PLAIN_FLAGS (VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT)

// An anonymous area of the plain heap's flags that ends where the growth
// starts grows in place: vma_merge's first case, without its general
// search. Its page offsets continue there when it starts at its own. The
// heap's area has no operations at all, which one test tells together
// with no file; one with operations but no close takes the general step,
// which finds the same.
static __always_inline bool heap_area_takes_growth(const struct vm_area_struct *prev)
{
	return prev->vm_flags == HEAP_PLAIN_FLAGS &&
	       !((unsigned long)prev->vm_file | (unsigned long)prev->vm_ops) &&
	       prev->vm_pgoff == prev->vm_start >> PAGE_SHIFT;
}

template <HeapStep Step>
static __always_inline unsigned long grow_heap(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr,
					       unsigned long len, int soft, struct vm_area_struct *const *known_prev)
{
	constexpr bool Plain = Step != HeapStep::General;
	const struct rlimit *rlim = tsk->signal->rlim;
	struct vm_area_struct *vma, *prev;
	unsigned long flags = HEAP_PLAIN_FLAGS;

	if constexpr (!Plain) {
		len = PAGE_ALIGN(len);
		if (!len)
			return addr;
		// addr + len above TASK_SIZE or wrapping, without the sum.
		if (addr > TASK_SIZE || len > TASK_SIZE - addr)
			return -EINVAL;

		flags |= mm->def_flags;
		if (tsk->personality & READ_IMPLIES_EXEC)
			flags |= VM_EXEC;

		if (mm->def_flags & VM_LOCKED) {
			unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
			if (locked > rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
				return -EAGAIN;
		}
	}

	if (Plain || known_prev) {
		prev = *known_prev;
	} else {
		for (;;) {
			vma = find_vma_prev_cached(mm, addr, &prev);
			if (!vma || vma->vm_start >= addr + len)
				break;
			if (do_munmap(mm, addr, len))
				return -ENOMEM;
		}
	}
	if (!fits_address_limit(mm, rlim, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	if constexpr (Plain) {
		// __ub_memory_charge's steps for a writable private area that
		// locks nothing.
		struct user_beancounter *top = mm->mm_ub ? top_beancounter(mm->mm_ub) : nullptr;
		if (top && ub_privvm_charge_top<true>(top, len >> PAGE_SHIFT, soft))
			return -ENOMEM;
		if (enough_memory_answered(mm, (long)(len >> PAGE_SHIFT), -1,
					   [&](int ret) { return ub_vmguar_answer_top(top, ret); }))
			goto out_uncharge_ub;
	} else {
		if (__ub_memory_charge<true>(mm, len, flags, nullptr, soft))
			return -ENOMEM;
		if (vm_enough_memory_current(mm, (long)(len >> PAGE_SHIFT)))
			goto out_uncharge_ub;
	}

	// The heap's own area ending at addr, with nothing right above the
	// growth, just grows: vma_merge's first case, without its general
	// search, and vma_adjust's growth into free space (nothing lies in
	// [addr, addr + len) by now) without its tests made again. An area
	// ending at addr continues its page offsets there when it starts at
	// its own; the caller that found prev has kept a guard page above the
	// growth, so nothing starts right above it.
	//
	// The end moves without the anonymous record's lock. The reverse map,
	// the one reader that does not hold mmap_sem, tests a page's address
	// against the end before it looks the page up in the page tables; the
	// new part maps nothing until a fault, which waits for our mmap_sem,
	// puts a new page there, so every walk of a page that already exists
	// finds the same with the old end as with the new.
	if (Step == HeapStep::Extend ||
	    (prev && prev->vm_end == addr && prev->vm_flags == flags && !prev->vm_file &&
	     !(flags & (VM_IO | VM_DONTEXPAND | VM_RESERVED | VM_PFNMAP)) && !(prev->vm_ops && prev->vm_ops->close) &&
	     prev->vm_pgoff == prev->vm_start >> PAGE_SHIFT &&
	     (Plain || known_prev || !prev->vm_next || prev->vm_next->vm_start != addr + len))) {
		__atomic_store_n(&prev->vm_end, addr + len, __ATOMIC_RELAXED);
	} else if (!vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT, nullptr)) {
		struct rb_node **rb_link, *rb_parent;
		find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
		vma = vma_new(soft ? __GFP_SOFT_UBC : 0, mm, addr, addr + len, flags, addr >> PAGE_SHIFT);
		if (!vma)
			goto out_unacct;
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED) {
		mm->locked_vm += len >> PAGE_SHIFT;
		make_pages_present(addr, addr + len);
	}
	return addr;

out_unacct:
	vm_unacct_memory((long)(len >> PAGE_SHIFT));
out_uncharge_ub:
	if constexpr (Plain) {
		// The length again from the page count, which the growth holds
		// anyway: the empty asm keeps the compiler from holding len as
		// well through it for this tail alone.
		unsigned long pages = len >> PAGE_SHIFT;
		__asm__("" : "+r"(pages));
		len = pages << PAGE_SHIFT;
	}
	ub_memory_uncharge(mm, len, flags, nullptr);
	return -ENOMEM;
}

// An address space without default flags (nothing locked) whose task's
// personality leaves data unexecutable: the heap's flags are the plain ones.
static __always_inline bool heap_flags_plain(const struct task_struct *tsk, const struct mm_struct *mm)
{
	return !mm->def_flags && !(tsk->personality & READ_IMPLIES_EXEC);
}

// sys_brk's growth from oldbrk to newbrk in any case but the heap's area
// extended in place, out of its line.
static noinline unsigned long grow_heap_other(struct task_struct *tsk, struct mm_struct *mm, unsigned long oldbrk,
					      unsigned long newbrk)
{
	// Keep one guard page below the next mapping.
	struct vm_area_struct *prev;
	struct vm_area_struct *next = find_vma_prev_cached(mm, oldbrk, &prev);
	if (next && newbrk + PAGE_SIZE > next->vm_start)
		return -ENOMEM;
	if (likely(heap_flags_plain(tsk, mm)))
		return grow_heap<HeapStep::Plain>(tsk, mm, oldbrk, newbrk - oldbrk, UB_BARRIER, &prev);
	return grow_heap<HeapStep::General>(tsk, mm, oldbrk, newbrk - oldbrk, UB_BARRIER, &prev);
}

KAPI unsigned long __do_brk(unsigned long addr, unsigned long len, int soft)
{
	struct task_struct *tsk = current;
	return grow_heap<HeapStep::General>(tsk, tsk->mm, addr, len, soft, nullptr);
}

KAPI unsigned long do_brk(unsigned long addr, unsigned long len) { return __do_brk(addr, len, UB_HARD); }

KAPI long sys_brk(unsigned long brk)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	unsigned long retval;

	mmap_write_lock(mm);
	if (brk < mm->end_code)
		goto out;
	{
		unsigned long rlim = tsk->signal->rlim[RLIMIT_DATA].rlim_cur;
		if (rlim < RLIM_INFINITY && brk - mm->start_data > rlim)
			goto out;
	}
	{
		// The old break rounded first: the new one is then rounded in
		// the register it stays in, not moved there.
		unsigned long oldbrk = PAGE_ALIGN(mm->brk);
		unsigned long newbrk = PAGE_ALIGN(brk);
		if (oldbrk == newbrk)
			goto set_brk;
		if (brk <= mm->brk) {
			if (!do_munmap(mm, newbrk, oldbrk - newbrk))
				goto set_brk;
			goto out;
		}
		// Above TASK_SIZE, or past the top where the rounding wraps to
		// 0: a growth from oldbrk (below newbrk otherwise) cannot end
		// there. TASK_SIZE is page-aligned and brk is above mm->brk, so
		// not 0: newbrk - 1 is at or above TASK_SIZE just when brk is
		// above it, which the compare tells without the rounding.
		if (brk > TASK_SIZE)
			goto out;
		// The lookup cache usually holds the heap's own area, ending at
		// oldbrk. Then it is the last area at or below oldbrk (the next
		// one starts at or above its end), and the one above is its
		// successor.
		struct vm_area_struct *heap = mm->mmap_cache;
		if (likely(heap && heap->vm_end == oldbrk && heap_flags_plain(tsk, mm) && heap_area_takes_growth(heap))) {
			// Keep one guard page below the next mapping.
			struct vm_area_struct *next = heap->vm_next;
			if (next && newbrk + PAGE_SIZE > next->vm_start)
				goto out;
			if (grow_heap<HeapStep::Extend>(tsk, mm, oldbrk, newbrk - oldbrk, UB_BARRIER, &heap) != oldbrk)
				goto out;
			// The usual step's own exit: the shared one below costs it
			// two jumps.
			mm->brk = brk;
			mmap_write_unlock(mm);
			return (long)brk;
		}
		if (grow_heap_other(tsk, mm, oldbrk, newbrk) != oldbrk)
			goto out;
	}
set_brk:
	mm->brk = brk;
	retval = brk;
	goto unlock;
out:
	// Read again rather than held in a register through the growth,
	// where every register is wanted.
	retval = ACCESS_ONCE(mm->brk);
unlock:
	mmap_write_unlock(mm);
	return (long)retval;
}

// ---- stack growth -------------------------------------------------------------------

static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, grow))
		return -ENOMEM;
	if (size > rlimit_cur(RLIMIT_STACK))
		return -ENOMEM;
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + grow;
		if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}
	if (ub_memory_charge(mm, grow << PAGE_SHIFT, vma->vm_flags, vma->vm_file, UB_HARD))
		return -ENOMEM;
	if (vm_enough_memory(mm, (long)grow)) {
		ub_memory_uncharge(mm, grow << PAGE_SHIFT, vma->vm_flags, vma->vm_file);
		return -ENOMEM;
	}
	mm->total_vm += grow;
	if (vma->vm_flags & VM_LOCKED)
		mm->locked_vm += grow;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
	return 0;
}

KAPI int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	// The anonymous record's lock serialises concurrent growth.
	if (unlikely(anon_vma_prepare(vma)))
		return -ENOMEM;
	address &= PAGE_MASK;
	int error = 0;
	SpinGuard guard(&vma->anon_vma->lock);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = acct_stack_growth(vma, size, grow);
		if (!error) {
			vma->vm_start = address;
			vma->vm_pgoff -= grow;
		}
	}
	return error;
}

KAPI int expand_stack_downwards(struct vm_area_struct *vma, unsigned long address)
{
	return expand_stack(vma, address);
}

KAPI struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		make_pages_present(addr, start);
	return vma;
}

// ---- special mappings ------------------------------------------------------------------

static void special_mapping_close(struct vm_area_struct *) {}

static struct page *special_mapping_nopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	address -= vma->vm_start;
	struct page **pages;
	for (pages = (struct page **)vma->vm_private_data; address > 0 && *pages; ++pages)
		address -= PAGE_SIZE;
	if (*pages) {
		get_page(*pages);
		return *pages;
	}
	return NOPAGE_SIGBUS;
}

const struct vm_operations_struct special_mapping_vmops = {
	.open = nullptr,
	.close = special_mapping_close,
	.fault = nullptr,
	.nopage = special_mapping_nopage,
	.nopfn = nullptr,
	.page_mkwrite = nullptr,
};

KAPI int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
				 unsigned long vm_flags, struct page **pages)
{
	struct vm_area_struct *vma = vma_alloc(0);
	if (unlikely(!vma))
		return -ENOMEM;
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = protection_map[vma->vm_flags & 7];
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = pages;
	if (unlikely(insert_vm_struct(mm, vma))) {
		vma_free(vma);
		return -ENOMEM;
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return 0;
}

KAPI void __init mmap_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0,
					   SLAB_PANIC | SLAB_UBC, nullptr);
}
