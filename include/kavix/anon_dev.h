// Device numbers of super blocks without a device: an id from the unnamed
// device allocator spread over sixteen majors, 65536 minors each (id bits
// 0-7 and 12-19 in the minor, bits 8-11 choose the major).
#pragma once

#include <kavix/types.h>

inline constexpr unsigned unnamed_dev_majors[16] = {0,	 144, 145, 146, 242, 243, 244, 245,
						    246, 247, 248, 249, 250, 251, 252, 253};
#define MAX_ANON_ID 0xfffff

constexpr dev_t anon_id_to_dev(int id)
{
	return ((dev_t)unnamed_dev_majors[(id >> 8) & 15] << 20) | ((unsigned)id & ~0xf00u);
}

// The allocator's id behind an anonymous device number, or -1 when its
// major is none of the table's: such a number never came from the
// allocator, and there is no id to give back.
constexpr int anon_dev_to_id(dev_t dev)
{
	unsigned major = dev >> 20, minor = dev & 0xfffff;
	for (int slot = 0; slot < 16; slot++)
		if (unnamed_dev_majors[slot] == major)
			return (int)((minor & ~0xf00u) | ((unsigned)slot << 8));
	return -1;
}

static_assert(anon_dev_to_id(anon_id_to_dev(0x12345)) == 0x12345);
static_assert(anon_id_to_dev(0x100) == (144u << 20));
static_assert(anon_dev_to_id((7u << 20) | 3) == -1);
