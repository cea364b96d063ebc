// The 8-byte LLC/SNAP trailer that Token Ring, Fibre Channel and FDDI
// carry IPv4, IPv6 and ARP behind: both SAPs 0xAA, a UI frame, a zero
// organisation code and the Ethernet type.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/byteorder.h>

#define EXTENDED_SAP 0xAA
#define UI_CMD 0x03

struct llc_snap {
	u8 dsap;
	u8 ssap;
	u8 llc;
	u8 protid[3];
	__be16 ethertype;
} __attribute__((packed));
static_assert(sizeof(struct llc_snap) == 8);

static inline void llc_snap_fill(struct llc_snap *s, unsigned short type)
{
	s->dsap = s->ssap = EXTENDED_SAP;
	s->llc = UI_CMD;
	s->protid[0] = s->protid[1] = s->protid[2] = 0;
	s->ethertype = htons(type);
}
