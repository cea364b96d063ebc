// The extended error record an error-queue read delivers (user ABI).
#pragma once

#include <kavix/types.h>

struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16);

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
