// Classifiers and actions as user programs speak them: the verdicts a
// classifier or an action returns, the action messages and attributes and
// the policer's parameters (user ABI).
#pragma once

#include <kavix/types.h>
#include <net/pkt_sched.h>

#define TC_ACT_UNSPEC (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_SHOT 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6
#define TC_ACT_JUMP 0x10000000

// ---- actions (user ABI) ----

// The body of action messages; attribute TCA_ACT_TAB nests the actions,
// each under its 1-based order.
struct tcamsg {
	unsigned char tca_family;
	unsigned char tca__pad1;
	unsigned short tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);
#define TCA_ACT_TAB 1
#define TCA_ACT_MAX_PRIO 32

// Inside one action.
enum { TCA_ACT_UNSPEC, TCA_ACT_KIND, TCA_ACT_OPTIONS, TCA_ACT_INDEX, TCA_ACT_STATS, __TCA_ACT_MAX };
#define TCA_ACT_MAX (__TCA_ACT_MAX - 1)

// The policer's parameters; the older form lacks the last three fields.
struct tc_police {
	u32 index;
	int action;
	u32 limit;
	u32 burst;
	u32 mtu;
	struct tc_ratespec rate;
	struct tc_ratespec peakrate;
	int refcnt;
	int bindcnt;
	u32 capab;
};
static_assert(sizeof(struct tc_police) == 56);
#define TC_POLICE_OLD_SIZE 44
#define TC_POLICE_RECLASSIFY TC_ACT_UNSPEC
#define TC_POLICE_SHOT TC_ACT_SHOT

enum { TCA_POLICE_UNSPEC, TCA_POLICE_TBF, TCA_POLICE_RATE, TCA_POLICE_PEAKRATE, TCA_POLICE_AVRATE, TCA_POLICE_RESULT,
       __TCA_POLICE_MAX };
#define TCA_POLICE_MAX (__TCA_POLICE_MAX - 1)

// Times of an action instance, in jiffies.
struct tcf_t {
	u64 install;
	u64 lastuse;
	u64 expires;
};
static_assert(sizeof(struct tcf_t) == 24);
