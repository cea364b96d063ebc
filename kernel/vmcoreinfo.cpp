// What the crash kernel's dump tool reads of the kernel that crashed, in ELF
// note form: the vmcoreinfo text (filled at boot, stamped with the crash
// time when a crash kernel is entered) and the note writer the per-CPU
// register notes use too. Runs on the crash path: nothing here allocates.
#include <kavix/kexec.h>
#include <kavix/elf.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/time.h>
#include <asm/page.h>

u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
unsigned char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
size_t vmcoreinfo_max_size = VMCOREINFO_BYTES;

KAPI unsigned long paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }

KAPI u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	Elf32_Nhdr note;
	note.n_namesz = (Elf32_Word)(strlen(name) + 1);
	note.n_descsz = (Elf32_Word)data_len;
	note.n_type = type;
	memcpy(buf, &note, sizeof(note));
	buf += (sizeof(note) + 3) / 4;
	memcpy(buf, name, note.n_namesz);
	buf += (note.n_namesz + 3) / 4;
	memcpy(buf, data, note.n_descsz);
	buf += (note.n_descsz + 3) / 4;
	return buf;
}

KAPI u32 *final_note(u32 *buf)
{
	memset(buf, 0, sizeof(Elf32_Nhdr));
	return buf + sizeof(Elf32_Nhdr) / 4;
}

KAPI void vmcoreinfo_append_str(const char *fmt, ...)
{
	char line[80];
	va_list args;
	va_start(args, fmt);
	int r = vscnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	size_t len = (size_t)r;
	if (len > vmcoreinfo_max_size - vmcoreinfo_size)
		len = vmcoreinfo_max_size - vmcoreinfo_size;
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], line, len);
	vmcoreinfo_size += len;
}

KAPI void crash_save_vmcoreinfo(void)
{
	if (!vmcoreinfo_size)
		return;
	vmcoreinfo_append_str("CRASHTIME=%ld", (long)get_seconds());
	u32 *buf = append_elf_note(vmcoreinfo_note, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}
