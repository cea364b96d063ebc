// The vDSO and the SYSENTER set-up. One page of user code, a small ELF shared
// object built with the kernel (arch/x86/vdso), is mapped into every process:
// its __kernel_vsyscall enters the kernel by the best method of the machine
// and its two signal-return routines end signal handlers. The page is
// prepared once at boot and relocated for the fixed compatibility address;
// each CPU's SYSENTER registers point sysenter at sysenter_entry.
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <kavix/sprintf.h>
#include <kavix/elf.h>
#include <asm/vdso.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/fixmap.h>
#include <asm/desc.h>
#include <asm/bug.h>
#include <asm/asm-offsets.h>

unsigned int vdso_enabled = 1;

static int __init vdso_setup(char *s)
{
	vdso_enabled = (unsigned int)simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("vdso=", vdso_setup);

void *syscall_page;
struct page *syscall_pages[2]; // null-terminated for the special mapping

static struct vm_area_struct gate_vma;

KAPI void enable_sep_cpu(void)
{
	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	int cpu = smp_processor_id();
	struct tss_struct *tss = &per_cpu(init_tss, cpu);
	tss->x86_tss.ss1 = __KERNEL_CS;
	// sysenter runs its first instruction on the small stack at the end
	// of the task-state segment record.
	tss->x86_tss.esp1 = sizeof(struct tss_struct) + (unsigned long)tss;
	wrmsr(MSR_IA32_SYSENTER_CS, __KERNEL_CS, 0);
	wrmsr(MSR_IA32_SYSENTER_ESP, tss->x86_tss.esp1, 0);
	wrmsr(MSR_IA32_SYSENTER_EIP, (unsigned long)sysenter_entry, 0);
}

// ---- relocation of the boot copy ---------------------------------------------------

static void reloc_symtab(Elf32_Ehdr *ehdr, unsigned offset, unsigned size)
{
	Elf32_Sym *sym = (Elf32_Sym *)((char *)ehdr + offset);
	for (unsigned i = 0; i < size / sizeof(*sym); i++, sym++) {
		if (sym->st_shndx == SHN_UNDEF || sym->st_shndx == SHN_ABS)
			continue;
		if (sym->st_shndx > SHN_LORESERVE) {
			printk(KERN_INFO "VDSO: unexpected st_shndx %x\n", sym->st_shndx);
			continue;
		}
		switch (ELF32_ST_TYPE(sym->st_info)) {
		case STT_OBJECT:
		case STT_FUNC:
		case STT_SECTION:
		case STT_FILE:
			sym->st_value += VDSO_HIGH_BASE;
		}
	}
}

static void reloc_dyn(Elf32_Ehdr *ehdr, unsigned offset)
{
	for (Elf32_Dyn *dyn = (Elf32_Dyn *)((char *)ehdr + offset); dyn->d_tag != DT_NULL; dyn++) {
		Elf32_Sword tag = dyn->d_tag;
		switch (tag) {
		case DT_PLTGOT:
		case DT_HASH:
		case DT_STRTAB:
		case DT_SYMTAB:
		case DT_RELA:
		case DT_INIT:
		case DT_FINI:
		case DT_REL:
		case DT_DEBUG:
		case DT_JMPREL:
		case DT_VERSYM:
		case DT_VERDEF:
		case DT_VERNEED:
		case DT_ADDRRNGLO ... DT_ADDRRNGHI:
			dyn->d_un.d_ptr += VDSO_HIGH_BASE;
			break;
		case DT_ENCODING ... OLD_DT_LOOS - 1:
		case DT_LOOS ... DT_HIOS - 1:
			// Even tags in these ranges are addresses.
			if (tag >= DT_ENCODING && (tag & 1) == 0)
				dyn->d_un.d_ptr += VDSO_HIGH_BASE;
			break;
		case DT_VERDEFNUM:
		case DT_VERNEEDNUM:
		case DT_FLAGS_1:
		case DT_RELACOUNT:
		case DT_RELCOUNT:
		case DT_VALRNGLO ... DT_VALRNGHI:
			break;
		default:
			if (tag > DT_ENCODING)
				printk(KERN_INFO "VDSO: unexpected DT_tag %x\n", (unsigned)tag);
			break;
		}
	}
}

static void __init relocate_vdso(Elf32_Ehdr *ehdr)
{
	BUG_ON(memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 || ehdr->e_type != ET_DYN ||
	       (ehdr->e_machine != EM_386 && ehdr->e_machine != EM_486));
	ehdr->e_entry += VDSO_HIGH_BASE;

	Elf32_Phdr *phdr = (Elf32_Phdr *)((char *)ehdr + ehdr->e_phoff);
	for (int i = 0; i < ehdr->e_phnum; i++) {
		phdr[i].p_vaddr += VDSO_HIGH_BASE;
		if (phdr[i].p_type == PT_DYNAMIC)
			reloc_dyn(ehdr, phdr[i].p_offset);
	}
	Elf32_Shdr *shdr = (Elf32_Shdr *)((char *)ehdr + ehdr->e_shoff);
	for (int i = 1; i < ehdr->e_shnum; i++) {
		if (!(shdr[i].sh_flags & SHF_ALLOC))
			continue;
		shdr[i].sh_addr += VDSO_HIGH_BASE;
		if (shdr[i].sh_type == SHT_SYMTAB || shdr[i].sh_type == SHT_DYNSYM)
			reloc_symtab(ehdr, shdr[i].sh_offset, shdr[i].sh_size);
	}
}

// ---- the gate area -------------------------------------------------------------------

static void __init gate_vma_init(void)
{
	gate_vma.vm_mm = nullptr;
	gate_vma.vm_start = FIXADDR_USER_START;
	gate_vma.vm_end = FIXADDR_USER_END;
	gate_vma.vm_flags = VM_READ | VM_MAYREAD | VM_EXEC | VM_MAYEXEC | VM_ALWAYSDUMP;
	gate_vma.vm_page_prot = __pgprot(0x25);
	// The page is mapped by the kernel's fixmap: no fault operation.
	gate_vma.vm_ops = nullptr;
}

KAPI void __init sysenter_setup(void)
{
	syscall_page = (void *)get_zeroed_page(GFP_ATOMIC);
	BUG_ON(!syscall_page);
	syscall_pages[0] = virt_to_page(syscall_page);

	gate_vma_init();
	printk("Compat vDSO mapped to %08lx.\n", gate_vma.vm_start);

	const char *start = vsyscall_int80_start, *end = vsyscall_int80_end;
	if (boot_cpu_has(X86_FEATURE_SEP)) {
		start = vsyscall_sysenter_start;
		end = vsyscall_sysenter_end;
	}
	BUG_ON(end - start > (long)PAGE_SIZE);
	memcpy(syscall_page, start, (size_t)(end - start));
	relocate_vdso((Elf32_Ehdr *)syscall_page);
}

// The fixed page is user-accessible only while some process runs in the
// compatibility mode; the last mode set is global.
static void map_compat_vdso(int map)
{
	static int vdso_mapped;
	if (map == vdso_mapped)
		return;
	vdso_mapped = map;
	__set_fixmap(FIX_VDSO, page_to_pfn(syscall_pages[0]) << PAGE_SHIFT, map ? __pgprot(0x25) : __pgprot(0xa0));
	flush_tlb_all();
}

KAPI int arch_setup_additional_pages(struct linux_binprm *bprm, int exstack, unsigned long map_address)
{
	struct mm_struct *mm = current->mm;
	int ret = 0;
	bool compat = vdso_enabled == 2;

	if (vdso_enabled == 0 && !map_address) {
		mm->context.vdso = nullptr;
		return 0;
	}
	down_write(&mm->mmap_sem);
	map_compat_vdso(compat);
	unsigned long addr;
	if (compat) {
		addr = VDSO_HIGH_BASE;
	} else {
		addr = get_unmapped_area(nullptr, map_address, PAGE_SIZE, 0, 0);
		if (IS_ERR_VALUE(addr)) {
			ret = (int)addr;
			goto up_fail;
		}
		ret = install_special_mapping(mm, addr, PAGE_SIZE,
					      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
						      VM_ALWAYSDUMP,
					      syscall_pages);
		if (ret)
			goto up_fail;
	}
	mm->context.vdso = (void *)addr;
	current_thread_info()->sysenter_return = (void *)(addr + VDSO_SYSENTER_RETURN);
up_fail:
	up_write(&mm->mmap_sem);
	return ret;
}

KAPI const char *arch_vma_name(struct vm_area_struct *vma)
{
	if (vma->vm_mm && vma->vm_start == (unsigned long)vma->vm_mm->context.vdso)
		return "[vdso]";
	return nullptr;
}

KAPI struct vm_area_struct *get_gate_vma(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	// The gate exists only for processes with the vDSO at its fixed place.
	if (!mm || mm->context.vdso != (void *)VDSO_HIGH_BASE)
		return nullptr;
	return &gate_vma;
}

KAPI int in_gate_area(struct task_struct *task, unsigned long addr)
{
	const struct vm_area_struct *vma = get_gate_vma(task);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

KAPI int in_gate_area_no_task(unsigned long addr) { return 0; }
