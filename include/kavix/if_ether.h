// Ethernet frames as the wire carries them: address and header sizes, the
// protocol numbers of the type field (and the pseudo types the link layers
// give 802.3 and 802.2 frames), and the header record (user ABI).
#pragma once

#include <kavix/types.h>
#include <asm/byteorder.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60 // shortest frame without the checksum
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

#define ETH_P_LOOP 0x0060
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_RARP 0x8035
#define ETH_P_8021Q 0x8100
#define ETH_P_IPX 0x8137
#define ETH_P_IPV6 0x86DD
#define ETH_P_SLOW 0x8809
// Below 1536 the type field is an 802.3 length.
#define ETH_P_802_3_MIN 0x0600

// Pseudo types of frames without a type field.
#define ETH_P_802_3 0x0001 // raw 802.3 (payload begins 0xFFFF)
#define ETH_P_AX25 0x0002
#define ETH_P_ALL 0x0003 // every frame: a tap
#define ETH_P_802_2 0x0004
#define ETH_P_SNAP 0x0005
#define ETH_P_TR_802_2 0x0011

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == ETH_HLEN);
