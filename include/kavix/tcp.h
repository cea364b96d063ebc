// TCP's level of socket options and the connection information it
// reports (user ABI).
#pragma once

#include <kavix/types.h>

// Fixes the option numbers, limits and binary records that user space and the TCP code exchange
// through socket options. It has no functions; the static asserts pin the record layouts, because
// a changed size or offset would break programs already built against them.
#define SOL_TCP 6
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MD5SIG 14

#define TCP_MAX_WINSHIFT 14
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127

// Bits of tcp_info::tcpi_options.
#define TCPI_OPT_TIMESTAMPS 1
// Each option has its own bit, so they combine: timestamps with window scaling reads 1 | 4 = 5.
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8

#define SIOCATMARK 0x8905

// The record of TCP_MD5SIG: the peer's address, then its key; a key
// length of 0 deletes the peer's key.
#define TCP_MD5SIG_MAXKEYLEN 80
// The address fills 128 bytes, the first pad puts the length at 130, and the second puts the key
// at 136; 80 key bytes end the record at 216.
struct tcp_md5sig {
	union {
		unsigned short ss_family;
		u8 storage[128];
	} tcpm_addr;
	u16 __tcpm_pad1;
	u16 tcpm_keylen;
	u32 __tcpm_pad2;
	u8 tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};
static_assert(sizeof(struct tcp_md5sig) == 216);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_keylen) == 130);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_key) == 136);

struct tcp_info {
	u8 tcpi_state;
	u8 tcpi_ca_state;
	u8 tcpi_retransmits;
	u8 tcpi_probes;
	u8 tcpi_backoff;
	u8 tcpi_options;
	// Both shifts share one byte; four bits hold up to 15, enough for TCP_MAX_WINSHIFT.
	u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	// Starts at offset 8 after one byte of padding; 24 words from here give 8 + 96 = 104.
	u32 tcpi_rto;
	u32 tcpi_ato;
	u32 tcpi_snd_mss;
	u32 tcpi_rcv_mss;
	u32 tcpi_unacked;
	u32 tcpi_sacked;
	u32 tcpi_lost;
	u32 tcpi_retrans;
	u32 tcpi_fackets;
	u32 tcpi_last_data_sent;
	u32 tcpi_last_ack_sent;
	u32 tcpi_last_data_recv;
	u32 tcpi_last_ack_recv;
	u32 tcpi_pmtu;
	u32 tcpi_rcv_ssthresh;
	u32 tcpi_rtt;
	u32 tcpi_rttvar;
	u32 tcpi_snd_ssthresh;
	u32 tcpi_snd_cwnd;
	u32 tcpi_advmss;
	u32 tcpi_reordering;
	u32 tcpi_rcv_rtt;
	u32 tcpi_rcv_space;
	u32 tcpi_total_retrans;
};
static_assert(sizeof(struct tcp_info) == 104);
