// Character major 1: windows onto physical memory, kernel virtual memory,
// I/O ports and the memory of a crashed kernel, the sinks and sources null,
// zero and full, the random-number devices and a write-only way into the
// kernel log. The privileged windows (mem, kmem, port, oldmem) need the
// raw-I/O capability and the host environment: a container never reaches
// the machine's memory or ports through them.
#include <kavix/device.h>
#include <kavix/shmem_fs.h>
#include <kavix/splice.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/cdev.h>
#include <kavix/backing-dev.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/vmalloc.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/random.h>
#include <kavix/string.h>
#include <kavix/ve.h>
#include <kavix/crash_dump.h>
#include <asm/e820.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

// ---- Physical memory ------------------------------------------------------------------

static inline unsigned long size_inside_page(unsigned long start, unsigned long size)
{
	unsigned long sz = PAGE_SIZE - (start & (PAGE_SIZE - 1));
	return sz < size ? sz : size;
}

static bool valid_phys_range(unsigned long long addr, size_t count)
{
	return addr + count <= __pa(high_memory);
}

// Which way the bytes go between the caller's buffer and a window. A read
// that faults fails as a whole; a write that faults reports what reached
// memory or the port before the fault.
enum class xfer { read, write };

template <xfer Dir> static ssize_t fault_result(ssize_t done)
{
	return Dir == xfer::write && done ? done : -EFAULT;
}

// Copies to or from directly mapped kernel memory at kaddr, a page at a
// time: the bytes moved, or the fault's result. A write does not clear what
// a fault left uncopied, as a copy into a buffer would: the memory past the
// reported bytes is the machine's and must keep what it held.
template <xfer Dir, typename UBuf> static ssize_t copy_direct(unsigned long kaddr, UBuf buf, size_t count)
{
	ssize_t done = 0;
	while (count > 0) {
		unsigned long sz = size_inside_page(kaddr, count);
		unsigned long left;
		if constexpr (Dir == xfer::read)
			left = copy_to_user(buf, (const void *)kaddr, sz);
		else
			left = access_ok(VERIFY_READ, buf, sz) ? __copy_from_user_inatomic((void *)kaddr, buf, sz) : sz;
		if (left)
			return fault_result<Dir>(done + (ssize_t)(sz - left));
		buf += sz;
		kaddr += sz;
		count -= sz;
		done += (ssize_t)sz;
	}
	return done;
}

template <xfer Dir, typename UBuf> static ssize_t rw_mem(UBuf buf, size_t count, loff_t *ppos)
{
	unsigned long long p = (unsigned long long)*ppos;
	if (*ppos < 0 || !valid_phys_range(p, count))
		return -EFAULT;
	ssize_t done = copy_direct<Dir>((unsigned long)__va((unsigned long)p), buf, count);
	if (done > 0)
		*ppos += done;
	return done;
}

static ssize_t read_mem(struct file *, char *buf, size_t count, loff_t *ppos)
{
	return rw_mem<xfer::read>(buf, count, ppos);
}

static ssize_t write_mem(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	return rw_mem<xfer::write>(buf, count, ppos);
}

static pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, pgprot_t vma_prot)
{
	bool uncached = (file->f_flags & O_SYNC) ||
			(!boot_cpu_has(X86_FEATURE_MTRR) && ((unsigned long long)pfn << PAGE_SHIFT) >= __pa(high_memory));
	if (uncached && boot_cpu_data.x86 > 3)
		return __pgprot(pgprot_val(vma_prot) | _PAGE_PCD | _PAGE_PWT);
	return vma_prot;
}

// Frames a page-table entry holds: past 4 GiB a frame number would be cut
// to a low one, and the map would show the bottom of memory.
constexpr unsigned long PTE_PFN_LIMIT = 1UL << (32 - PAGE_SHIFT);

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	unsigned long pages = size >> PAGE_SHIFT;
	if (vma->vm_pgoff >= PTE_PFN_LIMIT || pages > PTE_PFN_LIMIT - vma->vm_pgoff)
		return -EINVAL;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

static int mmap_kmem(struct file *file, struct vm_area_struct *vma)
{
	// The offset is an address: past 4 GiB it is none, and cut to one it
	// would name another.
	if (vma->vm_pgoff >= PTE_PFN_LIMIT)
		return -EIO;
	unsigned long pfn = __pa((unsigned long)vma->vm_pgoff << PAGE_SHIFT) >> PAGE_SHIFT;
	if (pfn >= max_mapnr)
		return -EIO;
	vma->vm_pgoff = pfn;
	return mmap_mem(file, vma);
}

// ---- Kernel virtual memory ----------------------------------------------------------

// Past the direct mapping, through a bounce page and the vmalloc area's
// own accessors. Adds to done (what the low part moved) and advances p.
template <xfer Dir, typename UBuf>
static ssize_t copy_vmalloc(unsigned long &p, UBuf buf, size_t count, ssize_t done)
{
	char *kbuf = (char *)__get_free_page(GFP_KERNEL);
	if (!kbuf)
		return Dir == xfer::write && done ? done : -ENOMEM;
	while (count > 0) {
		unsigned long len = count < PAGE_SIZE ? count : PAGE_SIZE;
		if constexpr (Dir == xfer::read) {
			len = (unsigned long)vread(kbuf, (char *)p, len);
			if (!len)
				break;
			if (copy_to_user(buf, kbuf, len)) {
				done = fault_result<Dir>(done);
				break;
			}
		} else {
			if (copy_from_user(kbuf, buf, len)) {
				done = fault_result<Dir>(done);
				break;
			}
			len = (unsigned long)vwrite(kbuf, (char *)p, len);
			if (!len)
				break;
		}
		count -= len;
		buf += len;
		done += (ssize_t)len;
		p += len;
	}
	free_page((unsigned long)kbuf);
	return done;
}

template <xfer Dir, typename UBuf> static ssize_t rw_kmem(UBuf buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	ssize_t done = 0;
	if (p < (unsigned long)high_memory) {
		unsigned long low = count;
		if (count > (unsigned long)high_memory - p)
			low = (unsigned long)high_memory - p;
		done = copy_direct<Dir>(p, buf, low);
		if (done < 0)
			return done;
		buf += done;
		p += (unsigned long)done;
		count -= (size_t)done;
		// Only a write that faulted stops short.
		if ((unsigned long)done < low) {
			*ppos = (loff_t)p;
			return done;
		}
	}
	if (count > 0)
		done = copy_vmalloc<Dir>(p, buf, count, done);
	if (done > 0)
		*ppos = (loff_t)p;
	return done;
}

static ssize_t read_kmem(struct file *, char *buf, size_t count, loff_t *ppos)
{
	return rw_kmem<xfer::read>(buf, count, ppos);
}

static ssize_t write_kmem(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	return rw_kmem<xfer::write>(buf, count, ppos);
}

// ---- I/O ports ----------------------------------------------------------------------------

template <xfer Dir, typename UBuf> static ssize_t rw_port(UBuf buf, size_t count, loff_t *ppos)
{
	if (!access_ok(Dir == xfer::read ? VERIFY_WRITE : VERIFY_READ, buf, count))
		return -EFAULT;
	// Past the last port there is nothing, however far: the position is
	// not cut to the port number's width, which would wrap it to port 0.
	if (*ppos >= 65536)
		return 0;
	unsigned long i = (unsigned long)*ppos;
	ssize_t done = 0;
	for (; count-- > 0 && i < 65536; i++, done++) {
		bool fault;
		if constexpr (Dir == xfer::read) {
			fault = put_user((char)inb((u16)i), buf + done) < 0;
		} else {
			char c;
			fault = get_user(c, buf + done) != 0;
			if (!fault)
				outb((u8)c, (u16)i);
		}
		if (fault) {
			if (fault_result<Dir>(done) < 0)
				return -EFAULT;
			break;
		}
	}
	*ppos = (loff_t)i;
	return done;
}

static ssize_t read_port(struct file *, char *buf, size_t count, loff_t *ppos)
{
	return rw_port<xfer::read>(buf, count, ppos);
}

static ssize_t write_port(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	return rw_port<xfer::write>(buf, count, ppos);
}

// ---- null, zero, full ----------------------------------------------------------------------

static ssize_t read_null(struct file *, char *, size_t, loff_t *) { return 0; }
static ssize_t write_null(struct file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

static ssize_t read_zero(struct file *, char *buf, size_t count, loff_t *)
{
	if (!count)
		return 0;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	size_t written = 0;
	while (count) {
		size_t chunk = count > PAGE_SIZE ? PAGE_SIZE : count;
		unsigned long unwritten = clear_user(buf + written, chunk);
		written += chunk - unwritten;
		if (unwritten)
			break;
		count -= chunk;
		cond_resched();
	}
	return written ? (ssize_t)written : -EFAULT;
}

// A private mapping of zeros is anonymous memory already; a shared one is
// shared anonymous memory, a tmpfs file.
static int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

// Spliced data is taken whole and dropped, as a write would be.
static int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd) { return (int)sd->len; }

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				 unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

static ssize_t write_full(struct file *, const char *, size_t, loff_t *) { return -ENOSPC; }

static loff_t null_lseek(struct file *file, loff_t, int) { return file->f_pos = 0; }

static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	MutexGuard guard(&inode->i_mutex);
	switch (orig) {
	case 0:
		file->f_pos = offset;
		return file->f_pos;
	case 1:
		file->f_pos += offset;
		return file->f_pos;
	default:
		return -EINVAL;
	}
}

static int open_port(struct inode *, struct file *)
{
	return capable(CAP_SYS_RAWIO) && ve_is_super(get_exec_env()) ? 0 : -EPERM;
}

// ---- oldmem ----------------------------------------------------------------------------------

// The crashed kernel's memory, page by page up to its last saved frame.
static ssize_t read_oldmem(struct file *, char *buf, size_t count, loff_t *ppos)
{
	ssize_t read = 0;
	while (count) {
		unsigned long pfn = (unsigned long)(*ppos / PAGE_SIZE);
		if (pfn > saved_max_pfn)
			return read;
		unsigned long offset = (unsigned long)(*ppos % PAGE_SIZE);
		size_t csize = count < PAGE_SIZE - offset ? count : PAGE_SIZE - offset;
		ssize_t tmp = copy_oldmem_page(pfn, buf, csize, offset, 1);
		if (tmp < 0)
			return tmp;
		buf += tmp;
		*ppos += tmp;
		read += tmp;
		count -= (size_t)tmp;
	}
	return read;
}

// ---- kmsg ------------------------------------------------------------------------------------

static ssize_t kmsg_write(struct file *, const char *buf, size_t count, loff_t *)
{
	char *tmp = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	ssize_t ret = -EFAULT;
	if (!copy_from_user(tmp, buf, count)) {
		tmp[count] = 0;
		ret = printk("%s", tmp);
		if ((size_t)ret > count)
			ret = (ssize_t)count;
	}
	kfree(tmp);
	return ret;
}

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
};
static const struct file_operations kmem_fops = {
	.llseek = memory_lseek,
	.read = read_kmem,
	.write = write_kmem,
	.mmap = mmap_kmem,
	.open = open_port,
};
static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.splice_write = splice_write_null,
};
static const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};
static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
	.mmap = mmap_zero,
};
static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_full,
};
static const struct file_operations kmsg_fops = {
	.write = kmsg_write,
};
static const struct file_operations oldmem_fops = {
	.read = read_oldmem,
	.open = open_port,
};

static const struct {
	unsigned int minor;
	const char *name;
	const struct file_operations *fops;
} devlist[] = {
	{1, "mem", &mem_fops},       {2, "kmem", &kmem_fops},         {3, "null", &null_fops},
	{4, "port", &port_fops},     {5, "zero", &zero_fops},         {7, "full", &full_fops},
	{8, "random", &random_fops}, {9, "urandom", &urandom_fops}, {11, "kmsg", &kmsg_fops},
	{12, "oldmem", &oldmem_fops},
};

static int memory_open(struct inode *inode, struct file *filp)
{
	for (const auto &d : devlist) {
		if (d.minor != MINOR(inode->i_rdev))
			continue;
		filp->f_op = d.fops;
		// mem and kmem map the memory itself, never copies of it.
		if (d.fops == &mem_fops || d.fops == &kmem_fops)
			filp->f_mapping->backing_dev_info = &directly_mappable_cdev_bdi;
		return d.fops->open ? d.fops->open(inode, filp) : 0;
	}
	return -ENXIO;
}

static const struct file_operations memory_fops = {
	.open = memory_open,
};

static struct dev_class *mem_class;

static int __init chr_dev_init(void)
{
	if (register_chrdev(1, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", 1);
	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class))
		return 0;
	for (const auto &d : devlist)
		(void)device_create(mem_class, nullptr, MKDEV(1, d.minor), "%s", d.name);
	return 0;
}
fs_initcall(chr_dev_init);
