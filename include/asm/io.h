// Port I/O. Port accesses are not privileged-instruction traps under the
// hypervisors we run on, so they are issued directly.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#ifdef __KAVIX_HOSTED_TEST
// Unit tests have no ports: byte accesses go to their fake processor.
KAPI void kt_outb(u8 v, u16 port);
KAPI u8 kt_inb(u16 port);
static inline void outb(u8 v, u16 port) { kt_outb(v, port); }
static inline u8 inb(u16 port) { return kt_inb(port); }
#else
static inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	__asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
#endif
static inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline u16 inw(u16 port)
{
	u16 v;
	__asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u32 inl(u16 port)
{
	u32 v;
	__asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Memory-mapped I/O: device memory reached through ioremap. The accesses are
// volatile so the compiler neither merges nor reorders them.
#include <kavix/compiler.h>
#include <asm/pgtable.h>

static inline u8 readb(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline u16 readw(const volatile void *addr) { return *(const volatile u16 *)addr; }
static inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writeb(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }
static inline void writew(u16 v, volatile void *addr) { *(volatile u16 *)addr = v; }
static inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
#define __raw_readb readb
#define __raw_readw readw
#define __raw_readl readl
#define __raw_writeb writeb
#define __raw_writew writew
#define __raw_writel writel

static inline void memset_io(volatile void *addr, u8 v, size_t n)
{
	volatile u8 *d = (volatile u8 *)addr;
	while (n--)
		*d++ = v;
}
static inline void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	u8 *d = (u8 *)to;
	const volatile u8 *s = (const volatile u8 *)from;
	while (n--)
		*d++ = *s++;
}
static inline void memcpy_toio(volatile void *to, const void *from, size_t n)
{
	volatile u8 *d = (volatile u8 *)to;
	const u8 *s = (const u8 *)from;
	while (n--)
		*d++ = *s++;
}

// ioremap, ioremap_nocache, iounmap and the boot-time bt_ioremap live with
// the page tables (asm/pgtable.h); the range mapper behind them is here.
KAPI int ioremap_page_range(unsigned long addr, unsigned long end, unsigned long phys_addr, pgprot_t prot);
KAPI void __boot_ioremap(unsigned long phys_addr, unsigned long nrpages, unsigned long virtual_addr);
KAPI int boot_pte_index(unsigned long vaddr);
