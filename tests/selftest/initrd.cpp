// The loader hand-over of the initial RAM disk: its size arrives intact and
// it sits above the memory the entry code and the boot allocator use.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <asm/page.h>
#include <asm/setup.h>

static unsigned long initrd_expect_size;

static int __init initrd_expect_setup(char *str)
{
	initrd_expect_size = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("initrd_expect_size=", initrd_expect_setup);

KSELFTEST(initrd)
{
	if (!initrd_expect_size) {
		KT_SKIP("no initrd_expect_size= given");
		return;
	}
	KT_EXPECT(initrd_start != 0);
	KT_EXPECT_EQ(initrd_end - initrd_start, initrd_expect_size);
	KT_EXPECT(__pa(initrd_start) >= init_pg_tables_end + 0x424000);
	KT_EXPECT_EQ(__pa(initrd_start) & (PAGE_SIZE - 1), 0UL);
}
