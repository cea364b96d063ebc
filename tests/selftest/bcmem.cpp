// Who pays for kernel memory, found from its address: charged vmalloc pages,
// uncharged ones, device mappings and charged slab objects.
#include <kavix/selftest.h>
#include <kavix/beancounter.h>
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <asm/io.h>

KSELFTEST(bcmem)
{
	struct user_beancounter *ub = get_exec_ub();
	KT_EXPECT(ub != nullptr);

	char *charged = (char *)ub_vmalloc(3 * PAGE_SIZE);
	KT_EXPECT(charged != nullptr);
	if (charged) {
		for (int i = 0; i < 3; i++)
			KT_EXPECT(mem_ub(charged + i * PAGE_SIZE + 100) == ub);
		KT_EXPECT(vmalloc_ub(charged) == ub);
		vfree(charged);
	}
	char *plain = (char *)vmalloc(PAGE_SIZE);
	KT_EXPECT(plain && mem_ub(plain) == nullptr);
	vfree(plain);

	// Device memory has no page record; unmapped addresses have no owner.
	void *dev = ioremap(0xfebff000UL, PAGE_SIZE);
	KT_EXPECT(dev && mem_ub(dev) == nullptr);
	iounmap(dev);
	KT_EXPECT(vmalloc_ub(dev) == nullptr);

	void *obj = kmalloc(64, GFP_KERNEL | __GFP_UBC);
	KT_EXPECT(obj && mem_ub(obj) == ub && mem_ub(obj) == slab_ub(obj));
	kfree(obj);
}
