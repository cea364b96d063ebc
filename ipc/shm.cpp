// System V shared memory: shmget, shmat, shmdt and shmctl in the caller's
// IPC namespace. A segment's pages live in an unlinked file of the
// environment's internal tmpfs mount (or of the huge-page file system);
// each attachment maps a file of its own onto the same pages, whose area
// operations keep the attach count, and holds the namespace so that no
// attached segment outlives it.
#include "util.h"
#include <kavix/shm.h>
#include <kavix/capability.h>
#include <kavix/dcache.h>
#include <kavix/hugetlb.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/mount.h>
#include <kavix/resource.h>
#include <kavix/seq_file.h>
#include <kavix/shmem_fs.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/user_namespace.h>
#include <kavix/ve.h>
#include <asm/bug.h>
#include <asm/uaccess.h>

// Segments sit in the namespace's identifier table, each with one backing file, and an attachment
// reaches its segment through the namespace and id kept in its own file. Creation runs from shmget
// through ipcget to the create hook, with the table's rwsem held for writing. Attaching takes a
// temporary count under the segment's lock, maps without that lock, lets the area operations take
// the lasting count, then drops the temporary one. Removal and the last detach meet in one destroy
// step, so whichever comes second frees the segment. The mm's mmap_sem is taken before the table's
// rwsem, since mapping and unmapping call into the attach count.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	struct file *shm_file; // the backing file
	// Counts mapped areas plus attaches in progress, not shmat calls: a fork or a split of an area
	// adds to it. Changed with the segment locked.
	unsigned long shm_nattch;
	unsigned long shm_segsz;
	time_t shm_atim, shm_dtim, shm_ctim;
	pid_t shm_cprid, shm_lprid;
	struct user_struct *mlock_user; // charged for SHM_LOCK (huge pages: the creator)
};

// The private record of an attachment file.
struct shm_file_data {
	int id;
	// Taken in do_shmat and dropped in shm_release.
	struct ipc_namespace *ns; // referenced
	// No reference is taken for this pointer: the attach count keeps the segment, and the segment
	// keeps the file.
	struct file *file;        // the backing file
	const struct vm_operations_struct *vm_ops; // the backing file's, saved at mmap
};

static struct shm_file_data *sfd_of(struct file *file) { return (struct shm_file_data *)file->private_data; }
static struct shmid_kernel *shm_of(struct kern_ipc_perm *ipcp)
{
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

// Counts a partial page as a whole one without adding to size first, so a size near the top of the
// range cannot wrap. With 4096-byte pages, 4097 gives 1 + 1 = 2 and 8192 gives 2 + 0.
static unsigned long shm_pages_of(unsigned long size) { return (size >> PAGE_SHIFT) + ((size & ~PAGE_MASK) != 0); }

// Rounds up to whole huge pages; with 2 MiB ones, 3 MiB becomes 4 MiB. The sum wraps for a size
// near the maximum, which newseg tests for before using the result.
static size_t huge_size(size_t size) { return (size + HPAGE_SIZE - 1) & HPAGE_MASK; }

// True for a huge-page file itself and for an attachment whose backing file is one.
static bool is_file_hugepages(struct file *file)
{
	return file->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(file);
}

// Called locked with the table's rwsem held for writing; unlocks.
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	// Takes back the figure newseg added, computed from the same size, so the two must keep using
	// the same rounding.
	ns->shm_pages -= (int)shm_pages_of(shp->shm_segsz);
	ipc_rmid(ns->shm_ids, &shp->shm_perm);
	// The spinlock goes before the file is unlocked and released, as the final fput may sleep.
	// Anyone already waiting for the lock then finds the object marked deleted.
	ipc_unlock(&shp->shm_perm);
	if (!is_file_hugepages(shp->shm_file))
		shmem_lock(shp->shm_file, 0, shp->mlock_user);
	else
		user_shm_unlock(huge_size(shp->shm_segsz), shp->mlock_user);
	fput(shp->shm_file);
	// The memory stays for a grace period, so a lookup that read the slot earlier can still take
	// the lock.
	ipc_rcu_putref(shp);
}

// IPC_RMID: an attached segment only loses its key and is destroyed at the
// last detach.
static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct shmid_kernel *shp = shm_of(ipcp);
	if (shp->shm_nattch) {
		ipcp->mode |= SHM_DEST;
		// A search by key no longer finds the segment, so shmget with the old key can create a new
		// one. The slot stays in the table, so the id keeps working until the last detach.
		ipcp->key = IPC_PRIVATE;
		ipc_unlock(ipcp);
	} else {
		shm_destroy(ns, shp);
	}
}

// One attachment fewer, under the table's rwsem held for writing; the
// segment is destroyed with the last one once removed.
static void shm_detach_one(struct ipc_namespace *ns, int id, bool stamp)
{
	// Held for writing because the last detach may take the segment out of the table.
	// ipc_lock_down relies on this and does not take the rwsem itself.
	WriteSemGuard g(&ns->shm_ids->rwsem);
	struct kern_ipc_perm *ipcp = ipc_lock_down(ns->shm_ids, id);
	// The count being dropped kept the segment in the table, so a failed lookup means the counting
	// is broken.
	BUG_ON(IS_ERR(ipcp));
	struct shmid_kernel *shp = shm_of(ipcp);
	// False for do_shmat's temporary count, which is not a detach the user should see in the times
	// and pids.
	if (stamp) {
		shp->shm_lprid = ipc_task_pid(current);
		shp->shm_dtim = get_seconds();
	}
	shp->shm_nattch--;
	if (shp->shm_nattch == 0 && (ipcp->mode & SHM_DEST))
		shm_destroy(ns, shp);
	else
		ipc_unlock(ipcp);
}

// ---- the attachment's area and file operations -----------------------------------------

static void shm_open(struct vm_area_struct *vma)
{
	// Runs for a new mapping, called by shm_mmap, and whenever the kernel duplicates an area, as
	// in a fork or a split. The area being copied or the attach in progress already holds a count,
	// so the segment must exist.
	struct shm_file_data *sfd = sfd_of(vma->vm_file);
	struct kern_ipc_perm *ipcp = ipc_lock(sfd->ns->shm_ids, sfd->id);
	BUG_ON(IS_ERR(ipcp));
	struct shmid_kernel *shp = shm_of(ipcp);
	shp->shm_atim = get_seconds();
	shp->shm_lprid = ipc_task_pid(current);
	shp->shm_nattch++;
	ipc_unlock(ipcp);
}

// Undoes one shm_open. The caller holds mmap_sem, so nothing may wait for mmap_sem while holding
// the table's rwsem.
static void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = sfd_of(vma->vm_file);
	shm_detach_one(sfd->ns, sfd->id, true);
}

static int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	// The area's own table is shm_vm_ops by now, so the backing file's handler comes from the
	// table saved at mmap.
	return sfd_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

static const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.fault = shm_fault,
};

static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = sfd_of(file);
	// The backing file sets up the area and installs its own operations, which are saved and then
	// replaced. If it fails, no count has been taken.
	int ret = sfd->file->f_op->mmap(sfd->file, vma);
	if (ret)
		return ret;
	sfd->vm_ops = vma->vm_ops;
	// shm_fault calls the handler without testing it.
	BUG_ON(!sfd->vm_ops->fault);
	vma->vm_ops = &shm_vm_ops;
	// The kernel does not call open for a fresh mapping, so the first count is taken here; the
	// area's close will give it back.
	shm_open(vma);
	return 0;
}

static int shm_release(struct inode *, struct file *file)
{
	// Must not touch the backing file: the last area's close may already have destroyed the
	// segment.
	struct shm_file_data *sfd = sfd_of(file);
	put_ipc_ns(sfd->ns);
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	struct file *backing = sfd_of(file)->file;
	if (!backing->f_op->fsync)
		return -EINVAL;
	return backing->f_op->fsync(backing, dentry, datasync);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	// The backing file chooses the range, so a huge-page segment gets an address its pages can be
	// mapped at.
	return get_unmapped_area(sfd_of(file)->file, addr, len, pgoff, flags);
}

// The address of this table also identifies attachment files, as the next function shows.
static const struct file_operations shm_file_operations = {
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
};

KAPI int is_file_shm_hugepages(struct file *file)
{
	// Must come first: only an attachment's private_data is a shm_file_data.
	if (file->f_op != &shm_file_operations)
		return 0;
	return is_file_hugepages(sfd_of(file)->file);
}

// ---- creation --------------------------------------------------------------------------

static int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	// Runs with the table's rwsem held for writing. An -EAGAIN makes ipcget call it again from the
	// start, so each failure has to undo all that was done before it.
	size_t size = params->u.size;
	int shmflg = params->flg;
	unsigned long numpages = shm_pages_of(size);
	if (size < SHMMIN || size > ns->shmmax)
		return -EINVAL;
	if ((unsigned long)ns->shm_pages + numpages > ns->shmall)
		return -ENOSPC;
	bool huge = shmflg & SHM_HUGETLB;
	if (huge && huge_size(size) < size)
		return -EINVAL;
	struct shmid_kernel *shp = (struct shmid_kernel *)ipc_rcu_alloc(sizeof(*shp));
	if (!shp)
		return -ENOMEM;
	// The allocator does not clear the memory. Zero leaves mlock_user null until someone locks the
	// segment.
	memset(shp, 0, sizeof(*shp));
	shp->shm_perm.key = params->key;
	// Only the nine permission bits are kept, so a segment starts with neither SHM_DEST nor
	// SHM_LOCKED.
	shp->shm_perm.mode = (u16)(shmflg & S_IRWXUGO);

	char name[64];
	// For veid 101 and key 0x1234 the name is "VE101-SYSV00001234".
	snprintf(name, sizeof(name), "VE%d-SYSV%08x", get_exec_env()->veid, params->key);
	struct file *file;
	if (huge) {
		// Whole huge pages: a file of a part of one would reserve none and
		// could never be mapped.
		file = hugetlb_file_setup(name, huge_size(size));
		shp->mlock_user = current->user;
	} else {
		// Overcommit policy 2 accounts every segment, SHM_NORESERVE or not.
		unsigned long acctflag = VM_ACCOUNT;
		if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != 2)
			acctflag = 0;
		file = shmem_file_setup(name, (loff_t)size, acctflag);
	}
	if (IS_ERR(file)) {
		ipc_rcu_putref(shp);
		return PTR_ERR(file);
	}
	// Puts the segment in the table and returns with it locked. A lookup by id may find the slot
	// at once but waits for the lock, so every field below must be set before the unlock.
	int id = ipc_addid(ns->shm_ids, &shp->shm_perm, ns->shmmni, params->requested_id);
	if (id < 0) {
		// The huge-page file's locked-memory charge is the segment's to
		// give back.
		if (huge)
			user_shm_unlock(huge_size(size), shp->mlock_user);
		fput(file);
		ipc_rcu_putref(shp);
		return id;
	}
	shp->shm_cprid = ipc_task_pid(current);
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = get_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	// Until here id is only the slot number. Adding the sequence number lets ipc_lock_check refuse
	// an old id whose slot has been reused.
	shp->shm_perm.id = ipc_buildid(id, shp->shm_perm.seq);
	shp->shm_file = file;
	file->f_path.dentry->d_inode->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_pages += (int)numpages;
	ipc_unlock(&shp->shm_perm);
	// Still valid after the unlock, since destroying the segment needs the rwsem that the caller
	// holds.
	return shp->shm_perm.id;
}

// ipc_check_perms calls this hook without a null test, so it must exist even with nothing to
// check.
static int shm_associate(struct kern_ipc_perm *, int) { return 0; }

static int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	// Asking for less than the segment holds is fine: with 8192 bytes, requests for 0 or 4096 pass
	// and 12288 fails.
	return shm_of(ipcp)->shm_segsz < params->u.size ? -EINVAL : 0;
}

static const struct ipc_ops shm_ops = {
	.create = newseg,
	.associate = shm_associate,
	.more_checks = shm_more_checks,
};

KAPI int shm_init_ns(struct ipc_namespace *ns)
{
	int err = ipc_init_ns_ids(&ns->shm_ids);
	if (err)
		return err;
	ns->shmmax = SHMMAX;
	ns->shmall = SHMALL;
	ns->shmmni = SHMMNI;
	ns->shm_pages = 0;
	return 0;
}

// Attachments hold the namespace: none is left, and removal destroys.
KAPI void shm_exit_ns(struct ipc_namespace *ns) { ipc_exit_ns_ids(ns, &ns->shm_ids, do_shm_rmid); }

KAPI long sys_shmget(key_t key, size_t size, int shmflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = shmflg;
	params.u.size = size;
	// Negative lets ipc_addid pick a free slot and the next sequence number.
	params.requested_id = -1;
	return ipcget(ns, ns->shm_ids, &shm_ops, &params);
}

// Finds or creates the segment and returns its backing file with a reference that the caller must
// drop. Errors come back as error pointers.
KAPI struct file *sysvipc_setup_shm(key_t key, int shmid, size_t size, int shmflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = shmflg | IPC_CREAT;
	params.u.size = size;
	params.requested_id = shmid;
	int id = ipcget(ns, ns->shm_ids, &shm_ops, &params);
	if (id < 0)
		return (struct file *)ERR_PTR(id);
	// ipcget has released its locks, so the segment may have been removed since; the lookup's
	// error is then returned.
	struct kern_ipc_perm *ipcp = ipc_lock(ns->shm_ids, id);
	if (IS_ERR(ipcp))
		return (struct file *)ipcp;
	struct file *file = shm_of(ipcp)->shm_file;
	// Taken before the unlock, as a removal right after it could drop the segment's own reference.
	get_file(file);
	ipc_unlock(ipcp);
	return file;
}

KAPI int sysvipc_walk_shm(int (*func)(struct shmid_kernel *shp, void *arg), void *arg)
{
	return ipc_walk_ids(current_ipc_ns()->shm_ids,
			    [&](int, struct kern_ipc_perm *ipcp) { return func(shm_of(ipcp), arg); });
}

// ---- attach and detach -----------------------------------------------------------------

KAPI long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr)
{
	if (shmid < 0)
		return -EINVAL;
	unsigned long addr = (unsigned long)shmaddr;
	unsigned long flags;
	if (addr) {
		if (addr & ~PAGE_MASK) {
			if (!(shmflg & SHM_RND))
				return -EINVAL;
			// With SHM_RND the address goes down to its page: 0x12345 becomes 0x12000 with
			// 4096-byte pages.
			addr &= PAGE_MASK;
		}
		flags = MAP_SHARED | MAP_FIXED;
	} else {
		// Replacing existing mappings makes sense only at an address the caller names.
		if (shmflg & SHM_REMAP)
			return -EINVAL;
		flags = MAP_SHARED;
	}
	unsigned long prot;
	int acc_mode;
	unsigned int f_mode;
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		// The same right is set in all three triples because ipcperms folds them together: 0444
		// becomes a request for 4, 0666 for 6, and SHM_EXEC adds 1.
		acc_mode = 0444;
		f_mode = FMODE_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_mode = FMODE_READ | FMODE_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	struct ipc_namespace *ns = current_ipc_ns();
	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->shm_ids, shmid);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	if (ipcperms(ipcp, (short)acc_mode)) {
		ipc_unlock(ipcp);
		return -EACCES;
	}
	struct shmid_kernel *shp = shm_of(ipcp);
	struct file *backing = shp->shm_file;
	// Both references are taken under the lock, while the segment surely holds its file.
	struct dentry *dentry = dget(backing->f_path.dentry);
	struct vfsmount *mnt = mntget(backing->f_path.mnt);
	shp->shm_nattch++; // keeps the segment while it is mapped without a lock
	// The file's size, not shm_segsz: a huge-page file was rounded up to whole huge pages.
	unsigned long size = (unsigned long)i_size_read(dentry->d_inode);
	ipc_unlock(ipcp);

	long err = -ENOMEM;
	struct file *file = nullptr;
	struct shm_file_data *sfd = (struct shm_file_data *)kzalloc(sizeof(*sfd), GFP_KERNEL_UBC);
	if (sfd)
		file = alloc_file(mnt, dentry, f_mode, &shm_file_operations);
	mntput(mnt); // the file holds its own
	if (!file) {
		kfree(sfd);
		// A failed alloc_file leaves the dentry reference with this function; on success the new
		// file owns it.
		dput(dentry);
		goto out_nattch;
	}
	file->private_data = sfd;
	// Makes the attachment share the backing file's page cache, so all attachments see the same
	// memory.
	file->f_mapping = backing->f_mapping;
	sfd->id = shmid;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = backing;
	{
		struct mm_struct *mm = current->mm;
		WriteSemGuard g(&mm->mmap_sem);
		err = -EINVAL;
		// MAP_FIXED would silently replace whatever is there, so without SHM_REMAP an overlap is
		// refused. find_vma gives the first area ending above addr, which overlaps if it also
		// starts below addr + size.
		if (addr && !(shmflg & SHM_REMAP)) {
			struct vm_area_struct *vma = find_vma(mm, addr);
			if (vma && vma->vm_start < addr + size)
				goto out_mapped;
			// Five pages below the stack stay free for it to grow into.
			if (addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
				goto out_mapped;
		}
		// Calls shm_mmap, which takes the lasting count.
		unsigned long user_addr = do_mmap_pgoff(file, addr, size, prot, flags, 0);
		err = IS_ERR_VALUE(user_addr) ? (long)user_addr : 0;
		*raddr = user_addr;
	}
out_mapped:
	// After a successful mapping the area holds its own reference. Otherwise this is the last one,
	// and shm_release frees sfd, so the code below uses the local ns and shmid.
	fput(file);
out_nattch:
	// Drops the temporary count on success and failure alike. A first attach goes 0, 1, 2, then 1;
	// a failed one returns to 0, and if IPC_RMID came meanwhile, the segment is destroyed here.
	shm_detach_one(ns, shmid, false);
	return err;
}

KAPI long sys_shmdt(char *shmaddr)
{
	unsigned long addr = (unsigned long)shmaddr;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	WriteSemGuard g(&mm->mmap_sem);
	// An attachment starts where its offset says: a split part of one
	// starts its offset's pages above the address.
	auto is_attachment_at = [addr](struct vm_area_struct *vma) {
		// For addr 0x10000 and 4096-byte pages, a part starting at 0x12000 matches with offset 2.
		// A separate attachment at 0x20000 has offset 0, but lies 16 pages away and does not
		// match.
		return vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff;
	};
	struct vm_area_struct *vma = find_vma(mm, addr);
	loff_t size = 0;
	long retval = -EINVAL;
	// Looks for the first remaining part, which need not start at addr if the beginning was
	// unmapped earlier. Its file tells how far the other parts can reach.
	while (vma) {
		// Read first, because do_munmap frees the area.
		struct vm_area_struct *next = vma->vm_next;
		if (is_attachment_at(vma)) {
			size = i_size_read(vma->vm_file->f_path.dentry->d_inode);
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	size = (loff_t)PAGE_ALIGN((unsigned long)size);
	// Removes the remaining parts within the segment's length from addr, passing over unrelated
	// areas between them. If no part was found, vma is already null and the result stays -EINVAL.
	while (vma && (loff_t)(vma->vm_end - addr) <= size) {
		struct vm_area_struct *next = vma->vm_next;
		if (is_attachment_at(vma))
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}
	return retval;
}

// ---- shmctl ----------------------------------------------------------------------------

static long copy_shmid_to_user(void *buf, const struct shmid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	struct shmid_ds out;
	// Clears padding too, so no stale stack bytes reach the user.
	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
	out.shm_segsz = (int)in->shm_segsz;
	out.shm_atime = in->shm_atime;
	out.shm_dtime = in->shm_dtime;
	out.shm_ctime = in->shm_ctime;
	// The old record has 16-bit fields: pid 70000 is reported as 4464.
	out.shm_cpid = (u16)in->shm_cpid;
	out.shm_lpid = (u16)in->shm_lpid;
	out.shm_nattch = (u16)in->shm_nattch;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long shmctl_ipc_info(struct ipc_namespace *ns, int version, void *buf)
{
	long err;
	if (version == IPC_64) {
		struct shminfo64 info;
		memset(&info, 0, sizeof(info));
		info.shmmax = (u32)ns->shmmax;
		info.shmmin = SHMMIN;
		info.shmmni = info.shmseg = (u32)ns->shmmni;
		info.shmall = (u32)ns->shmall;
		err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
	} else {
		struct shminfo info;
		// The old record holds an int, so a larger limit is reported as INT_MAX.
		info.shmmax = ns->shmmax > (unsigned long)INT_MAX ? INT_MAX : (int)ns->shmmax;
		info.shmmin = SHMMIN;
		info.shmmni = info.shmseg = ns->shmmni;
		info.shmall = (int)ns->shmall;
		err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
	}
	if (err)
		return err;
	// Taken only after the copy to the user: a page fault there may need mmap_sem, which comes
	// before this rwsem.
	ReadSemGuard g(&ns->shm_ids->rwsem);
	int max_id = ipc_get_maxid(ns->shm_ids);
	// The result is the highest slot in use, the bound for a caller stepping through SHM_STAT; an
	// empty table also gives 0.
	return max_id < 0 ? 0 : max_id;
}

static long shmctl_shm_info(struct ipc_namespace *ns, void *buf)
{
	struct shm_info info;
	memset(&info, 0, sizeof(info));
	int max_id;
	{
		// Keeps every segment in the table during the walk, so none needs its own lock. The copy
		// to the user waits until it is released.
		ReadSemGuard g(&ns->shm_ids->rwsem);
		struct ipc_ids *ids = ns->shm_ids;
		info.used_ids = ids->in_use;
		info.shm_tot = (u32)ns->shm_pages;
		int seen = 0;
		for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
			struct shmid_kernel *shp = (struct shmid_kernel *)idr_find(&ids->map, idx);
			if (!shp)
				continue;
			seen++;
			struct inode *inode = shp->shm_file->f_path.dentry->d_inode;
			if (is_file_hugepages(shp->shm_file)) {
				// The count is in huge pages here: with 2 MiB huge and 4096-byte normal pages, 3
				// become 1536.
				info.shm_rss += (u32)(inode->i_mapping->nrpages * (HPAGE_SIZE / PAGE_SIZE));
			} else {
				struct shmem_inode_info *si = SHMEM_I(inode);
				SpinGuard sg(&si->lock);
				info.shm_rss += (u32)inode->i_mapping->nrpages;
				info.shm_swp += (u32)si->swapped;
			}
		}
		max_id = ipc_get_maxid(ids);
	}
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

static long shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, int version, void *buf)
{
	if (!buf)
		return -EFAULT;
	// SHM_STAT takes a slot number and IPC_STAT a full id. Both need read permission.
	struct kern_ipc_perm *ipcp = ipc_lock_for_stat(ns->shm_ids, shmid, cmd == SHM_STAT);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct shmid_kernel *shp = shm_of(ipcp);
	struct shmid64_ds tbuf;
	memset(&tbuf, 0, sizeof(tbuf));
	kernel_to_ipc64_perm(ipcp, &tbuf.shm_perm);
	tbuf.shm_segsz = (u32)shp->shm_segsz;
	tbuf.shm_atime = (u32)shp->shm_atim;
	tbuf.shm_dtime = (u32)shp->shm_dtim;
	tbuf.shm_ctime = (u32)shp->shm_ctim;
	tbuf.shm_cpid = (u32)shp->shm_cprid;
	tbuf.shm_lpid = (u32)shp->shm_lprid;
	tbuf.shm_nattch = (u32)shp->shm_nattch;
	// SHM_STAT returns the full id of the slot it was given, read while the segment is locked.
	long success = cmd == SHM_STAT ? ipcp->id : 0;
	ipc_unlock(ipcp);
	// Copied from the local record after the unlock, as a user copy may fault and sleep.
	long err = copy_shmid_to_user(buf, &tbuf, version);
	return err ? err : success;
}

static long shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->shm_ids, shmid);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct shmid_kernel *shp = shm_of(ipcp);
	long err = 0;
	// Without the capability the caller must own the segment, and locking also needs a nonzero
	// memory-lock limit. Unlocking is allowed even at a limit of zero.
	if (!capable(CAP_IPC_LOCK)) {
		err = -EPERM;
		if (!ipc_is_owner(ipcp, current->euid))
			goto out_unlock;
		if (cmd == SHM_LOCK && !rlimit_cur(RLIMIT_MEMLOCK))
			goto out_unlock;
		err = 0;
	}
	// Nothing to do for huge pages: an allowed caller gets 0, and mlock_user keeps naming the
	// creator for the uncharge in shm_destroy.
	if (is_file_hugepages(shp->shm_file))
		goto out_unlock;
	if (cmd == SHM_LOCK) {
		struct user_struct *user = current->user;
		err = shmem_lock(shp->shm_file, 1, user);
		// A repeated SHM_LOCK keeps the first user on record, so the charge goes back to the one
		// who was charged.
		if (!err && !(ipcp->mode & SHM_LOCKED)) {
			ipcp->mode |= SHM_LOCKED;
			shp->mlock_user = user;
		}
	} else {
		shmem_lock(shp->shm_file, 0, shp->mlock_user);
		ipcp->mode &= (u16)~SHM_LOCKED;
		shp->mlock_user = nullptr;
	}
out_unlock:
	ipc_unlock(ipcp);
	return err;
}

static long shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, int version, void *buf)
{
	struct ipc_setbuf setbuf = {};
	if (cmd == IPC_SET) {
		union {
			struct shmid64_ds v64;
			struct shmid_ds old;
		} in;
		long err = ipc_copy_setbuf(buf, version, &in, sizeof(in.v64), sizeof(in.old), &setbuf);
		if (err)
			return err;
	}
	return ipcctl_down(
		ns->shm_ids, shmid, cmd, &setbuf, [ns](struct kern_ipc_perm *ipcp) { do_shm_rmid(ns, ipcp); },
		[](struct kern_ipc_perm *ipcp) -> long {
			shm_of(ipcp)->shm_ctim = get_seconds();
			return 0;
		});
}

KAPI long sys_shmctl(int shmid, int cmd, struct shmid_ds *buf)
{
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	// Strips the version flag from cmd, so it must run before the switch compares the commands.
	int version = ipc_parse_version(&cmd);
	struct ipc_namespace *ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
		return shmctl_ipc_info(ns, version, buf);
	case SHM_INFO:
		return shmctl_shm_info(ns, buf);
	case IPC_STAT:
	case SHM_STAT:
		return shmctl_stat(ns, shmid, cmd, version, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, shmid, cmd);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_down(ns, shmid, cmd, version, buf);
	default:
		return -EINVAL;
	}
}

// ---- /proc/sysvipc/shm -----------------------------------------------------------------

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	// The iterator holds the segment's lock and the table's rwsem while a line is printed.
	struct shmid_kernel *shp = shm_of((struct kern_ipc_perm *)it);
	return seq_printf(s, "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, (unsigned)shp->shm_segsz,
			  shp->shm_cprid, shp->shm_lprid, (int)shp->shm_nattch, shp->shm_perm.uid, shp->shm_perm.gid,
			  shp->shm_perm.cuid, shp->shm_perm.cgid, shp->shm_atim, shp->shm_dtim, shp->shm_ctim);
}

KAPI void __init shm_init(void)
{
	shm_init_ns(&init_ipc_ns);
	// The 2 selects the shared memory table in iter_ids, after semaphores at 0 and messages at 1.
	// The header's columns must match the format in the show function.
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
				"      atime      dtime      ctime\n",
				2, sysvipc_shm_proc_show);
}
