// The x86 boot parameter page ("zero page") as the boot protocol lays it out,
// and the machine set-up entry point.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/processor.h>
#include <asm/smp.h>

struct __packed screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u16 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u8 rest[0x40 - 0x12];
};
static_assert(sizeof(struct screen_info) == 0x40);

struct __packed setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u16 _pad1;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 _pad2[3];
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
};

// The firmware memory map as the loader stores it in the page.
struct __packed boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(struct boot_e820_entry) == 20);
#define BOOT_E820_MAX 128

struct __packed boot_params {
	struct screen_info screen_info; // 0x000
	u8 apm_bios_info[0x14];         // 0x040
	u8 _pad2[4];                    // 0x054
	u8 _pad3[0x28];                 // 0x058
	u8 ist_info[0x10];              // 0x080
	u8 _pad4[0x10];                 // 0x090
	u8 hd0_info[16];                // 0x0a0
	u8 hd1_info[16];                // 0x0b0
	u8 sys_desc_table[0x10];        // 0x0c0
	u8 _pad5[0x140 - 0xd0];         // 0x0d0
	u8 edid_info[0x80];             // 0x140
	u8 efi_info[0x20];              // 0x1c0
	u32 alt_mem_k;                  // 0x1e0
	u32 scratch;                    // 0x1e4
	u8 e820_entries;                // 0x1e8
	u8 eddbuf_entries;              // 0x1e9
	u8 edd_mbr_sig_buf_entries;     // 0x1ea
	u8 _pad6[6];                    // 0x1eb
	struct setup_header hdr;        // 0x1f1
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[16];     // 0x290
	struct boot_e820_entry e820_map[BOOT_E820_MAX]; // 0x2d0
	u8 _pad8[48];                   // 0xcd0
	u8 eddbuf[0xeec - 0xd00];       // 0xd00
	u8 _pad9[276];                  // 0xeec
};
static_assert(sizeof(struct boot_params) == 4096, "the zero page is one page");
static_assert(__builtin_offsetof(struct boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(struct boot_params, hdr.version) == 0x206);
static_assert(__builtin_offsetof(struct boot_params, hdr.loadflags) == 0x211);
static_assert(__builtin_offsetof(struct boot_params, hdr.ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(struct boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(struct boot_params, hdr.hardware_subarch) == 0x23c);
static_assert(__builtin_offsetof(struct boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(struct boot_params, e820_map) == 0x2d0);

KAPI struct boot_params boot_params;
// The loader's type byte (kernel.bootloader_type): 0xff names none in particular.
KAPI int bootloader_type;
KAPI void setup_arch(char **cmdline_p);
KAPI unsigned long init_pg_tables_end;

// Neighbours that reserve boot memory of their own: the ACPI tables, the MP
// table, the secondary processors' start-up page, and the crash kernel.
KAPI void acpi_reserve_bootmem(void);
KAPI void find_smp_config(void);
KAPI void reserve_crashkernel(void);
KAPI void smp_alloc_memory(void);

// The multiboot entry (multiboot.S) calls this with paging off to build
// boot_params from the loader's information; returns the physical address of
// the page built.
struct multiboot_info;
KAPI u32 multiboot_handover(u32 magic, const struct multiboot_info *mbi);
