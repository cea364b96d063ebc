// /proc/mtrr: the variable ranges as text, changed by writing command lines
// or through ioctls. Ranges an open file added are counted in the file and
// removed when it is closed, so a program that dies leaks none. The counts
// are touched only by calls on their file; the core serialises the rest.
#include "mtrr.h"
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <kavix/capability.h>
#include <kavix/ctype.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>

// Turns text commands, ioctls and reads of one proc entry into calls on the MTRR core. Text lines
// and page ioctls reach the core in 4 KB pages; byte requests are checked for alignment and
// shifted first. Only the ADD and DEL ioctls work with the per-file counts, which hang off the
// seq_file made at open and are handed back at close. Ranges made by a text line or a SET ioctl
// are not counted there, so they outlive the file.
#define LINE_SIZE 80

namespace {

// Indexed by the hardware type number, so the order is fixed: it serves both to print a type and
// to parse one in mtrr_write.
const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable",    // 0
	"write-combining", // 1
	"?",             // 2
	"?",             // 3
	"write-through", // 4
	"write-protect", // 5
	"write-back",    // 6
};

// The file's own use counts, one per register; null until its first add.
unsigned int *&file_counts(struct file *file)
{
	// Returns a reference so that callers can store the table as well as read it. mtrr_open passes
	// null to single_open, which is why the slot starts out null.
	return (unsigned int *&)((struct seq_file *)file->private_data)->private_;
}

int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, bool page, struct file *file)
{
	unsigned int *&fcount = file_counts(file);
	if (!fcount) {
		// Allocated before the core is called, so running out of memory cannot leave a register
		// taken that the file has no count for.
		fcount = (unsigned int *)kzalloc(num_var_ranges * sizeof(*fcount), GFP_KERNEL);
		if (!fcount)
			return -ENOMEM;
	}
	if (!page) {
		// The shift below would silently drop low bits, so unaligned bytes are refused.
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	// Returns the register used, which indexes the file's table, or a negative error, which must
	// not be counted.
	int reg = mtrr_add_page(base, size, type, 1);
	if (reg >= 0)
		++fcount[reg];
	return reg;
}

int mtrr_file_del(unsigned long base, unsigned long size, bool page, struct file *file)
{
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	// The core finds the register by its range and, under its mutex, checks and lowers the file's
	// count together with the global one.
	return mtrr_file_del_page(base, size, file_counts(file));
}

// A line: "disable=N", or "base=B size=S type=NAME" with B and S in bytes.
ssize_t mtrr_write(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
	char line[LINE_SIZE];
	char *ptr;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!len)
		return -EINVAL;
	memset(line, 0, LINE_SIZE);
	if (len > LINE_SIZE)
		len = LINE_SIZE;
	// The last byte of the buffer stays zero: a terminated line.
	if (copy_from_user(line, buf, len < LINE_SIZE - 1 ? len : LINE_SIZE - 1))
		return -EFAULT;
	size_t linelen = strlen(line);
	// The type name is compared whole further down, so a newline left by echo would make it fail
	// to match.
	if (linelen && line[linelen - 1] == '\n')
		line[linelen - 1] = '\0';

	if (!strncmp(line, "disable=", 8)) {
		unsigned long reg = simple_strtoul(line + 8, &ptr, 0);
		// With a register number given, the core does not look at base and size, so zeros do.
		int err = mtrr_del_page((int)reg, 0, 0);
		return err < 0 ? err : (ssize_t)len;
	}
	if (strncmp(line, "base=", 5))
		return -EINVAL;
	// For example, "base=0xf8000000 size=0x400000 type=write-combining" becomes page 0xf8000,
	// 0x400 pages, type 1.
	unsigned long long base = simple_strtoull(line + 5, &ptr, 0);
	while (isspace(*ptr))
		ptr++;
	if (strncmp(ptr, "size=", 5))
		return -EINVAL;
	unsigned long long size = simple_strtoull(ptr + 5, &ptr, 0);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	while (isspace(*ptr))
		ptr++;
	if (strncmp(ptr, "type=", 5))
		return -EINVAL;
	ptr += 5;
	while (isspace(*ptr))
		ptr++;
	for (int i = 0; i < MTRR_NUM_TYPES; ++i) {
		if (strcmp(ptr, mtrr_strings[i]))
			continue;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
		// Page numbers that do not fit the registers' word would wrap
		// into another range.
		if (base > ~0ul || size > ~0ul)
			return -EINVAL;
		int err = mtrr_add_page((unsigned long)base, (unsigned long)size, i, 1);
		return err < 0 ? err : (ssize_t)len;
	}
	return -EINVAL;
}

long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
	struct mtrr_sentry sentry;
	struct mtrr_gentry gentry;
	void *arg = (void *)__arg;
	long err = 0;

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (copy_from_user(&sentry, arg, sizeof(sentry)))
			return -EFAULT;
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_from_user(&gentry, arg, sizeof(gentry)))
			return -EFAULT;
		break;
	default:
		return -ENOTTY;
	}
	// Reading a register needs no privilege; every command that changes one does.
	if (cmd != MTRRIOC_GET_ENTRY && cmd != MTRRIOC_GET_PAGE_ENTRY && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY:
		err = mtrr_file_add(sentry.base, sentry.size, sentry.type, cmd == MTRRIOC_ADD_PAGE_ENTRY, file);
		break;
	case MTRRIOC_SET_ENTRY:
		// The last argument 0 leaves the use count alone when a register already holds this range
		// and type.
		err = mtrr_add(sentry.base, sentry.size, sentry.type, 0);
		break;
	case MTRRIOC_SET_PAGE_ENTRY:
		err = mtrr_add_page(sentry.base, sentry.size, sentry.type, 0);
		break;
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC_DEL_PAGE_ENTRY:
		err = mtrr_file_del(sentry.base, sentry.size, cmd == MTRRIOC_DEL_PAGE_ENTRY, file);
		break;
	case MTRRIOC_KILL_ENTRY:
		// Register -1 makes the core search by range. The file's own counts are neither consulted
		// nor lowered.
		err = mtrr_del(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_KILL_PAGE_ENTRY:
		err = mtrr_del_page(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY: {
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		if (cmd == MTRRIOC_GET_PAGE_ENTRY) {
			gentry.base = base;
			gentry.size = size;
			gentry.type = type;
		} else if (base + size - 1 >= 0x100000 || size >= 0x100000) {
			// The byte form cannot say a range at or above 4 GB.
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			// 0x100000 pages are 4 GB. Base 0xf8000 with size 0x8000 ends at page 0xfffff, so it
			// still fits and reads as 0xf8000000 and 0x8000000.
			gentry.base = base << PAGE_SHIFT;
			gentry.size = size << PAGE_SHIFT;
			gentry.type = type;
		}
		if (copy_to_user(arg, &gentry, sizeof(gentry)))
			return -EFAULT;
		return 0;
	}
	}
	return err;
}

int mtrr_close(struct inode *ino, struct file *file)
{
	if (unsigned int *fcount = file_counts(file)) {
		for (unsigned int i = 0; i < num_var_ranges; ++i) {
			// One delete per count still held; ranges the file already deleted were subtracted
			// then. A register is cleared only when its global count reaches zero, so other users
			// keep theirs.
			while (fcount[i] > 0) {
				(void)mtrr_del(i, 0, 0);
				--fcount[i];
			}
		}
		kfree(fcount);
		file_counts(file) = nullptr;
	}
	// Must come last, since it frees the seq_file that holds the table's pointer.
	return single_release(ino, file);
}

int mtrr_seq_show(struct seq_file *seq, void *offset)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(i, &base, &size, &type);
		if (size == 0) {
			// A free register prints no line, and its count drops to 0 in place of the 1 that
			// init_table gives every register.
			usage_table[i] = 0;
			continue;
		}
		char factor;
		// The limit is 256 pages, or 1 MB: 16 pages print as 64K, 0x8000 pages as 128M.
		if (size < (0x100000 >> PAGE_SHIFT)) {
			factor = 'K';
			size <<= PAGE_SHIFT - 10;
		} else {
			factor = 'M';
			size >>= 20 - PAGE_SHIFT;
		}
		seq_printf(seq, "reg%02i: base=0x%05lx000 (%4luMB), size=%4lu%cB: %s, count=%d\n", i, base,
			   base >> (20 - PAGE_SHIFT), size, factor, mtrr_attrib_to_str(type), usage_table[i]);
	}
	return 0;
}

int mtrr_open(struct inode *inode, struct file *file)
{
	// Show and the ioctls call through mtrr_if->get unchecked, relying on these two tests.
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	return single_open(file, mtrr_seq_show, nullptr);
}

const struct file_operations mtrr_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

} // namespace

KAPI const char *mtrr_attrib_to_str(int x) { return (x <= 6) ? mtrr_strings[x] : "?"; }

KAPI int __init mtrr_if_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, X86_FEATURE_K6_MTRR) && !cpu_has(c, X86_FEATURE_CYRIX_ARR) &&
	    !cpu_has(c, X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	struct proc_dir_entry *proc_root_mtrr = create_proc_entry("mtrr", 0644, nullptr);
	// Without the proc entry the kernel still boots normally; only this interface is absent.
	if (proc_root_mtrr)
		proc_root_mtrr->proc_fops = &mtrr_fops;
	return 0;
}
arch_initcall(mtrr_if_init);
