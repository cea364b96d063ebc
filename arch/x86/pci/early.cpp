// Configuration reads before the PCI layer exists: mechanism 1 through ports
// 0xCF8/0xCFC, without locking, as only boot code on one CPU uses it.
#include <asm/pci-direct.h>
#include <asm/io.h>

KAPI u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | (u32)bus << 16 | (u32)slot << 11 | (u32)func << 8 | offset, 0xcf8);
	return inl(0xcfc);
}
