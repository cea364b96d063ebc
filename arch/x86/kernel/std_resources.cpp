// The PC's own address ranges in the resource trees: the firmware's memory
// map with the kernel image nested in its RAM, the ROMs found below 1 MB,
// the legacy video window and the fixed I/O ports of the chipset. Drivers
// then cannot claim what the platform already uses, and /proc/iomem and
// /proc/ioports show the machine as it is.
#include <kavix/ioport.h>
#include <kavix/kexec.h>
#include <kavix/efi.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

#define MEM_BUSY (IORESOURCE_BUSY | IORESOURCE_MEM)
#define ROM_BUSY (IORESOURCE_BUSY | IORESOURCE_READONLY | IORESOURCE_MEM)
#define IO_BUSY (IORESOURCE_BUSY | IORESOURCE_IO)

static struct resource code_resource = {.start = 0, .end = 0, .name = "Kernel code", .flags = MEM_BUSY};
static struct resource data_resource = {.start = 0, .end = 0, .name = "Kernel data", .flags = MEM_BUSY};
static struct resource bss_resource = {.start = 0, .end = 0, .name = "Kernel bss", .flags = MEM_BUSY};

static struct resource video_ram_resource = {
	.start = 0xa0000, .end = 0xbffff, .name = "Video RAM area", .flags = MEM_BUSY};

static struct resource standard_io_resources[] = {
	{.start = 0x00, .end = 0x1f, .name = "dma1", .flags = IO_BUSY},
	{.start = 0x20, .end = 0x21, .name = "pic1", .flags = IO_BUSY},
	{.start = 0x40, .end = 0x43, .name = "timer0", .flags = IO_BUSY},
	{.start = 0x50, .end = 0x53, .name = "timer1", .flags = IO_BUSY},
	{.start = 0x60, .end = 0x6f, .name = "keyboard", .flags = IO_BUSY},
	{.start = 0x80, .end = 0x8f, .name = "dma page reg", .flags = IO_BUSY},
	{.start = 0xa0, .end = 0xa1, .name = "pic2", .flags = IO_BUSY},
	{.start = 0xc0, .end = 0xdf, .name = "dma2", .flags = IO_BUSY},
	{.start = 0xf0, .end = 0xff, .name = "fpu", .flags = IO_BUSY},
};

static struct resource video_rom_resource = {.start = 0xc0000, .end = 0xc7fff, .name = "Video ROM", .flags = ROM_BUSY};
static struct resource system_rom_resource = {
	.start = 0xf0000, .end = 0xfffff, .name = "System ROM", .flags = ROM_BUSY};
static struct resource extension_rom_resource = {
	.start = 0xe0000, .end = 0xeffff, .name = "Extension ROM", .flags = ROM_BUSY};
static struct resource adapter_rom_resources[6] = {
	{.start = 0xc8000, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_BUSY},
};

// The low megabyte is directly mapped, but a read there must still never
// take the machine down: the copy stops at a fault instead.
static bool read_rom_bytes(unsigned long phys, void *to, unsigned long n)
{
	return __copy_from_user_inatomic(to, __va(phys), n) == 0;
}

KAPI int romsignature(unsigned long phys)
{
	unsigned short sig;
	return read_rom_bytes(phys, &sig, sizeof(sig)) && sig == 0xaa55;
}

KAPI int romchecksum(unsigned long phys, unsigned long length)
{
	unsigned char sum = 0, chunk[64];
	for (unsigned long off = 0; off < length; off += sizeof(chunk)) {
		unsigned long n = length - off < sizeof(chunk) ? length - off : sizeof(chunk);
		if (!read_rom_bytes(phys + off, chunk, n))
			return 0;
		for (unsigned long i = 0; i < n; i++)
			sum = (unsigned char)(sum + chunk[i]);
	}
	return sum == 0;
}

// The length byte counts 512-byte blocks; 0 when it cannot be read.
static unsigned long rom_length(unsigned long phys)
{
	unsigned char blocks;
	return read_rom_bytes(phys + 2, &blocks, 1) ? blocks * 512UL : 0;
}

// A range something else already holds stays unlisted.
static void claim(struct resource *root, struct resource *r) { (void)request_resource(root, r); }

KAPI void __init probe_roms(void)
{
	unsigned long start = video_rom_resource.start;
	unsigned long upper = adapter_rom_resources[0].start;
	for (; start < upper; start += 2048) {
		if (!romsignature(start))
			continue;
		video_rom_resource.start = start;
		unsigned long length = rom_length(start);
		if (length && romchecksum(start, length))
			video_rom_resource.end = start + length - 1;
		claim(&iomem_resource, &video_rom_resource);
		break;
	}
	start = ((unsigned long)video_rom_resource.end + 1 + 2047) & ~2047UL;
	if (start < upper)
		start = upper;

	claim(&iomem_resource, &system_rom_resource);
	upper = system_rom_resource.start;

	// The extension ROM's length byte is not trusted: the whole area must sum up.
	unsigned long ext = extension_rom_resource.start;
	if (romsignature(ext) && romchecksum(ext, extension_rom_resource.end - ext + 1)) {
		claim(&iomem_resource, &extension_rom_resource);
		upper = ext;
	}

	for (unsigned int i = 0; i < ARRAY_SIZE(adapter_rom_resources) && start < upper; start += 2048) {
		if (!romsignature(start))
			continue;
		unsigned long length = rom_length(start);
		if (!length || start + length > upper || !romchecksum(start, length))
			continue;
		adapter_rom_resources[i].start = start;
		adapter_rom_resources[i].end = start + length - 1;
		claim(&iomem_resource, &adapter_rom_resources[i]);
		start = (unsigned long)adapter_rom_resources[i++].end & ~2047UL;
	}
}

static const char *e820_name(unsigned int type)
{
	switch (type) {
	case E820_RAM:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	default:
		return "reserved";
	}
}

KAPI void __init legacy_init_iomem_resources(struct resource *code, struct resource *data, struct resource *bss)
{
	probe_roms();
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *e = &e820.map[i];
		auto *res = (struct resource *)kzalloc(sizeof(struct resource), GFP_ATOMIC);
		if (!res)
			continue;
		res->name = e820_name(e->type);
		res->start = e->addr;
		res->end = e->addr + e->size - 1;
		res->flags = MEM_BUSY;
		if (request_resource(&iomem_resource, res)) {
			kfree(res);
			continue;
		}
		if (e->type == E820_RAM) {
			claim(res, code);
			claim(res, data);
			claim(res, bss);
			if (crashk_res.end)
				claim(res, &crashk_res);
		}
	}
}

// An EFI machine describes its memory in its own map, which is not read
// here: it lists only the video window and the fixed ports.
static int __init request_standard_resources(void)
{
	code_resource.start = __pa(_text);
	code_resource.end = __pa(_etext) - 1;
	data_resource.start = __pa(_etext);
	data_resource.end = __pa(_edata) - 1;
	bss_resource.start = __pa(__bss_start);
	bss_resource.end = __pa(__bss_stop) - 1;

	printk(KERN_INFO "Setting up standard PCI resources\n");
	if (!efi_enabled)
		legacy_init_iomem_resources(&code_resource, &data_resource, &bss_resource);
	claim(&iomem_resource, &video_ram_resource);
	for (struct resource &r : standard_io_resources)
		claim(&ioport_resource, &r);
	return 0;
}
subsys_initcall(request_standard_resources);
