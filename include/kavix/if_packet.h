// The packet family's addresses, options and ring records (user ABI).
#pragma once

#include <kavix/types.h>
#include <asm/byteorder.h>

// Options of level SOL_PACKET.
#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9

// Kinds of membership_request.
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2

// Bits of frame_status.
#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER 1
#define TP_STATUS_COPY 2
#define TP_STATUS_LOSING 4
#define TP_STATUS_CSUMNOTREADY 8

// The source or destination of a frame: family 17, protocol in network
// order, the device and its link address.
struct link_sockaddr {
	unsigned short family;
	__be16 protocol;
	int ifindex;
	unsigned short hw_type;
	unsigned char packet_kind;
	unsigned char hw_addr_len;
	unsigned char hw_addr[8];
};
static_assert(sizeof(struct link_sockaddr) == 20);

// The obsolete SOCK_PACKET type's address: a device by name.
struct devname_sockaddr {
	unsigned short family;
	char name[14];
	__be16 protocol;
};
static_assert(sizeof(struct devname_sockaddr) == 18);

struct membership_request {
	int ifindex;
	unsigned short type;
	unsigned short addr_len;
	unsigned char address[32];
};
static_assert(sizeof(struct membership_request) == 40);

struct ring_request {
	unsigned int block_size;
	unsigned int block_count;
	unsigned int frame_bytes;
	unsigned int frame_count;
};
static_assert(sizeof(struct ring_request) == 16);

// The head of each ring frame; a link_sockaddr follows at offset 32.
struct ring_frame_header {
	unsigned int frame_status;
	unsigned int orig_len;
	unsigned int stored_len;
	unsigned short link_offset;
	unsigned short net_offset;
	unsigned int stamp_sec;
	unsigned int stamp_usec;
};
static_assert(sizeof(struct ring_frame_header) == 24);
#define RING_FRAME_ALIGN 16
#define RING_ADDR_OFFSET 32
#define RING_HDRLEN (RING_ADDR_OFFSET + (int)sizeof(struct link_sockaddr))

struct packet_aux_record {
	unsigned int frame_status;
	unsigned int orig_len;
	unsigned int stored_len;
	unsigned short link_offset;
	unsigned short net_offset;
};
static_assert(sizeof(struct packet_aux_record) == 16);

struct packet_stats_record {
	unsigned int rx_packets;
	unsigned int rx_drops;
};
static_assert(sizeof(struct packet_stats_record) == 8);
