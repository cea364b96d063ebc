// More files of a process directory: the auxiliary vector its program was
// started with, where it sleeps, which of its memory a core dump keeps, the
// clearing of its pages' referenced state, its I/O counters and its memory
// as a file. The rows naming them are in base.cpp.
#include <kavix/proc_fs.h>
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/kallsyms.h>
#include <kavix/kernel.h>
#include <kavix/libfs.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/ptrace.h>
#include <kavix/security.h>
#include <kavix/gfp.h>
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

// The seven I/O counters of the task (the thread itself, not its group).
KAPI int proc_pid_io_accounting(struct task_struct *task, char *buffer)
{
	const struct task_io_accounting &io = task->ioac;
	return snprintf(buffer, PAGE_SIZE,
			"rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
			"cancelled_write_bytes: %llu\n",
			(unsigned long long)io.rchar, (unsigned long long)io.wchar, (unsigned long long)io.syscr,
			(unsigned long long)io.syscw, (unsigned long long)io.read_bytes,
			(unsigned long long)io.write_bytes, (unsigned long long)io.cancelled_write_bytes);
}

// ---- mem: another process's memory, for itself or its tracer ------------------------

// The reader is the task itself, or the tracer that holds it stopped.
static bool may_ptrace(struct task_struct *task)
{
	if (task == current)
		return true;
	return task->parent == current && (task->ptrace & PT_PTRACED) &&
	       (task->state == TASK_STOPPED || task->state == TASK_TRACED) && cap_ptrace(current, task) == 0;
}

// The opener's program generation: a reader that executed a new program
// since must not use a descriptor opened by the old one.
static int mem_open(struct inode *, struct file *file)
{
	file->private_data = (void *)(unsigned long)current->self_exec_id;
	return 0;
}

static ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	char *page = nullptr;
	struct mm_struct *mm = nullptr;
	if (!may_ptrace(task) || !ptrace_may_attach(task))
		goto out;
	ret = -ENOMEM;
	page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		goto out;
	ret = 0;
	mm = get_task_mm(task);
	if (!mm)
		goto out;
	ret = -EIO;
	if ((u32)(unsigned long)file->private_data != current->self_exec_id)
		goto out;
	ret = 0;
	{
		unsigned long src = (unsigned long)*ppos;
		while (count > 0) {
			int this_len = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;
			int got = access_process_vm(task, src, page, this_len, 0);
			// The tracer may have let the task run while the page was read.
			if (!got || !may_ptrace(task)) {
				if (!ret)
					ret = -EIO;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)got)) {
				ret = -EFAULT;
				break;
			}
			src += (unsigned long)got;
			buf += got;
			ret += got;
			count -= (size_t)got;
		}
		*ppos = (loff_t)src;
	}
out:
	if (mm)
		mmput(mm);
	if (page)
		free_page((unsigned long)page);
	put_task_struct(task);
	return ret;
}

// Any address may be named; the read decides what is there.
static loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case 0:
		file->f_pos = offset;
		break;
	case 1:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

KAPI const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.open = mem_open,
};
