// Character major 1: windows onto physical memory, kernel virtual memory and
// I/O ports, the sinks and sources null, zero and full, the random-number
// devices and a write-only way into the kernel log. The privileged windows
// (mem, kmem, port) need the raw-I/O capability and the host environment: a
// container never reaches the machine's memory or ports through them.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/cdev.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/vmalloc.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/random.h>
#include <kavix/string.h>
#include <kavix/ve.h>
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

static ssize_t read_mem(struct file *, char *buf, size_t count, loff_t *ppos)
{
	unsigned long long p = (unsigned long long)*ppos;
	if (*ppos < 0 || !valid_phys_range(p, count))
		return -EFAULT;
	ssize_t read = 0;
	while (count > 0) {
		unsigned long sz = size_inside_page((unsigned long)p, count);
		if (copy_to_user(buf, __va((unsigned long)p), sz))
			return -EFAULT;
		buf += sz;
		p += sz;
		count -= sz;
		read += (ssize_t)sz;
	}
	*ppos += read;
	return read;
}

static ssize_t write_mem(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long long p = (unsigned long long)*ppos;
	if (*ppos < 0 || !valid_phys_range(p, count))
		return -EFAULT;
	ssize_t written = 0;
	while (count > 0) {
		unsigned long sz = size_inside_page((unsigned long)p, count);
		unsigned long left = copy_from_user(__va((unsigned long)p), buf, sz);
		if (left) {
			written += (ssize_t)(sz - left);
			if (written)
				break;
			return -EFAULT;
		}
		buf += sz;
		p += sz;
		count -= sz;
		written += (ssize_t)sz;
	}
	*ppos += written;
	return written;
}

static pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, pgprot_t vma_prot)
{
	bool uncached = (file->f_flags & O_SYNC) ||
			(!boot_cpu_has(X86_FEATURE_MTRR) && ((unsigned long long)pfn << PAGE_SHIFT) >= __pa(high_memory));
	if (uncached && boot_cpu_data.x86 > 3)
		return __pgprot(pgprot_val(vma_prot) | _PAGE_PCD | _PAGE_PWT);
	return vma_prot;
}

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

static int mmap_kmem(struct file *file, struct vm_area_struct *vma)
{
	unsigned long pfn = __pa((unsigned long)vma->vm_pgoff << PAGE_SHIFT) >> PAGE_SHIFT;
	if (pfn >= max_mapnr)
		return -EIO;
	vma->vm_pgoff = pfn;
	return mmap_mem(file, vma);
}

// ---- Kernel virtual memory ----------------------------------------------------------

static ssize_t read_kmem(struct file *, char *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	ssize_t read = 0;
	if (p < (unsigned long)high_memory) {
		unsigned long low = count;
		if (count > (unsigned long)high_memory - p)
			low = (unsigned long)high_memory - p;
		while (low > 0) {
			unsigned long sz = size_inside_page(p, low);
			if (copy_to_user(buf, (const void *)p, sz))
				return -EFAULT;
			buf += sz;
			p += sz;
			read += (ssize_t)sz;
			low -= sz;
			count -= sz;
		}
	}
	if (count > 0) {
		char *kbuf = (char *)__get_free_page(GFP_KERNEL);
		if (!kbuf)
			return -ENOMEM;
		while (count > 0) {
			unsigned long len = count < PAGE_SIZE ? count : PAGE_SIZE;
			len = (unsigned long)vread(kbuf, (char *)p, len);
			if (!len)
				break;
			if (copy_to_user(buf, kbuf, len)) {
				free_page((unsigned long)kbuf);
				return -EFAULT;
			}
			count -= len;
			buf += len;
			read += (ssize_t)len;
			p += len;
		}
		free_page((unsigned long)kbuf);
	}
	*ppos = (loff_t)p;
	return read;
}

static ssize_t write_kmem(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	ssize_t written = 0;
	if (p < (unsigned long)high_memory) {
		unsigned long low = count;
		if (count > (unsigned long)high_memory - p)
			low = (unsigned long)high_memory - p;
		while (low > 0) {
			unsigned long sz = size_inside_page(p, low);
			unsigned long left = copy_from_user((void *)p, buf, sz);
			if (left) {
				written += (ssize_t)(sz - left);
				*ppos = (loff_t)(p + sz - left);
				return written ? written : -EFAULT;
			}
			buf += sz;
			p += sz;
			count -= sz;
			low -= sz;
			written += (ssize_t)sz;
		}
	}
	if (count > 0) {
		char *kbuf = (char *)__get_free_page(GFP_KERNEL);
		if (!kbuf)
			return written ? written : -ENOMEM;
		while (count > 0) {
			unsigned long len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (copy_from_user(kbuf, buf, len)) {
				if (!written)
					written = -EFAULT;
				break;
			}
			len = (unsigned long)vwrite(kbuf, (char *)p, len);
			if (!len)
				break;
			count -= len;
			buf += len;
			written += (ssize_t)len;
			p += len;
		}
		free_page((unsigned long)kbuf);
	}
	if (written > 0)
		*ppos = (loff_t)p;
	return written;
}

// ---- I/O ports ----------------------------------------------------------------------------

static ssize_t read_port(struct file *, char *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	char *tmp = buf;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		if (put_user((char)inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
}

static ssize_t write_port(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	const char *tmp = buf;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		char c;
		if (get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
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

// A private mapping of zero is anonymous memory already; shared anonymous
// memory comes with the shared-memory file system.
static int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return -ENODEV;
	return 0;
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

static const struct {
	unsigned int minor;
	const char *name;
	const struct file_operations *fops;
} devlist[] = {
	{1, "mem", &mem_fops},       {2, "kmem", &kmem_fops},         {3, "null", &null_fops},
	{4, "port", &port_fops},     {5, "zero", &zero_fops},         {7, "full", &full_fops},
	{8, "random", &random_fops}, {9, "urandom", &urandom_fops}, {11, "kmsg", &kmsg_fops},
};

static int memory_open(struct inode *inode, struct file *filp)
{
	for (const auto &d : devlist) {
		if (d.minor != MINOR(inode->i_rdev))
			continue;
		filp->f_op = d.fops;
		return d.fops->open ? d.fops->open(inode, filp) : 0;
	}
	return -ENXIO;
}

static const struct file_operations memory_fops = {
	.open = memory_open,
};

static int __init chr_dev_init(void)
{
	if (register_chrdev(1, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", 1);
	return 0;
}
fs_initcall(chr_dev_init);
