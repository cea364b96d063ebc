// The UDP header as the wire carries it (user ABI).
#pragma once

#include <kavix/types.h>
#include <asm/byteorder.h>

struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};
static_assert(sizeof(struct udphdr) == 8);
