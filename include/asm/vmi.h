// The VMI back-end: a hypervisor ROM in the option-ROM area whose routines
// replace privileged operations. The ROM is found and checked at boot, each
// operation it offers is looked up by call number, and the paravirt tables
// and call sites are pointed at it.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// ROM header offsets.
#define VMI_ROM_SIGNATURE 0x696d5663 // "cVmi"
#define VMI_API_REV_MAJOR 3
#define VMI_ROM_INIT 128
#define VMI_ROM_LOOKUP 136

// Call numbers.
enum vmi_call {
	VMI_CALL_CPUID = 0, VMI_CALL_SetGDT = 3, VMI_CALL_SetLDT = 4, VMI_CALL_SetIDT = 5, VMI_CALL_SetTR = 6,
	VMI_CALL_GetGDT = 7, VMI_CALL_GetIDT = 9, VMI_CALL_GetTR = 10, VMI_CALL_WriteGDTEntry = 11,
	VMI_CALL_WriteLDTEntry = 12, VMI_CALL_WriteIDTEntry = 13, VMI_CALL_UpdateKernelStack = 14,
	VMI_CALL_SetCR0 = 15, VMI_CALL_SetCR2 = 16, VMI_CALL_SetCR3 = 17, VMI_CALL_SetCR4 = 18, VMI_CALL_GetCR0 = 19,
	VMI_CALL_GetCR2 = 20, VMI_CALL_GetCR3 = 21, VMI_CALL_GetCR4 = 22, VMI_CALL_WBINVD = 23, VMI_CALL_SetDR = 24,
	VMI_CALL_GetDR = 25, VMI_CALL_RDTSC = 27, VMI_CALL_CLTS = 28, VMI_CALL_EnableInterrupts = 29,
	VMI_CALL_DisableInterrupts = 30, VMI_CALL_GetInterruptMask = 31, VMI_CALL_SetInterruptMask = 32,
	VMI_CALL_IRET = 33, VMI_CALL_SYSEXIT = 34, VMI_CALL_Halt = 35, VMI_CALL_SetPxE = 38, VMI_CALL_UpdatePxE = 40,
	VMI_CALL_AllocatePage = 44, VMI_CALL_ReleasePage = 45, VMI_CALL_InvalPage = 46, VMI_CALL_FlushTLB = 47,
	VMI_CALL_SetLinearMapping = 48, VMI_CALL_SetIOPLMask = 61, VMI_CALL_SetInitialAPState = 62,
	VMI_CALL_APICWrite = 63, VMI_CALL_APICRead = 64, VMI_CALL_IODelay = 65, VMI_CALL_GetCycleFrequency = 66,
	VMI_CALL_GetCycleCounter = 67, VMI_CALL_SetAlarm = 68, VMI_CALL_CancelAlarm = 69,
	VMI_CALL_GetWallclockTime = 70, VMI_CALL_WallclockUpdated = 71, VMI_CALL_SetLazyMode = 73,
};

// What the lookup says of a call: low word the routine, next byte the type.
enum vmi_relocation_type { VMI_RELOCATION_NONE = 0, VMI_RELOCATION_CALL_REL = 1, VMI_RELOCATION_JUMP_REL = 2,
			   VMI_RELOCATION_NOP = 3 };
struct vmi_relocation_info {
	unsigned long eip;
	u8 type;
	u8 reserved[3];
};
static_assert(sizeof(struct vmi_relocation_info) == 8);

// The ROM found (its header as the kernel sees it), or null.
KAPI const u8 *vmi_rom;
// Whether rom is a usable VMI ROM, with the reasons printed.
KAPI bool vmi_check_rom(const u8 *rom);
KAPI void vmi_init(void);
// What the ROM's lookup entry says of a call.
KAPI struct vmi_relocation_info vmi_lookup(int call);

// A routine the kernel calls only when the ROM has it: fn is set then.
template <typename R> inline bool vmi_rom_routine(R &fn, int call)
{
	struct vmi_relocation_info rel = vmi_lookup(call);
	if (rel.type != VMI_RELOCATION_CALL_REL)
		return false;
	fn = (R)rel.eip;
	return true;
}
KAPI unsigned vmi_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long eip, unsigned len)
	__attribute__((regparm(3)));
// The lookups and the table filling of vmi_init, after the ROM's own set-up.
KAPI void vmi_activate(void);
// The ROM's timer as the kernel's time sources, when it has one and
// "vmi=disable_timer" was not given.
KAPI void vmi_time_setup(bool disabled);
