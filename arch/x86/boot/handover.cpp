// Builds the x86 boot parameter page from a multiboot loader's information:
// the memory map as e820 entries, the command line (cut to what the kernel
// copies) and the initial RAM disk, moved high so the initial page tables the
// entry code builds after the image cannot overwrite it.
//
// This runs at physical addresses with paging off, before anything of the
// kernel is set up: every function and datum here lives in the hand-over
// sections, and nothing may reach .text, .rodata or .data (no library calls,
// no string literals, no switch tables; the file is built with -fno-jump-tables
// and -fno-tree-loop-distribute-patterns for that reason).
#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/asm-offsets.h>
#include <asm/sections.h>
#include <asm/setup.h>

#define __handover __section(".handover.text") noinline
#define __handover_data __section(".handover.data")

namespace {

constexpr u32 MULTIBOOT_LOADER_MAGIC = 0x2BADB002;
constexpr u32 MB_INFO_MEMORY = 1 << 0;
constexpr u32 MB_INFO_CMDLINE = 1 << 2;
constexpr u32 MB_INFO_MODS = 1 << 3;
constexpr u32 MB_INFO_MEM_MAP = 1 << 6;
constexpr u32 MB_INFO_LOADER_NAME = 1 << 9;

} // namespace

struct multiboot_info {
	u32 flags;
	u32 mem_lower; // KB below 1 MB
	u32 mem_upper; // KB above 1 MB
	u32 boot_device;
	u32 cmdline;
	u32 mods_count;
	u32 mods_addr;
	u32 syms[4];
	u32 mmap_length;
	u32 mmap_addr;
	u32 drives_length;
	u32 drives_addr;
	u32 config_table;
	u32 boot_loader_name;
};

namespace {

struct multiboot_module {
	u32 mod_start;
	u32 mod_end;
	u32 string;
	u32 reserved;
};

struct __packed multiboot_mmap_entry {
	u32 size; // of the rest of the entry
	u64 addr;
	u64 len;
	u32 type;
};

struct __packed e820_entry_raw {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(e820_entry_raw) == 20);

// Offsets in the boot parameter page (the boot protocol's layout).
constexpr unsigned BP_ORIG_VIDEO_COLS = 0x07;
constexpr unsigned BP_ORIG_VIDEO_LINES = 0x0E;
constexpr unsigned BP_ORIG_VIDEO_ISVGA = 0x0F;
constexpr unsigned BP_ALT_MEM_K = 0x1E0;
constexpr unsigned BP_E820_ENTRIES = 0x1E8;
constexpr unsigned BP_HEADER = 0x202;
constexpr unsigned BP_VERSION = 0x206;
constexpr unsigned BP_TYPE_OF_LOADER = 0x210;
constexpr unsigned BP_LOADFLAGS = 0x211;
constexpr unsigned BP_CODE32_START = 0x214;
constexpr unsigned BP_RAMDISK_IMAGE = 0x218;
constexpr unsigned BP_RAMDISK_SIZE = 0x21C;
constexpr unsigned BP_CMD_LINE_PTR = 0x228;
constexpr unsigned BP_INITRD_ADDR_MAX = 0x22C;
constexpr unsigned BP_CMDLINE_SIZE = 0x238;
constexpr unsigned BP_HARDWARE_SUBARCH = 0x23C;
constexpr unsigned BP_E820_MAP = 0x2D0;
constexpr unsigned E820_MAX = 128;

constexpr unsigned COMMAND_LINE_SIZE = 2048;
constexpr u32 INITRD_ADDR_MAX = 0x37FFFFFF;
constexpr u32 E820_RAM = 1;

} // namespace

__handover_data __aligned(4096) static u8 handover_params[4096];
__handover_data static char handover_cmdline[COMMAND_LINE_SIZE];

__handover static void put8(unsigned off, u8 v) { handover_params[off] = v; }

__handover static void put16(unsigned off, u16 v)
{
	handover_params[off] = v & 0xff;
	handover_params[off + 1] = v >> 8;
}

__handover static void put32(unsigned off, u32 v)
{
	for (unsigned i = 0; i < 4; i++)
		handover_params[off + i] = (v >> (8 * i)) & 0xff;
}

__handover static void copy_bytes(volatile u8 *dst, const volatile u8 *src, u32 n)
{
	if (dst < src) {
		for (u32 i = 0; i < n; i++)
			dst[i] = src[i];
	} else {
		while (n--)
			dst[n] = src[n];
	}
}

__handover static void add_e820(unsigned &count, u64 addr, u64 size, u32 type)
{
	if (count >= E820_MAX || !size)
		return;
	e820_entry_raw *map = reinterpret_cast<e820_entry_raw *>(handover_params + BP_E820_MAP);
	map[count].addr = addr;
	map[count].size = size;
	map[count].type = type;
	count++;
}

// Some loaders start the command line with the image's own file name: QEMU's
// -kernel always does (its path as given on the host), and so do loaders that
// give it as a path from their own root ("/boot/orvane", "(hd0,0)/boot/...").
// GRUB 2 passes only the options, so the first word is dropped only when it
// is the file name, or the kernel loses its first option; no option starts
// with '/' or '('.
__handover static bool starts_with_file_name(const multiboot_info *mbi, const char *src)
{
	if ((mbi->flags & MB_INFO_LOADER_NAME) && mbi->boot_loader_name) {
		const char *n = reinterpret_cast<const char *>(mbi->boot_loader_name);
		if (n[0] == 'q' && n[1] == 'e' && n[2] == 'm' && n[3] == 'u' && n[4] == 0)
			return true;
	}
	return src[0] == '/' || src[0] == '(';
}

// The kernel sees the options, at most COMMAND_LINE_SIZE - 1 characters.
__handover static void copy_cmdline(const multiboot_info *mbi, const char *src)
{
	unsigned i = 0;
	if (src) {
		if (starts_with_file_name(mbi, src)) {
			while (*src && *src != ' ')
				src++;
			if (*src == ' ')
				src++;
		}
		for (; i < COMMAND_LINE_SIZE - 1 && src[i]; i++)
			handover_cmdline[i] = src[i];
	}
	handover_cmdline[i] = 0;
}

// Highest page-aligned place below INITRD_ADDR_MAX inside usable RAM that
// holds `size` bytes and stays above `floor`; 0 when there is none.
__handover static u32 find_initrd_home(const multiboot_info *mbi, u32 size, u32 floor)
{
	u32 best = 0;
	if (!(mbi->flags & MB_INFO_MEM_MAP)) {
		u64 top = 0x100000 + (u64)mbi->mem_upper * 1024;
		if (top > (u64)INITRD_ADDR_MAX + 1)
			top = (u64)INITRD_ADDR_MAX + 1;
		if (top >= (u64)size + floor)
			best = (u32)((top - size) & ~0xFFFULL);
		return best >= floor ? best : 0;
	}
	u32 p = mbi->mmap_addr;
	while (p < mbi->mmap_addr + mbi->mmap_length) {
		const multiboot_mmap_entry *e = reinterpret_cast<const multiboot_mmap_entry *>(p);
		if (e->type == E820_RAM) {
			u64 start = e->addr;
			u64 end = e->addr + e->len;
			if (end > (u64)INITRD_ADDR_MAX + 1)
				end = (u64)INITRD_ADDR_MAX + 1;
			if (start < floor)
				start = floor;
			if (end > start && end - start >= size) {
				u64 cand = (end - size) & ~0xFFFULL;
				if (cand >= start && cand > best)
					best = (u32)cand;
			}
		}
		p += e->size + 4;
	}
	return best;
}

KAPI __handover u32 multiboot_handover(u32 magic, const multiboot_info *mbi)
{
	for (unsigned i = 0; i < sizeof(handover_params); i++)
		handover_params[i] = 0;

	// A PC with a colour text screen; the early console may write there.
	put8(BP_ORIG_VIDEO_COLS, 80);
	put8(BP_ORIG_VIDEO_LINES, 25);
	put8(BP_ORIG_VIDEO_ISVGA, 1);

	put8(BP_HEADER, 'H');
	put8(BP_HEADER + 1, 'd');
	put8(BP_HEADER + 2, 'r');
	put8(BP_HEADER + 3, 'S');
	put16(BP_VERSION, 0x0207);
	put8(BP_TYPE_OF_LOADER, 0xFF);
	put8(BP_LOADFLAGS, 0x01); // loaded high; the entry loads its own segments
	put32(BP_CODE32_START, 0x400000);
	put32(BP_INITRD_ADDR_MAX, INITRD_ADDR_MAX);
	put32(BP_CMDLINE_SIZE, COMMAND_LINE_SIZE - 1);
	put32(BP_HARDWARE_SUBARCH, 0);

	if (magic != MULTIBOOT_LOADER_MAGIC) {
		copy_cmdline(nullptr, nullptr);
		put32(BP_CMD_LINE_PTR, (u32)handover_cmdline);
		return (u32)handover_params;
	}

	unsigned count = 0;
	if (mbi->flags & MB_INFO_MEM_MAP) {
		u32 p = mbi->mmap_addr;
		while (p < mbi->mmap_addr + mbi->mmap_length) {
			const multiboot_mmap_entry *e = reinterpret_cast<const multiboot_mmap_entry *>(p);
			add_e820(count, e->addr, e->len, e->type);
			p += e->size + 4;
		}
	} else if (mbi->flags & MB_INFO_MEMORY) {
		add_e820(count, 0, (u64)mbi->mem_lower * 1024, E820_RAM);
		add_e820(count, 0x100000, (u64)mbi->mem_upper * 1024, E820_RAM);
	}
	put8(BP_E820_ENTRIES, (u8)count);
	if (mbi->flags & MB_INFO_MEMORY)
		put32(BP_ALT_MEM_K, mbi->mem_upper);

	copy_cmdline(mbi, (mbi->flags & MB_INFO_CMDLINE) ? reinterpret_cast<const char *>(mbi->cmdline) : nullptr);
	put32(BP_CMD_LINE_PTR, (u32)handover_cmdline);

	// The first module is the initial RAM disk. The entry code builds page
	// tables right after the image and the boot allocator follows them, so
	// keep the disk clear of all of that, as high as a loader would put it.
	// A disk with no such place is passed on where it lies: the kernel then
	// says that it does not fit or was overwritten and goes on without it.
	if ((mbi->flags & MB_INFO_MODS) && mbi->mods_count) {
		const multiboot_module *m = reinterpret_cast<const multiboot_module *>(mbi->mods_addr);
		u32 size = m->mod_end - m->mod_start;
		u32 image_end = (u32)_end - 0xC0000000;
		u32 floor = ((image_end + INIT_MAP_BEYOND_END + 0x100000) + 0xFFF) & ~0xFFFU;
		u32 dest = m->mod_start >= floor ? m->mod_start : find_initrd_home(mbi, size, floor);
		if (!dest)
			dest = m->mod_start;
		if (size) {
			if (dest != m->mod_start)
				copy_bytes(reinterpret_cast<volatile u8 *>(dest),
					   reinterpret_cast<const volatile u8 *>(m->mod_start), size);
			put32(BP_RAMDISK_IMAGE, dest);
			put32(BP_RAMDISK_SIZE, size);
		}
	}
	return (u32)handover_params;
}
