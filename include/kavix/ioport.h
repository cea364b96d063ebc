// The resource trees: I/O ports (`ioport_resource`) and physical memory with
// memory-mapped I/O (`iomem_resource`). Every user of an address range enters
// it here so that no two claim the same addresses; ranges nest.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

typedef u64 resource_size_t;

// Children of a node: ordered by start, disjoint, each inside its parent.
struct resource {
	resource_size_t start, end; // inclusive
	const char *name;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_PREFETCH 0x00001000
#define IORESOURCE_READONLY 0x00002000
#define IORESOURCE_BUSY 0x80000000 // claimed by one user: nothing may nest inside

#define IO_SPACE_LIMIT 0xffff

KAPI struct resource ioport_resource;
KAPI struct resource iomem_resource;

KAPI [[nodiscard]] int request_resource(struct resource *root, struct resource *n);
KAPI int release_resource(struct resource *old);
KAPI [[nodiscard]] int insert_resource(struct resource *parent, struct resource *n);
KAPI [[nodiscard]] int allocate_resource(struct resource *root, struct resource *n, resource_size_t size,
					 resource_size_t min, resource_size_t max, resource_size_t align,
					 void (*alignf)(void *, struct resource *, resource_size_t, resource_size_t),
					 void *alignf_data);
KAPI [[nodiscard]] int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);

KAPI struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				       const char *name);
KAPI void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
KAPI int __check_region(struct resource *parent, resource_size_t start, resource_size_t n);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name))
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name))
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
#define check_mem_region(start, n) __check_region(&iomem_resource, (start), (n))
// "reserve=start,len,...": ranges no driver may claim.
KAPI int reserve_setup(char *str);
