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

// Options of UDP's level (SOL_UDP 17, SOL_UDPLITE 136).
#define SOL_UDP 17
#define SOL_UDPLITE 136
#define UDP_CORK 1
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define UDP_ENCAP 100
// Values of UDP_ENCAP: ESP behind an 8-byte zero marker, or ESP right
// after the UDP header (a zero first word marks key exchange instead).
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
