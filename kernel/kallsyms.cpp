// Kernel symbol lookup over the compressed table the build links into the
// image: a binary search of the sorted addresses, then a walk from the
// nearest marker to the record, whose tokens expand to the type letter and
// the name. Addresses outside the image go to the modules' tables.
#include <kavix/kallsyms.h>
#include <kavix/module.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <asm/sections.h>

static inline int is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

KAPI int is_ksym_addr(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr <= (unsigned long)_end) || in_gate_area_no_task(addr);
}

// Expands the record at `off` into `result` without its type letter;
// returns the offset of the next record.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result)
{
	const u8 *data = &kallsyms_names[off];
	int len = *data++;
	off += (unsigned int)len + 1;
	bool skipped_first = false;
	char *end = result + KSYM_NAME_LEN - 1;
	while (len--) {
		const char *tptr = (const char *)&kallsyms_token_table[kallsyms_token_index[*data++]];
		for (; *tptr; tptr++) {
			if (!skipped_first) {
				skipped_first = true;
				continue;
			}
			if (result < end)
				*result++ = *tptr;
		}
	}
	*result = 0;
	return off;
}

// The type letter: the first character of the record's first token.
static char kallsyms_get_symbol_type(unsigned int off)
{
	return (char)kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

static unsigned int get_symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
	for (unsigned long i = 0; i < (pos & 0xff); i++)
		name += *name + 1;
	return (unsigned int)(name - kallsyms_names);
}

KAPI unsigned long kallsyms_lookup_name(const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	for (unsigned long i = 0, off = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol((unsigned int)off, namebuf);
		if (strcmp(namebuf, name) == 0)
			return kallsyms_addresses[i];
	}
	return module_kallsyms_lookup_name(name);
}

// The position of the symbol covering a kernel address (the first of
// several at one address), with its size and the address's offset in it.
static unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	unsigned long low = 0, high = kallsyms_num_syms;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (kallsyms_addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
		--low;
	unsigned long symbol_start = kallsyms_addresses[low], symbol_end = 0;
	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_addresses[i] > symbol_start) {
			symbol_end = kallsyms_addresses[i];
			break;
		}
	}
	if (!symbol_end)
		symbol_end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_end;
	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

KAPI int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	if (is_ksym_addr(addr)) {
		get_symbol_pos(addr, symbolsize, offset);
		return 1;
	}
	return module_address_lookup(addr, symbolsize, offset, nullptr) != nullptr;
}

KAPI const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
				 char **modname, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;
	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf);
		if (modname)
			*modname = nullptr;
		return namebuf;
	}
	const char *msym = module_address_lookup(addr, symbolsize, offset, modname);
	if (msym)
		return strncpy(namebuf, msym, KSYM_NAME_LEN - 1);
	return nullptr;
}

KAPI int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = 0;
	symname[KSYM_NAME_LEN - 1] = 0;
	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
		kallsyms_expand_symbol(get_symbol_offset(pos), symname);
		return 0;
	}
	return lookup_module_symbol_name(addr, symname);
}

KAPI int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			     char *name)
{
	name[0] = 0;
	name[KSYM_NAME_LEN - 1] = 0;
	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, size, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), name);
		modname[0] = 0;
		return 0;
	}
	return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

KAPI int sprint_symbol(char *buffer, unsigned long address)
{
	char namebuf[KSYM_NAME_LEN];
	char *modname;
	unsigned long size, offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, namebuf);
	if (!name)
		return sprintf(buffer, "0x%lx", address);
	if (modname)
		return sprintf(buffer, "%s+%#lx/%#lx [%s]", name, offset, size, modname);
	return sprintf(buffer, "%s+%#lx/%#lx", name, offset, size);
}

KAPI void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}

// ---- /proc/kallsyms ----

namespace {

struct kallsym_iter {
	loff_t pos;
	unsigned long value;
	unsigned int nameoff; // the next record of the kernel's table
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN];
	int exported;
};

bool get_ksymbol_mod(struct kallsym_iter *iter)
{
	return module_get_kallsym((unsigned int)(iter->pos - kallsyms_num_syms), &iter->value, &iter->type, iter->name,
				  iter->module_name, &iter->exported) >= 0;
}

// Fills the iterator from the record at its offset; returns that record's length.
unsigned long get_ksymbol_core(struct kallsym_iter *iter)
{
	unsigned int off = iter->nameoff;
	iter->module_name[0] = 0;
	iter->value = kallsyms_addresses[iter->pos];
	iter->type = kallsyms_get_symbol_type(off);
	off = kallsyms_expand_symbol(off, iter->name);
	return off - iter->nameoff;
}

void reset_iter(struct kallsym_iter *iter, loff_t new_pos)
{
	iter->name[0] = 0;
	iter->nameoff = get_symbol_offset((unsigned long)new_pos);
	iter->pos = new_pos;
}

// Moves to `pos`: the next record is read on from the last one, any other
// position is found again through the markers.
bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	if (pos >= (loff_t)kallsyms_num_syms) {
		iter->pos = pos;
		return get_ksymbol_mod(iter);
	}
	if (pos != iter->pos)
		reset_iter(iter, pos);
	iter->nameoff += (unsigned int)get_ksymbol_core(iter);
	iter->pos++;
	return true;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	(*pos)++;
	if (!update_iter((struct kallsym_iter *)m->private_, *pos))
		return nullptr;
	return p;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
	// The addresses of the kernel and of the host's modules are the
	// host's: a container reads the file as empty.
	if (!ve_is_super(get_exec_env()))
		return nullptr;
	if (!update_iter((struct kallsym_iter *)m->private_, *pos))
		return nullptr;
	return m->private_;
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)m->private_;
	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		// Exported module symbols show upper case, the others lower.
		char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);
		seq_printf(m, "%0*lx %c %s\t[%s]\n", 8, iter->value, type, iter->name, iter->module_name);
	} else {
		seq_printf(m, "%0*lx %c %s\n", 8, iter->value, iter->type, iter->name);
	}
	return 0;
}

const struct seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

int kallsyms_open(struct inode *, struct file *file)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return -ENOMEM;
	reset_iter(iter, 0);
	int ret = seq_open(file, &kallsyms_op);
	if (ret == 0)
		((struct seq_file *)file->private_data)->private_ = iter;
	else
		kfree(iter);
	return ret;
}

const struct file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

int __init kallsyms_init(void)
{
	struct proc_dir_entry *entry = create_proc_entry("kallsyms", 0444, nullptr);
	if (entry)
		entry->proc_fops = &kallsyms_operations;
	return 0;
}

} // namespace

device_initcall(kallsyms_init);
