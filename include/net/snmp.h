// The SNMP counter sets of IPv4: each MIB a pair of per-CPU arrays of
// counters, the first counted with bottom halves off, the second in
// process context, so that an increment never needs an atomic
// operation; a value is the sum over both and every processor.
#pragma once

#include <kavix/types.h>
#include <kavix/percpu.h>
#include <kavix/preempt.h>
#include <kavix/smp.h>

// The IP MIB and the extended IP counters (one set).
enum ipstats_mib {
	IPSTATS_InReceives = 1,
	IPSTATS_InHdrErrors = 2,
	IPSTATS_InNoRoutes = 4,
	IPSTATS_InAddrErrors = 5,
	IPSTATS_InUnknownProtos = 6,
	IPSTATS_InTruncatedPkts = 7,
	IPSTATS_InDiscards = 8,
	IPSTATS_InDelivers = 9,
	IPSTATS_ForwDatagrams = 10,
	IPSTATS_OutRequests = 11,
	IPSTATS_OutDiscards = 12,
	IPSTATS_OutNoRoutes = 13,
	IPSTATS_ReasmTimeout = 14,
	IPSTATS_ReasmReqds = 15,
	IPSTATS_ReasmOKs = 16,
	IPSTATS_ReasmFails = 17,
	IPSTATS_FragOKs = 18,
	IPSTATS_FragFails = 19,
	IPSTATS_FragCreates = 20,
	IPSTATS_InMcastPkts = 21,
	IPSTATS_OutMcastPkts = 22,
	IPSTATS_InBcastPkts = 23,
	IPSTATS_OutBcastPkts = 24,
	IPSTATS_MIB_MAX = 25,
};

enum icmp_mib {
	ICMP_InMsgs = 1,
	ICMP_InErrors = 2,
	ICMP_OutMsgs = 14,
	ICMP_OutErrors = 15,
	ICMP_MIB_MAX = 28,
};

// One counter per message type and direction: output at type + 0x100.
#define ICMPMSG_MIB_MAX 512
#define ICMPMSG_OUT 0x100

enum tcp_mib {
	TCP_RtoAlgorithm = 1,
	TCP_RtoMin = 2,
	TCP_RtoMax = 3,
	TCP_MaxConn = 4,
	TCP_ActiveOpens = 5,
	TCP_PassiveOpens = 6,
	TCP_AttemptFails = 7,
	TCP_EstabResets = 8,
	TCP_CurrEstab = 9,
	TCP_InSegs = 10,
	TCP_OutSegs = 11,
	TCP_RetransSegs = 12,
	TCP_InErrs = 13,
	TCP_OutRsts = 14,
	TCP_MIB_MAX = 15,
};

// UDP and UDP-Lite share the layout.
enum udp_mib {
	UDP_InDatagrams = 1,
	UDP_NoPorts = 2,
	UDP_InErrors = 3,
	UDP_OutDatagrams = 4,
	UDP_RcvbufErrors = 5,
	UDP_SndbufErrors = 6,
	UDP_MIB_MAX = 7,
};

// The extended network counters, 1 to 72 in the order of the netstat
// file; the enumerators are the names that file prints.
#define LINUX_MIB_LIST(X) \
	X(SyncookiesSent) X(SyncookiesRecv) X(SyncookiesFailed) X(EmbryonicRsts) X(PruneCalled) X(RcvPruned) \
	X(OfoPruned) X(OutOfWindowIcmps) X(LockDroppedIcmps) X(ArpFilter) X(TW) X(TWRecycled) X(TWKilled) \
	X(PAWSPassive) X(PAWSActive) X(PAWSEstab) X(DelayedACKs) X(DelayedACKLocked) X(DelayedACKLost) \
	X(ListenOverflows) X(ListenDrops) X(TCPPrequeued) X(TCPDirectCopyFromBacklog) X(TCPDirectCopyFromPrequeue) \
	X(TCPPrequeueDropped) X(TCPHPHits) X(TCPHPHitsToUser) X(TCPPureAcks) X(TCPHPAcks) X(TCPRenoRecovery) \
	X(TCPSackRecovery) X(TCPSACKReneging) X(TCPFACKReorder) X(TCPSACKReorder) X(TCPRenoReorder) X(TCPTSReorder) \
	X(TCPFullUndo) X(TCPPartialUndo) X(TCPDSACKUndo) X(TCPLossUndo) X(TCPLoss) X(TCPLostRetransmit) \
	X(TCPRenoFailures) X(TCPSackFailures) X(TCPLossFailures) X(TCPFastRetrans) X(TCPForwardRetrans) \
	X(TCPSlowStartRetrans) X(TCPTimeouts) X(TCPRenoRecoveryFail) X(TCPSackRecoveryFail) X(TCPSchedulerFailed) \
	X(TCPRcvCollapsed) X(TCPDSACKOldSent) X(TCPDSACKOfoSent) X(TCPDSACKRecv) X(TCPDSACKOfoRecv) X(TCPAbortOnSyn) \
	X(TCPAbortOnData) X(TCPAbortOnClose) X(TCPAbortOnMemory) X(TCPAbortOnTimeout) X(TCPAbortOnLinger) \
	X(TCPAbortFailed) X(TCPMemoryPressures) X(TCPSACKDiscard) X(TCPDSACKIgnoredOld) X(TCPDSACKIgnoredNoUndo) \
	X(TCPSpuriousRTOs) X(TCPMD5NotFound) X(TCPMD5Unexpected) X(TCPMD5Failure)

enum linux_mib {
	LINUX_MIB_NUM = 0,
#define LINUX_MIB_ENUM(name) name,
	LINUX_MIB_LIST(LINUX_MIB_ENUM)
#undef LINUX_MIB_ENUM
	LINUX_MIB_MAX
};
static_assert(LINUX_MIB_MAX == 73);

// A counter set: two per-CPU arrays of unsigned long.
struct snmp_mib {
	void *mib[2];
};

KAPI [[nodiscard]] int snmp_mib_init(struct snmp_mib *set, size_t size);
KAPI void snmp_mib_free(struct snmp_mib *set);
KAPI unsigned long snmp_fold_field(const struct snmp_mib *set, int index);

// The kernel does not preempt, so the processor cannot change under the
// increment.
static inline void snmp_add(struct snmp_mib *set, int index, long n)
{
	void *half = set->mib[in_interrupt() ? 0 : 1];
	percpu_ptr((unsigned long *)half, smp_processor_id())[index] += (unsigned long)n;
}
