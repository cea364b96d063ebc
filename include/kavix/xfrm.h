// The transform configuration protocol (netlink unit 6), the user ABI:
// the records key managers and administration tools exchange with the
// security association and policy databases, the message types, the
// attributes and the multicast groups.
#pragma once

#include <kavix/types.h>

// Lays out the fixed-size records whose byte offsets are the contract with user space. Addresses,
// identifiers and selectors are embedded by value in the association and policy records, which the
// expire and acquire notices embed in turn, so growing an inner record shifts what follows it in
// the outer ones. The size assertions stop the build on most such changes. The address union
// carries no tag: a family field beside it or in the enclosing record tells whether a4 or all of
// a6 is meant.
typedef union {
	__be32 a4;
	__be32 a6[4];
} xfrm_address_t;
static_assert(sizeof(xfrm_address_t) == 16);

// Has no family of its own, so daddr can only be read with the family of the record around it.
struct xfrm_id {
	xfrm_address_t daddr;
	__be32 spi;
	u8 proto;
};
static_assert(sizeof(struct xfrm_id) == 24);

// Ports match under their masks: mask 0 accepts every port, 0xffff exactly one. Prefix lengths
// count leading address bits. Three bytes of padding follow proto to align ifindex (45 to 48).
struct xfrm_selector {
	xfrm_address_t daddr;
	xfrm_address_t saddr;
	__be16 dport;
	__be16 dport_mask;
	__be16 sport;
	__be16 sport_mask;
	u16 family;
	u8 prefixlen_d;
	u8 prefixlen_s;
	u8 proto;
	int ifindex;
	u32 user;
};
static_assert(sizeof(struct xfrm_selector) == 56);

// The cast comes before the complement so that all 64 bits are set; a 32-bit ~0u would widen to a
// finite limit of 4294967295.
#define XFRM_INF (~(u64)0)

struct xfrm_lifetime_cfg {
	u64 soft_byte_limit;
	u64 hard_byte_limit;
	u64 soft_packet_limit;
	u64 hard_packet_limit;
	u64 soft_add_expires_seconds;
	u64 hard_add_expires_seconds;
	u64 soft_use_expires_seconds;
	u64 hard_use_expires_seconds;
};
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);

struct xfrm_lifetime_cur {
	u64 bytes;
	u64 packets;
	u64 add_time;
	u64 use_time;
};
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);

// Bit n of bitmap stands for sequence number seq - n: with seq 100, bit 3 records packet 97.
struct xfrm_replay_state {
	u32 oseq;
	u32 seq;
	u32 bitmap;
};
static_assert(sizeof(struct xfrm_replay_state) == 12);

struct xfrm_stats {
	u32 replay_window;
	u32 replay;
	u32 integrity_failed;
};
static_assert(sizeof(struct xfrm_stats) == 12);

// The key bytes follow the record directly, so its size excludes them: a 128-bit key adds 16
// bytes, 84 in all.
struct xfrm_algo {
	char alg_name[64];
	unsigned int alg_key_len; // bits
	char alg_key[0];
};
static_assert(sizeof(struct xfrm_algo) == 68);

struct xfrm_encap_tmpl {
	u16 encap_type;
	__be16 encap_sport;
	__be16 encap_dport;
	xfrm_address_t encap_oa;
};
static_assert(sizeof(struct xfrm_encap_tmpl) == 24);

struct xfrm_user_sec_ctx {
	u16 len;
	u16 exttype;
	u8 ctx_alg;
	u8 ctx_doi;
	u16 ctx_len;
};
static_assert(sizeof(struct xfrm_user_sec_ctx) == 8);

// The members end at byte 217 and pad to 220, which holds only where u64 aligns to 4 bytes; 8-byte
// alignment would give 224.
struct xfrm_usersa_info {
	struct xfrm_selector sel;
	struct xfrm_id id;
	xfrm_address_t saddr;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_stats stats;
	u32 seq;
	u32 reqid;
	u16 family;
	u8 mode;
	u8 replay_window;
	u8 flags;
};
static_assert(sizeof(struct xfrm_usersa_info) == 220);

struct xfrm_usersa_id {
	xfrm_address_t daddr;
	__be32 spi;
	u16 family;
	u8 proto;
};
static_assert(sizeof(struct xfrm_usersa_id) == 24);

struct xfrm_usersa_flush {
	u8 proto;
};

// min and max are in host order while info.id.spi is big-endian, so a value taken from the range
// needs converting before it is stored there.
struct xfrm_userspi_info {
	struct xfrm_usersa_info info;
	u32 min;
	u32 max;
};
static_assert(sizeof(struct xfrm_userspi_info) == 228);

struct xfrm_userpolicy_info {
	struct xfrm_selector sel;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	u32 priority;
	u32 index;
	u8 dir;
	u8 action;
	u8 flags;
	u8 share;
};
static_assert(sizeof(struct xfrm_userpolicy_info) == 164);

struct xfrm_userpolicy_id {
	struct xfrm_selector sel;
	u32 index;
	u8 dir;
};
static_assert(sizeof(struct xfrm_userpolicy_id) == 64);

struct xfrm_user_tmpl {
	struct xfrm_id id;
	u16 family;
	xfrm_address_t saddr;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};
static_assert(sizeof(struct xfrm_user_tmpl) == 64);

// The u16 after a single byte forces one byte of padding, and another ends the record: 6 bytes for
// 4 bytes of members.
struct xfrm_userpolicy_type {
	u8 type;
	u16 reserved1;
	u8 reserved2;
};
static_assert(sizeof(struct xfrm_userpolicy_type) == 6);

// Only one byte follows state; the other three are padding that assigning members leaves unset.
struct xfrm_user_expire {
	struct xfrm_usersa_info state;
	u8 hard;
};
static_assert(sizeof(struct xfrm_user_expire) == 224);

struct xfrm_user_polexpire {
	struct xfrm_userpolicy_info pol;
	u8 hard;
};
static_assert(sizeof(struct xfrm_user_polexpire) == 168);

struct xfrm_user_acquire {
	struct xfrm_id id;
	xfrm_address_t saddr;
	struct xfrm_selector sel;
	struct xfrm_userpolicy_info policy;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
	u32 seq;
};
static_assert(sizeof(struct xfrm_user_acquire) == 276);

struct xfrm_aevent_id {
	struct xfrm_usersa_id sa_id;
	xfrm_address_t saddr;
	u32 flags;
	u32 reqid;
};
static_assert(sizeof(struct xfrm_aevent_id) == 48);

struct xfrm_user_report {
	u8 proto;
	struct xfrm_selector sel;
};
static_assert(sizeof(struct xfrm_user_report) == 60);

struct xfrm_user_migrate {
	xfrm_address_t old_daddr;
	xfrm_address_t old_saddr;
	xfrm_address_t new_daddr;
	xfrm_address_t new_saddr;
	u8 proto;
	u8 mode;
	u16 reserved;
	u32 reqid;
	u16 old_family;
	u16 new_family;
};
static_assert(sizeof(struct xfrm_user_migrate) == 76);

// Message types.
enum {
	// Netlink keeps types below 16 for its own control messages, so numbering starts there.
	XFRM_MSG_BASE = 16,
	XFRM_MSG_NEWSA = 16,
	XFRM_MSG_DELSA,
	XFRM_MSG_GETSA,
	XFRM_MSG_NEWPOLICY,
	XFRM_MSG_DELPOLICY,
	XFRM_MSG_GETPOLICY,
	XFRM_MSG_ALLOCSPI,
	XFRM_MSG_ACQUIRE,
	XFRM_MSG_EXPIRE,
	XFRM_MSG_UPDPOLICY,
	XFRM_MSG_UPDSA,
	XFRM_MSG_POLEXPIRE,
	XFRM_MSG_FLUSHSA,
	XFRM_MSG_FLUSHPOLICY,
	XFRM_MSG_NEWAE,
	XFRM_MSG_GETAE,
	XFRM_MSG_REPORT,
	XFRM_MSG_MIGRATE,
	XFRM_MSG_NEWSADINFO,
	XFRM_MSG_GETSADINFO,
	XFRM_MSG_NEWSPDINFO,
	XFRM_MSG_GETSPDINFO,
	XFRM_MSG_MAX = XFRM_MSG_GETSPDINFO
};
// Sizes tables indexed by type - XFRM_MSG_BASE: 37 + 1 - 16 = 22 entries. New types go at the end,
// because inserting one renumbers those after it.
#define XFRM_NR_MSGTYPES (XFRM_MSG_MAX + 1 - XFRM_MSG_BASE)

// Attributes.
enum {
	XFRMA_UNSPEC,
	XFRMA_ALG_AUTH,
	XFRMA_ALG_CRYPT,
	XFRMA_ALG_COMP,
	XFRMA_ENCAP,
	XFRMA_TMPL,
	XFRMA_SA,
	XFRMA_POLICY,
	XFRMA_SEC_CTX,
	XFRMA_LTIME_VAL,
	XFRMA_REPLAY_VAL,
	XFRMA_REPLAY_THRESH,
	XFRMA_ETIMER_THRESH,
	XFRMA_SRCADDR,
	XFRMA_COADDR,
	XFRMA_LASTUSED,
	XFRMA_POLICY_TYPE,
	XFRMA_MIGRATE,
	// The highest attribute number, not a count: a table indexed by attribute needs XFRMA_MAX + 1,
	// here 18, entries.
	XFRMA_MAX = XFRMA_MIGRATE
};

// Multicast groups.
enum {
	XFRMNLGRP_NONE,
	XFRMNLGRP_ACQUIRE,
	XFRMNLGRP_EXPIRE,
	XFRMNLGRP_SA,
	XFRMNLGRP_POLICY,
	XFRMNLGRP_AEVENTS,
	XFRMNLGRP_REPORT,
	XFRMNLGRP_MIGRATE,
	// Groups are numbers, not masks; in the bind address's group mask, group n is bit n - 1, so
	// XFRMNLGRP_SA (3) is 0x4.
	XFRMNLGRP_MAX = XFRMNLGRP_MIGRATE
};

// Async-event flags.
#define XFRM_AE_RTHR 1
#define XFRM_AE_ETHR 8
#define XFRM_AE_CR 16
#define XFRM_AE_CE 32
#define XFRM_AE_CU 64

// Modes, policy directions, types and actions.
#define XFRM_MODE_TRANSPORT 0
#define XFRM_MODE_TUNNEL 1
#define XFRM_MODE_ROUTEOPTIMIZATION 2
#define XFRM_MODE_IN_TRIGGER 3
#define XFRM_MODE_BEET 4

#define XFRM_POLICY_TYPE_MAIN 0
#define XFRM_POLICY_TYPE_SUB 1
// A count one past the last type, unlike XFRM_MSG_MAX and XFRMA_MAX, which are themselves valid
// values.
#define XFRM_POLICY_TYPE_MAX 2
#define XFRM_POLICY_ALLOW 0
#define XFRM_POLICY_BLOCK 1
// A bit for the policy's flags field; it shares the value 1 with XFRM_POLICY_BLOCK, which belongs
// in action.
#define XFRM_POLICY_LOCALOK 1

#define XFRM_SHARE_ANY 0
#define XFRM_SHARE_UNIQUE 3

// State flags.
#define XFRM_STATE_NOECN 1
#define XFRM_STATE_DECAP_DSCP 2
#define XFRM_STATE_NOPMTUDISC 4
// The state flags are separate bits and combine by or: NOECN with WILDRECV is 9.
#define XFRM_STATE_WILDRECV 8

// The per-socket policy options.
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
