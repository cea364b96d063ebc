// Access cookies for device registers: one set of accessors whether the
// registers sit in I/O-port space or are memory-mapped. A cookie from
// 0x40000 up is a mapped address; 0x10001 to 0x3ffff is port + 0x10000.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct device;

KAPI unsigned int ioread8(void *addr);
KAPI unsigned int ioread16(void *addr);
KAPI unsigned int ioread16be(void *addr);
KAPI unsigned int ioread32(void *addr);
KAPI unsigned int ioread32be(void *addr);
KAPI void iowrite8(u8 val, void *addr);
KAPI void iowrite16(u16 val, void *addr);
KAPI void iowrite16be(u16 val, void *addr);
KAPI void iowrite32(u32 val, void *addr);
KAPI void iowrite32be(u32 val, void *addr);
KAPI void ioread8_rep(void *addr, void *dst, unsigned long count);
KAPI void ioread16_rep(void *addr, void *dst, unsigned long count);
KAPI void ioread32_rep(void *addr, void *dst, unsigned long count);
KAPI void iowrite8_rep(void *addr, const void *src, unsigned long count);
KAPI void iowrite16_rep(void *addr, const void *src, unsigned long count);
KAPI void iowrite32_rep(void *addr, const void *src, unsigned long count);

KAPI void *ioport_map(unsigned long port, unsigned int nr);
KAPI void ioport_unmap(void *addr);

KAPI void __iowrite32_copy(void *to, const void *from, size_t count);
KAPI void __iowrite64_copy(void *to, const void *from, size_t count);
KAPI int check_signature(const volatile void *io_addr, const unsigned char *signature, int length);

// Undone with the device's managed resources.
KAPI void *devm_ioremap(struct device *dev, unsigned long offset, unsigned long size);
KAPI void *devm_ioremap_nocache(struct device *dev, unsigned long offset, unsigned long size);
KAPI void devm_iounmap(struct device *dev, void *addr);
KAPI void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
KAPI void devm_ioport_unmap(struct device *dev, void *addr);
