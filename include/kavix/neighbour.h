// Routing netlink's neighbour messages (user ABI): entry and table
// message types, their headers and attributes, the entry states and
// flags, and the group neighbour changes are announced on.
#pragma once

#include <kavix/types.h>

#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67

#define RTNLGRP_NEIGH 3

struct ndmsg {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags;
	u8 ndm_type;
};
static_assert(sizeof(struct ndmsg) == 12);

enum {
	NDA_UNSPEC,
	NDA_DST,
	NDA_LLADDR,
	NDA_CACHEINFO,
	NDA_PROBES,
};
#define NDA_MAX NDA_PROBES

#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NUD_NONE 0x00

struct nda_cacheinfo {
	u32 ndm_confirmed;
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt;
};
static_assert(sizeof(struct nda_cacheinfo) == 16);

struct ndt_stats {
	u64 ndts_allocs;
	u64 ndts_destroys;
	u64 ndts_hash_grows;
	u64 ndts_res_failed;
	u64 ndts_lookups;
	u64 ndts_hits;
	u64 ndts_rcv_probes_mcast;
	u64 ndts_rcv_probes_ucast;
	u64 ndts_periodic_gc_runs;
	u64 ndts_forced_gc_runs;
};
static_assert(sizeof(struct ndt_stats) == 80);

struct ndt_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush;
	u32 ndtc_last_rand;
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct ndt_config) == 32);

struct ndtmsg {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4);

enum {
	NDTA_UNSPEC,
	NDTA_NAME,
	NDTA_THRESH1,
	NDTA_THRESH2,
	NDTA_THRESH3,
	NDTA_CONFIG,
	NDTA_PARMS,
	NDTA_STATS,
	NDTA_GC_INTERVAL,
};
#define NDTA_MAX NDTA_GC_INTERVAL

enum {
	NDTPA_UNSPEC,
	NDTPA_IFINDEX,
	NDTPA_REFCNT,
	NDTPA_REACHABLE_TIME,
	NDTPA_BASE_REACHABLE_TIME,
	NDTPA_RETRANS_TIME,
	NDTPA_GC_STALETIME,
	NDTPA_DELAY_PROBE_TIME,
	NDTPA_QUEUE_LEN,
	NDTPA_APP_PROBES,
	NDTPA_UCAST_PROBES,
	NDTPA_MCAST_PROBES,
	NDTPA_ANYCAST_DELAY,
	NDTPA_PROXY_DELAY,
	NDTPA_PROXY_QLEN,
	NDTPA_LOCKTIME,
};
#define NDTPA_MAX NDTPA_LOCKTIME
