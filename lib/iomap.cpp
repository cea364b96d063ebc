// Cookie accessors: each call decides from the cookie's value whether it is
// a port (an in/out instruction) or a mapped address (a load or store). A
// cookie that is neither is reported, ten times at most in the system's life.
#include <kavix/iomap.h>
#include <kavix/device.h>
#include <kavix/printk.h>
#include <asm/atomic.h>
#include <asm/io.h>
#include <asm/byteorder.h>
#include <asm/pgtable.h>
#include <asm/bug.h>

namespace {

constexpr unsigned long PIO_OFFSET = 0x10000UL;
constexpr unsigned long PIO_MASK = 0x0ffffUL;
constexpr unsigned long PIO_RESERVED = 0x40000UL;

atomic_t bad_io_reports = ATOMIC_INIT(10);

void bad_io_access(unsigned long port, const char *access)
{
	if (atomic_dec_return(&bad_io_reports) < 0) {
		atomic_inc(&bad_io_reports); // stays at zero
		return;
	}
	printk(KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	WARN_ON(1);
}

// The three kinds of cookie, each with its own code.
template <typename Port, typename Mmio>
void io_op(void *addr, const char *what, Port port_op, Mmio mmio_op)
{
	unsigned long port = (unsigned long)addr;
	if (port >= PIO_RESERVED)
		mmio_op((volatile void *)addr);
	else if (port > PIO_OFFSET)
		port_op((u16)(port & PIO_MASK));
	else
		bad_io_access(port, what);
}

} // namespace

KAPI unsigned int ioread8(void *addr)
{
	unsigned int v = 0xff;
	io_op(addr, "return inb(port)", [&](u16 p) { v = inb(p); }, [&](volatile void *a) { v = readb(a); });
	return v;
}

KAPI unsigned int ioread16(void *addr)
{
	unsigned int v = 0xffff;
	io_op(addr, "return inw(port)", [&](u16 p) { v = inw(p); }, [&](volatile void *a) { v = readw(a); });
	return v;
}

KAPI unsigned int ioread16be(void *addr)
{
	unsigned int v = 0xffff;
	io_op(addr, "return pio_read16be(port)", [&](u16 p) { v = swab16(inw(p)); },
	      [&](volatile void *a) { v = swab16(readw(a)); });
	return v;
}

KAPI unsigned int ioread32(void *addr)
{
	unsigned int v = 0xffffffff;
	io_op(addr, "return inl(port)", [&](u16 p) { v = inl(p); }, [&](volatile void *a) { v = readl(a); });
	return v;
}

KAPI unsigned int ioread32be(void *addr)
{
	unsigned int v = 0xffffffff;
	io_op(addr, "return pio_read32be(port)", [&](u16 p) { v = swab32(inl(p)); },
	      [&](volatile void *a) { v = swab32(readl(a)); });
	return v;
}

KAPI void iowrite8(u8 val, void *addr)
{
	io_op(addr, "outb(val,port)", [&](u16 p) { outb(val, p); }, [&](volatile void *a) { writeb(val, a); });
}

KAPI void iowrite16(u16 val, void *addr)
{
	io_op(addr, "outw(val,port)", [&](u16 p) { outw(val, p); }, [&](volatile void *a) { writew(val, a); });
}

KAPI void iowrite16be(u16 val, void *addr)
{
	io_op(addr, "pio_write16be(val,port)", [&](u16 p) { outw(swab16(val), p); },
	      [&](volatile void *a) { writew(swab16(val), a); });
}

KAPI void iowrite32(u32 val, void *addr)
{
	io_op(addr, "outl(val,port)", [&](u16 p) { outl(val, p); }, [&](volatile void *a) { writel(val, a); });
}

KAPI void iowrite32be(u32 val, void *addr)
{
	io_op(addr, "pio_write32be(val,port)", [&](u16 p) { outl(swab32(val), p); },
	      [&](volatile void *a) { writel(swab32(val), a); });
}

// Repeated transfers: the string instructions for ports, count accesses to
// the one address for memory.
KAPI void ioread8_rep(void *addr, void *dst, unsigned long count)
{
	io_op(addr, "insb(port,dst,count)",
	      [&](u16 p) { __asm__ __volatile__("rep insb" : "+D"(dst), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (u8 *d = (u8 *)dst; count--;)
			      *d++ = readb(a);
	      });
}

KAPI void ioread16_rep(void *addr, void *dst, unsigned long count)
{
	io_op(addr, "insw(port,dst,count)",
	      [&](u16 p) { __asm__ __volatile__("rep insw" : "+D"(dst), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (u16 *d = (u16 *)dst; count--;)
			      *d++ = readw(a);
	      });
}

KAPI void ioread32_rep(void *addr, void *dst, unsigned long count)
{
	io_op(addr, "insl(port,dst,count)",
	      [&](u16 p) { __asm__ __volatile__("rep insl" : "+D"(dst), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (u32 *d = (u32 *)dst; count--;)
			      *d++ = readl(a);
	      });
}

KAPI void iowrite8_rep(void *addr, const void *src, unsigned long count)
{
	io_op(addr, "outsb(port,src,count)",
	      [&](u16 p) { __asm__ __volatile__("rep outsb" : "+S"(src), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (const u8 *s = (const u8 *)src; count--;)
			      writeb(*s++, a);
	      });
}

KAPI void iowrite16_rep(void *addr, const void *src, unsigned long count)
{
	io_op(addr, "outsw(port,src,count)",
	      [&](u16 p) { __asm__ __volatile__("rep outsw" : "+S"(src), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (const u16 *s = (const u16 *)src; count--;)
			      writew(*s++, a);
	      });
}

KAPI void iowrite32_rep(void *addr, const void *src, unsigned long count)
{
	io_op(addr, "outsl(port,src,count)",
	      [&](u16 p) { __asm__ __volatile__("rep outsl" : "+S"(src), "+c"(count) : "d"(p) : "memory"); },
	      [&](volatile void *a) {
		      for (const u32 *s = (const u32 *)src; count--;)
			      writel(*s++, a);
	      });
}

KAPI void *ioport_map(unsigned long port, unsigned int)
{
	if (port > PIO_MASK)
		return nullptr;
	return (void *)(port + PIO_OFFSET);
}

KAPI void ioport_unmap(void *) {}

KAPI void __iowrite32_copy(void *to, const void *from, size_t count)
{
	__asm__ __volatile__("cld; rep movsl" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
}

KAPI void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }

KAPI int check_signature(const volatile void *io_addr, const unsigned char *signature, int length)
{
	for (int i = 0; i < length; i++)
		if (readb((const volatile u8 *)io_addr + i) != signature[i])
			return 0;
	return 1;
}

// ---- managed mappings --------------------------------------------------------------

namespace {

void devm_ioremap_release(struct device *, void *res) { iounmap(*(void **)res); }
void devm_ioport_map_release(struct device *, void *res) { ioport_unmap(*(void **)res); }
int devm_addr_match(struct device *, void *res, void *match_data) { return *(void **)res == match_data; }

void *devm_map(struct device *dev, dr_release_t release, void *(*map)(unsigned long, unsigned long),
	       unsigned long offset, unsigned long size)
{
	auto **ptr = (void **)__devres_alloc(release, sizeof(void *), GFP_KERNEL, "devm_map");
	if (!ptr)
		return nullptr;
	void *addr = map(offset, size);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

} // namespace

KAPI void *devm_ioremap(struct device *dev, unsigned long offset, unsigned long size)
{
	return devm_map(dev, devm_ioremap_release, [](unsigned long o, unsigned long s) { return ioremap(o, s); }, offset,
			size);
}

KAPI void *devm_ioremap_nocache(struct device *dev, unsigned long offset, unsigned long size)
{
	return devm_map(dev, devm_ioremap_release,
			[](unsigned long o, unsigned long s) { return ioremap_nocache(o, s); }, offset, size);
}

KAPI void devm_iounmap(struct device *dev, void *addr)
{
	iounmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_addr_match, addr));
}

KAPI void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	return devm_map(dev, devm_ioport_map_release,
			[](unsigned long p, unsigned long n) { return ioport_map(p, (unsigned int)n); }, port, nr);
}

KAPI void devm_ioport_unmap(struct device *dev, void *addr)
{
	ioport_unmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_addr_match, addr));
}
