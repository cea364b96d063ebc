// In a crash kernel entered from a real crash (tests/boot/kexec.cmake):
// /proc/vmcore shows the crashed kernel's register notes, one for each of
// its "kdump_cpus=" processors (the crashing one's for the test's init,
// pid 1, which wrote the SysRq trigger; the others stopped by NMI), each
// stopped in kernel code, and its vmcoreinfo text stamped with the crash
// time, and its memory holds the text the crashed kernel's test wrote
// before the crash ("kdump_pattern=").
#include <kavix/selftest.h>
#include <kavix/crash_dump.h>
#include <kavix/elf.h>
#include <kavix/elfcore.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/utsname.h>
#include <kavix/sprintf.h>
#include <kavix/kernel.h>
#include <asm/uaccess.h>

namespace {

#define T __kt

char kdump_pattern[64];
int kdump_cpus;

int __init kdump_pattern_setup(char *str)
{
	strlcpy(kdump_pattern, str, sizeof(kdump_pattern));
	return 1;
}

int __init kdump_cpus_setup(char *str)
{
	kdump_cpus = (int)simple_strtoul(str, nullptr, 10);
	return 1;
}

long read_at(long fd, void *buf, size_t n, loff_t pos)
{
	if (sys_lseek((unsigned int)fd, (long)pos, 0) != pos)
		return -1;
	return sys_read((unsigned int)fd, (char *)buf, n);
}

// The merged note segment: the crashing CPU's status and vmcoreinfo.
void check_notes(struct selftest_ctx *__kt, long fd, const Elf32_Phdr *note)
{
	u32 size = note->p_filesz;
	KT_EXPECT(size > 0 && size <= 8192);
	char *notes = (char *)kzalloc(8192, GFP_KERNEL);
	KT_EXPECT_EQ(read_at(fd, notes, size, note->p_offset), (long)size);
	int prstatus = 0, crashing = 0;
	bool vmcoreinfo = false;
	for (u32 off = 0; off + sizeof(Elf32_Nhdr) <= size;) {
		const Elf32_Nhdr *nh = (const Elf32_Nhdr *)(notes + off);
		if (!nh->n_namesz && !nh->n_descsz)
			break;
		const char *name = notes + off + sizeof(*nh);
		const char *desc = name + ((nh->n_namesz + 3) & ~3U);
		if (!strcmp(name, "CORE") && nh->n_type == NT_PRSTATUS && nh->n_descsz == sizeof(struct elf_prstatus)) {
			const struct elf_prstatus *st = (const struct elf_prstatus *)desc;
			prstatus += st->pr_reg[12] >= 0xc0000000UL;
			crashing += st->pr_pid == 1;
		}
		if (!strcmp(name, "VMCOREINFO")) {
			char *text = (char *)kzalloc(nh->n_descsz + 1, GFP_KERNEL);
			memcpy(text, desc, nh->n_descsz);
			char release[80];
			snprintf(release, sizeof(release), "OSRELEASE=%s\n", init_uts_ns.name.release);
			vmcoreinfo = strstr(text, release) && strstr(text, "PAGESIZE=4096\n") &&
				     strstr(text, "SYMBOL(swapper_pg_dir)=") && strstr(text, "CRASHTIME=");
			kfree(text);
		}
		off += sizeof(*nh) + ((nh->n_namesz + 3) & ~3U) + ((nh->n_descsz + 3) & ~3U);
	}
	KT_EXPECT_EQ(prstatus, kdump_cpus);
	KT_EXPECT_EQ(crashing, 1);
	KT_EXPECT(vmcoreinfo);
	kfree(notes);
}

// Every load segment, a page at a time with the pattern's length of
// overlap, so that a copy across a page boundary is found too.
bool find_pattern(long fd, const Elf32_Phdr *ph, int phnum)
{
	size_t plen = strlen(kdump_pattern);
	char *buf = (char *)kmalloc(PAGE_SIZE + 64, GFP_KERNEL);
	bool found = false;
	for (int i = 0; i < phnum && !found; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		size_t keep = 0;
		for (u32 done = 0; done < ph[i].p_filesz && !found; done += PAGE_SIZE) {
			u32 n = ph[i].p_filesz - done < PAGE_SIZE ? ph[i].p_filesz - done : PAGE_SIZE;
			if (read_at(fd, buf + keep, n, ph[i].p_offset + done) != (long)n)
				break;
			size_t have = keep + n;
			for (size_t j = 0; j + plen <= have && !found; j++)
				found = !memcmp(buf + j, kdump_pattern, plen);
			keep = plen - 1 < have ? plen - 1 : have;
			memmove(buf, buf + have - keep, keep);
		}
	}
	kfree(buf);
	return found;
}

} // namespace

__setup("kdump_pattern=", kdump_pattern_setup);
__setup("kdump_cpus=", kdump_cpus_setup);

KSELFTEST_THREADS(kdump)
{
	// Only a crash kernel, told the text to look for, has a dump to read.
	if (elfcorehdr_addr == ELFCORE_ADDR_MAX || !kdump_pattern[0]) {
		KT_SKIP("not a crash kernel with kdump_pattern=");
		return;
	}
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/kd_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/kd_mnt", (char *)"proc", 0, nullptr), 0);
	long fd = sys_open("/kd_mnt/vmcore", 0, 0);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		char *hdr = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		KT_EXPECT_EQ(read_at(fd, hdr, PAGE_SIZE, 0), (long)PAGE_SIZE);
		const Elf32_Ehdr *eh = (const Elf32_Ehdr *)hdr;
		const Elf32_Phdr *ph = (const Elf32_Phdr *)(hdr + eh->e_phoff);
		KT_EXPECT(!memcmp(eh->e_ident, ELFMAG, SELFMAG) && eh->e_ident[EI_CLASS] == ELFCLASS32);
		KT_EXPECT(eh->e_phnum >= 2 && eh->e_phoff + eh->e_phnum * sizeof(Elf32_Phdr) <= PAGE_SIZE);
		if (eh->e_phnum >= 2 && eh->e_phoff + eh->e_phnum * sizeof(Elf32_Phdr) <= PAGE_SIZE) {
			KT_EXPECT_EQ(ph[0].p_type, (u32)PT_NOTE);
			check_notes(T, fd, &ph[0]);
			bool found = find_pattern(fd, ph, eh->e_phnum);
			printk(KERN_INFO "kdump: pattern %s\n", found ? "found" : "missing");
			KT_EXPECT(found);
		}
		kfree(hdr);
		sys_close((unsigned int)fd);
	}
	KT_EXPECT_EQ(sys_umount((char *)"/kd_mnt", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kd_mnt"), 0);
	set_fs(old_fs);
}
