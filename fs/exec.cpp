// Program execution. So far the dump policy of an address space: two bits
// of its flag word (bit 0 dumpable, bit 1 dump securely as root).
#include <kavix/binfmts.h>
#include <kavix/mm_types.h>
#include <kavix/bitops.h>

int suid_dumpable;

// Each bit changes atomically and in an order that never lets a concurrent
// reader see a mode allowing more than both the old and the new one.
KAPI void set_dumpable(struct mm_struct *mm, int value)
{
	switch (value) {
	case 0:
		clear_bit(0, &mm->flags);
		clear_bit(1, &mm->flags);
		break;
	case 1:
		set_bit(0, &mm->flags);
		clear_bit(1, &mm->flags);
		break;
	case 2:
		set_bit(1, &mm->flags);
		set_bit(0, &mm->flags);
		break;
	}
}

KAPI int get_dumpable(struct mm_struct *mm)
{
	int ret = mm->flags & 3;
	return ret >= 2 ? 2 : ret;
}
