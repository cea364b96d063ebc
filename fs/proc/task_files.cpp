// More files of a process directory: the auxiliary vector its program was
// started with, where it sleeps, which of its memory a core dump keeps, and
// the clearing of its pages' referenced state. The rows naming them are in
// base.cpp.
#include <kavix/proc_fs.h>
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/kallsyms.h>
#include <kavix/kernel.h>
#include <kavix/libfs.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <asm/uaccess.h>


// The saved vector as raw word pairs up to and including the end pair.
KAPI int proc_pid_auxv(struct task_struct *task, char *buffer)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	do
		nwords += 2;
	while (mm->saved_auxv[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_auxv));
	size_t len = nwords * sizeof(mm->saved_auxv[0]);
	memcpy(buffer, mm->saved_auxv, len);
	mmput(mm);
	return (int)len;
}

// The symbol the task sleeps in, or the address when no symbol covers it.
KAPI int proc_pid_wchan(struct task_struct *task, char *buffer)
{
	unsigned long wchan = get_wchan(task);
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(wchan, symname) < 0)
		return snprintf(buffer, PAGE_SIZE, "%lu", wchan);
	return snprintf(buffer, PAGE_SIZE, "%s", symname);
}

// Copies a short control value, zero-terminated.
static int get_control(const char *buf, size_t count, char (&buffer)[PROC_NUMBUF])
{
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	return copy_from_user(buffer, buf, count) ? -EFAULT : 0;
}

static ssize_t proc_coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		char buffer[PROC_NUMBUF];
		unsigned long bits = (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT;
		int len = snprintf(buffer, sizeof(buffer), "%08lx\n", bits);
		mmput(mm);
		ret = simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
	}
	put_task_struct(task);
	return ret;
}

// Bits 0-4 of the value set the five filter bits; higher ones are ignored.
static ssize_t proc_coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	if (get_control(buf, count, buffer))
		return -EFAULT;
	char *end;
	unsigned long val = simple_strtoul(buffer, &end, 0);
	if (*end == '\n')
		end++;
	if (end == buffer)
		return -EINVAL;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		for (int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			if (val & (1UL << i))
				set_bit(MMF_DUMP_FILTER_SHIFT + i, &mm->flags);
			else
				clear_bit(MMF_DUMP_FILTER_SHIFT + i, &mm->flags);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return end - buffer;
}

KAPI const struct file_operations proc_coredump_filter_operations = {
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};

static ssize_t clear_refs_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	if (get_control(buf, count, buffer))
		return -EFAULT;
	char *end;
	if (!simple_strtol(buffer, &end, 0))
		return -EINVAL;
	if (*end == '\n')
		end++;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		clear_refs_smap(mm);
		mmput(mm);
	}
	put_task_struct(task);
	if (end == buffer)
		return -EIO;
	return end - buffer;
}

KAPI const struct file_operations proc_clear_refs_operations = {
	.write = clear_refs_write,
};
