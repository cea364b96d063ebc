// The record of the classic route ioctls and its flags (user ABI).
#pragma once

#include <kavix/types.h>
#include <kavix/socket.h>

// One route as a user program passes it; the pad fields hold their places because the layout is
// fixed ABI.
struct rtentry {
	unsigned long rt_pad1;
	struct sockaddr rt_dst;
	struct sockaddr rt_gateway;
	struct sockaddr rt_genmask;
	unsigned short rt_flags;
	short rt_pad2;
	unsigned long rt_pad3;
	void *rt_pad4;
	short rt_metric;
	char *rt_dev;
	unsigned long rt_mtu;
	unsigned long rt_window;
	unsigned short rt_irtt;
};
// With 4-byte longs and pointers, 4 + 3 * 16 puts rt_flags at 52; two padding bytes follow
// rt_metric, and two more round 82 up to 84.
static_assert(sizeof(struct rtentry) == 84);
static_assert(__builtin_offsetof(struct rtentry, rt_flags) == 52);
static_assert(__builtin_offsetof(struct rtentry, rt_metric) == 64);
static_assert(__builtin_offsetof(struct rtentry, rt_dev) == 68);
static_assert(__builtin_offsetof(struct rtentry, rt_irtt) == 80);

#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_REINSTATE 0x0008
#define RTF_DYNAMIC 0x0010
#define RTF_MODIFIED 0x0020
// These three bits mark rt_mtu, rt_window and rt_irtt as set.
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200
