// Wireless extensions as user programs speak them (interface version 22):
// the request record of the wireless ioctls (0x8B00..0x8BFF), the records
// their data and the statistics carry, and the event record drivers send
// (user ABI).
#pragma once

#include <kavix/types.h>
#include <kavix/if.h>

#define WIRELESS_EXT 22

#define SIOCSIWCOMMIT 0x8B00
#define SIOCGIWNAME 0x8B01
#define SIOCGIWRANGE 0x8B0B
#define SIOCGIWPRIV 0x8B0D
#define SIOCGIWSTATS 0x8B0F
#define SIOCSIWSPY 0x8B10
#define SIOCGIWSPY 0x8B11
#define SIOCSIWTHRSPY 0x8B12
#define SIOCGIWTHRSPY 0x8B13
#define SIOCSIWESSID 0x8B1A
#define SIOCGIWESSID 0x8B1B
#define SIOCSIWNICKN 0x8B1C
#define SIOCGIWNICKN 0x8B1D
#define SIOCGIWENCODE 0x8B2B
#define SIOCGIWENCODEEXT 0x8B35
#define SIOCIWFIRSTPRIV 0x8BE0
#define SIOCIWLASTPRIV 0x8BFF
#define IWEVFIRST 0x8C00
#define IW_IOCTL_IDX(cmd) ((cmd) - SIOCIWFIRST)
#define IW_EVENT_IDX(cmd) ((cmd) - IWEVFIRST)
#define IW_IS_SET(cmd) (!((cmd) & 0x1))
#define IW_IS_GET(cmd) ((cmd) & 0x1)

// Private argument words: count, fixed-size flag, type.
#define IW_PRIV_TYPE_MASK 0x7000
#define IW_PRIV_TYPE_NONE 0x0000
#define IW_PRIV_TYPE_BYTE 0x1000
#define IW_PRIV_TYPE_CHAR 0x2000
#define IW_PRIV_TYPE_INT 0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR 0x6000
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK 0x07FF

#define IW_ESSID_MAX_SIZE 32
#define IW_MAX_SPY 8

// Updated bits of a quality record.
#define IW_QUAL_QUAL_UPDATED 0x1
#define IW_QUAL_LEVEL_UPDATED 0x2
#define IW_QUAL_NOISE_UPDATED 0x4
#define IW_QUAL_ALL_UPDATED 0x7
#define IW_QUAL_DBM 0x8

struct iw_point {
	void *pointer;
	u16 length; // in tokens
	u16 flags;
};
static_assert(sizeof(struct iw_point) == 8);

struct iw_param {
	s32 value;
	u8 fixed;
	u8 disabled;
	u16 flags;
};

struct iw_freq {
	s32 m;
	s16 e;
	u8 i;
	u8 flags;
};
static_assert(sizeof(struct iw_freq) == 8);

struct iw_quality {
	u8 qual;
	u8 level;
	u8 noise;
	u8 updated;
};

struct iw_discarded {
	u32 nwid;
	u32 code;
	u32 fragment;
	u32 retries;
	u32 misc;
};

struct iw_missed {
	u32 beacon;
};

struct iw_thrspy {
	struct sockaddr addr;
	struct iw_quality qual;
	struct iw_quality low;
	struct iw_quality high;
};
static_assert(sizeof(struct iw_thrspy) == 28);

struct iw_statistics {
	u16 status;
	struct iw_quality qual;
	struct iw_discarded discard;
	struct iw_missed miss;
};
static_assert(sizeof(struct iw_statistics) == 32);

union iwreq_data {
	char name[IFNAMSIZ];
	struct iw_point essid;
	struct iw_param nwid;
	struct iw_freq freq;
	struct iw_param sens;
	struct iw_param bitrate;
	struct iw_param txpower;
	struct iw_param rts;
	struct iw_param frag;
	u32 mode;
	struct iw_param retry;
	struct iw_point encoding;
	struct iw_param power;
	struct iw_quality qual;
	struct sockaddr ap_addr;
	struct sockaddr addr;
	struct iw_param param;
	struct iw_point data;
};
static_assert(sizeof(union iwreq_data) == 16);

struct iwreq {
	union {
		char ifrn_name[IFNAMSIZ];
	} ifr_ifrn;
	union iwreq_data u;
};
static_assert(sizeof(struct iwreq) == 32);

struct iw_priv_args {
	u32 cmd;
	u16 set_args;
	u16 get_args;
	char name[IFNAMSIZ];
};
static_assert(sizeof(struct iw_priv_args) == 24);

// An event as it reaches user space: length and command, then the payload.
struct iw_event {
	u16 len;
	u16 cmd;
	union iwreq_data u;
};
#define IW_EV_LCP_LEN 4
#define IW_EV_POINT_OFF __builtin_offsetof(struct iw_point, length)
