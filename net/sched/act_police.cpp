// The token-bucket policer, action kind "police": a packet within the
// burst of its average rate (and of its peak rate, when one is set) gets
// the configured result, any other the configured action; an average-rate
// limit judged on the rate estimate comes first. An instance's tokens and
// counters are guarded by its lock; its tables change under RTNL as well.
#include <net/act_api.h>
#include <net/sch_generic.h>
#include <net/netlink.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

constexpr unsigned POL_TAB_MASK = 15;
struct tcf_common *tcf_police_ht[POL_TAB_MASK + 1];
u32 police_idx_gen;
DEFINE_RWLOCK(police_lock);

struct tcf_police *to_police(void *p) { return (struct tcf_police *)p; }

long l2t(const struct qdisc_rate_table *tab, unsigned len) { return (long)qdisc_l2t(tab, len); }

int tcf_act_police(struct sk_buff *skb, struct tc_action *a, struct tcf_result *)
{
	struct tcf_police *police = to_police(a->priv);
	SpinGuard guard(&police->common.tcfc_lock);
	police->common.tcfc_bstats.bytes += skb->len;
	police->common.tcfc_bstats.packets++;
	if (police->tcfp_ewma_rate && police->common.tcfc_rate_est.bps >= police->tcfp_ewma_rate) {
		police->common.tcfc_qstats.overlimits++;
		return police->common.tcfc_action;
	}
	if (skb->len <= police->tcfp_mtu) {
		if (!police->tcfp_R_tab)
			return police->tcfp_result;
		psched_time_t now = psched_get_time();
		// Tokens gained since the last check, never more than a burst.
		s64 delta = (s64)(now - police->tcfp_t_c);
		long toks = delta < 0 || delta > (s64)police->tcfp_burst ? (long)police->tcfp_burst : (long)delta;
		long ptoks = 0;
		if (police->tcfp_P_tab) {
			ptoks = toks + police->tcfp_ptoks;
			long mtu_time = l2t(police->tcfp_P_tab, police->tcfp_mtu);
			if (ptoks > mtu_time)
				ptoks = mtu_time;
			ptoks -= l2t(police->tcfp_P_tab, skb->len);
		}
		toks += police->tcfp_toks;
		if (toks > (long)police->tcfp_burst)
			toks = (long)police->tcfp_burst;
		toks -= l2t(police->tcfp_R_tab, skb->len);
		if ((toks | ptoks) >= 0) {
			police->tcfp_t_c = now;
			police->tcfp_toks = toks;
			police->tcfp_ptoks = ptoks;
			return police->tcfp_result;
		}
	}
	police->common.tcfc_qstats.overlimits++;
	return police->common.tcfc_action;
}

void tcf_police_destroy(struct tcf_police *p)
{
	{
		WriteGuard guard(&police_lock);
		for (struct tcf_common **p1p = &tcf_police_ht[p->common.tcfc_index & POL_TAB_MASK]; *p1p;
		     p1p = &(*p1p)->tcfc_next) {
			if (*p1p == &p->common) {
				*p1p = p->common.tcfc_next;
				break;
			}
		}
	}
	gen_kill_estimator(&p->common.tcfc_bstats, &p->common.tcfc_rate_est);
	qdisc_put_rtab(p->tcfp_R_tab);
	qdisc_put_rtab(p->tcfp_P_tab);
	kfree(p);
}

int tcf_act_police_locate(struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr, int bind)
{
	if (!nla)
		return -EINVAL;
	struct nlattr *tb[TCA_POLICE_MAX + 1];
	int err = nla_parse(tb, TCA_POLICE_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
	if (err < 0)
		return err;
	if (!tb[TCA_POLICE_TBF])
		return -EINVAL;
	int size = nla_len(tb[TCA_POLICE_TBF]);
	if (size != sizeof(struct tc_police) && size != TC_POLICE_OLD_SIZE)
		return -EINVAL;
	if ((tb[TCA_POLICE_RESULT] && nla_len(tb[TCA_POLICE_RESULT]) != sizeof(u32)) ||
	    (tb[TCA_POLICE_AVRATE] && nla_len(tb[TCA_POLICE_AVRATE]) != sizeof(u32)))
		return -EINVAL;
	struct tc_police parm = {};
	memcpy(&parm, nla_data(tb[TCA_POLICE_TBF]), (size_t)size);

	struct tcf_police *police;
	int ret = 0;
	struct tcf_common *pc = parm.index ? tcf_hash_lookup(parm.index, &police_hash_info) : nullptr;
	if (pc) {
		a->priv = pc;
		police = to_police(pc);
		if (bind) {
			police->common.tcfc_bindcnt++;
			police->common.tcfc_refcnt++;
		}
		if (!ovr)
			return 0;
	} else {
		police = (struct tcf_police *)kzalloc(sizeof(struct tcf_police), GFP_KERNEL);
		if (!police)
			return -ENOMEM;
		ret = 1; // created
		police->common.tcfc_refcnt = 1;
		spin_lock_init(&police->common.tcfc_lock);
		if (bind)
			police->common.tcfc_bindcnt = 1;
	}

	struct qdisc_rate_table *R_tab = nullptr, *P_tab = nullptr;
	if (parm.rate.rate) {
		R_tab = qdisc_get_rtab(&parm.rate, tb[TCA_POLICE_RATE]);
		if (parm.peakrate.rate && R_tab) {
			P_tab = qdisc_get_rtab(&parm.peakrate, tb[TCA_POLICE_PEAKRATE]);
			if (!P_tab) {
				qdisc_put_rtab(R_tab);
				R_tab = nullptr;
			}
		}
		if (!R_tab) {
			if (ret)
				kfree(police);
			return -ENOMEM;
		}
	}
	if (est) {
		err = gen_replace_estimator(&police->common.tcfc_bstats, &police->common.tcfc_rate_est,
					    &police->common.tcfc_lock, est);
		if (err) {
			qdisc_put_rtab(R_tab);
			qdisc_put_rtab(P_tab);
			if (ret)
				kfree(police);
			return err;
		}
	}
	spin_lock_bh(&police->common.tcfc_lock);
	{
		if (R_tab) {
			qdisc_put_rtab(police->tcfp_R_tab);
			police->tcfp_R_tab = R_tab;
		}
		if (P_tab) {
			qdisc_put_rtab(police->tcfp_P_tab);
			police->tcfp_P_tab = P_tab;
		}
		if (tb[TCA_POLICE_RESULT])
			police->tcfp_result = *(int *)nla_data(tb[TCA_POLICE_RESULT]);
		police->tcfp_toks = police->tcfp_burst = parm.burst;
		police->tcfp_mtu = parm.mtu;
		if (police->tcfp_mtu == 0)
			police->tcfp_mtu = police->tcfp_R_tab ? 255U << police->tcfp_R_tab->rate.cell_log : ~0U;
		if (police->tcfp_P_tab)
			police->tcfp_ptoks = l2t(police->tcfp_P_tab, police->tcfp_mtu);
		police->common.tcfc_action = parm.action;
		if (tb[TCA_POLICE_AVRATE])
			police->tcfp_ewma_rate = *(u32 *)nla_data(tb[TCA_POLICE_AVRATE]);
	}
	spin_unlock_bh(&police->common.tcfc_lock);
	if (!ret)
		return 0;
	police->tcfp_t_c = psched_get_time();
	police->common.tcfc_index = parm.index ? parm.index : tcf_hash_new_index(&police_idx_gen, &police_hash_info);
	tcf_hash_insert(&police->common, &police_hash_info);
	a->priv = police;
	return ret;
}

int tcf_act_police_cleanup(struct tc_action *a, int bind)
{
	struct tcf_police *p = to_police(a->priv);
	if (!p)
		return 0;
	if (bind)
		p->common.tcfc_bindcnt--;
	p->common.tcfc_refcnt--;
	if (p->common.tcfc_refcnt <= 0 && !p->common.tcfc_bindcnt) {
		tcf_police_destroy(p);
		return 1;
	}
	return 0;
}

int tcf_act_police_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	struct tcf_police *police = to_police(a->priv);
	struct tc_police opt = {};
	opt.index = police->common.tcfc_index;
	opt.action = police->common.tcfc_action;
	opt.mtu = police->tcfp_mtu;
	opt.burst = police->tcfp_burst;
	opt.refcnt = police->common.tcfc_refcnt - ref;
	opt.bindcnt = police->common.tcfc_bindcnt - bind;
	if (police->tcfp_R_tab)
		opt.rate = police->tcfp_R_tab->rate;
	if (police->tcfp_P_tab)
		opt.peakrate = police->tcfp_P_tab->rate;
	unsigned char *b = skb->tail;
	if (nla_put(skb, TCA_POLICE_TBF, sizeof(opt), &opt) ||
	    (police->tcfp_result &&
	     nla_put(skb, TCA_POLICE_RESULT, sizeof(police->tcfp_result), &police->tcfp_result)) ||
	    (police->tcfp_ewma_rate &&
	     nla_put(skb, TCA_POLICE_AVRATE, sizeof(police->tcfp_ewma_rate), &police->tcfp_ewma_rate))) {
		nlmsg_trim(skb, b);
		return -1;
	}
	return (int)skb->len;
}

} // namespace

struct tcf_hashinfo police_hash_info = {tcf_police_ht, POL_TAB_MASK, &police_lock};

struct tc_action_ops act_police_ops = {
	.next = nullptr,
	.hinfo = &police_hash_info,
	.kind = "police",
	.type = 1,
	.capab = 1,
	.owner = nullptr,
	.act = tcf_act_police,
	.get_stats = nullptr,
	.dump = tcf_act_police_dump,
	.cleanup = tcf_act_police_cleanup,
	.lookup = tcf_hash_search,
	.init = tcf_act_police_locate,
	.walk = tcf_unlimited_walker,
};

static int __init police_init_module(void) { return tcf_register_action(&act_police_ops); }
device_initcall(police_init_module);
