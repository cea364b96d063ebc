// Traffic control as user programs speak it: the routing-netlink message
// types and group, discipline and class handles, the message body of the
// traffic-control messages with its attribute types, rate records
// and the option records of the kinds built here (user ABI).
#pragma once

#include <kavix/types.h>

#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define RTM_NEWTCLASS 40
#define RTM_DELTCLASS 41
#define RTM_GETTCLASS 42
#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_NEWACTION 48
#define RTM_DELACTION 49
#define RTM_GETACTION 50
#define RTNLGRP_TC 4

// Handles: major in the upper 16 bits, minor in the lower.
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

// Buffer priorities: the low four bits choose a pfifo_fast band.
#define TC_PRIO_BESTEFFORT 0
#define TC_PRIO_FILLER 1
#define TC_PRIO_BULK 2
#define TC_PRIO_INTERACTIVE_BULK 4
#define TC_PRIO_INTERACTIVE 6
#define TC_PRIO_CONTROL 7
#define TC_PRIO_MAX 15

struct tcmsg {
	unsigned char tcm_family;
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	u32 tcm_handle;
	u32 tcm_parent;
	u32 tcm_info;
};
static_assert(sizeof(struct tcmsg) == 20);

enum {
	TCA_UNSPEC,
	TCA_KIND,
	TCA_OPTIONS,
	TCA_STATS,
	TCA_XSTATS,
	TCA_RATE,
	TCA_FCNT,
	TCA_STATS2,
	__TCA_MAX
};
#define TCA_MAX (__TCA_MAX - 1)

// The options of pfifo_fast (and prio): bands and the priority map.
struct tc_prio_qopt {
	int bands;
	u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);

// "pfifo" and "bfifo": the limit in packets or bytes.
struct tc_fifo_qopt {
	u32 limit;
};
static_assert(sizeof(struct tc_fifo_qopt) == 4);

// A rate as shaping kinds and the policer are given it, with the 256-word
// table of transmission times (in scheduler ticks) by size slot.
struct tc_ratespec {
	unsigned char cell_log;
	unsigned char __reserved;
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	u32 rate; // bytes per second
};
static_assert(sizeof(struct tc_ratespec) == 12);
#define TC_RTAB_SIZE 1024
