// Multicast membership: each device's group records with their source
// filters, the IGMP (versions 1 to 3) that reports them to the link's
// routers and answers their queries, the memberships of sockets that
// feed the records, and /proc/net/igmp and mcfilter.
#include <kavix/mroute.h>
#include <kavix/igmp.h>
#include <kavix/inetdevice.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <kavix/ip.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/random32.h>
#include <kavix/rtnetlink.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/time.h>
#include <kavix/netfilter.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include "internal.h"

namespace {

// The groups are kept in network byte order so they compare directly with addresses from packets.
// Version 2 leaves go to group_all_routers and version 3 reports to group_all_v3_routers.
// group_all_hosts is joined by ip_mc_up like other groups, but the reporting and query code skips
// it.
constexpr __be32 group_all_hosts = htonl(0xE0000001);
constexpr __be32 group_all_routers = htonl(0xE0000002);
constexpr __be32 group_all_v3_routers = htonl(0xE0000016);

void in_dev_hold(struct in_device *in_dev) { atomic_inc(&in_dev->refcnt); }

// The version the device speaks: forced by the environment's "all" or
// the device's setting, else the oldest router heard within its time.
bool v1_seen(const struct in_device *in_dev)
{
	// mr_v1_seen is a deadline in jiffies that igmp_heard_query pushes forward at each version 1
	// query. Zero means that none was heard, and it is tested first because time_before would
	// misread it as a moment.
	return ipv4_devconf_all(dev_net(in_dev->dev))->force_igmp_version == 1 ||
	       in_dev->cnf.force_igmp_version == 1 ||
	       (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}
// True says nothing about version 1, which may have been heard as well. Code that needs to know
// whether version 3 applies therefore tests both functions, or uses version_of.
bool v2_seen(const struct in_device *in_dev)
{
	return ipv4_devconf_all(dev_net(in_dev->dev))->force_igmp_version == 2 ||
	       in_dev->cnf.force_igmp_version == 2 ||
	       (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}
// The oldest version wins: with both deadlines still ahead the result is 1, and once both have
// passed, with nothing forced, it returns to 3 without a step of its own.
int version_of(const struct in_device *in_dev) { return v1_seen(in_dev) ? 1 : v2_seen(in_dev) ? 2 : 3; }
u8 robustness(const struct in_device *in_dev) { return in_dev->mr_qrv ? in_dev->mr_qrv : IGMP_QUERY_ROBUSTNESS_VARIABLE; }

// Spreads answers at random over the interval so that hosts on a link don't report together. The
// result runs from 2 to max_delay + 1, so a max_delay of 1 gives exactly 2 jiffies. Zero must not
// be passed, as it is the divisor.
unsigned long delay_within(unsigned long max_delay) { return random32() % max_delay + 2; }

// A record is referenced once by the device's list and once by its pending timer. The last put
// also returns the device reference taken in ip_mc_inc_group. Source lists are not freed here:
// igmp_group_dropped has emptied them by the time the list's reference goes.
void ip_ma_put(struct ip_mc_list *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->interface);
		kfree(im);
	}
}

void free_sources(struct ip_sf_list *psf)
{
	while (psf) {
		struct ip_sf_list *next = psf->sf_next;
		kfree(psf);
		psf = next;
	}
}

// ---- timers ----

// Callers hold the record's lock.
void igmp_start_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	// mod_timer returns zero when the timer was not pending, and only then is a reference taken.
	// Moving a pending timer keeps the one it has, so there is one reference per pending timer,
	// which igmp_timer_expire gives back.
	im->tm_running = 1;
	if (!mod_timer(&im->timer, jiffies + delay_within(max_delay)))
		atomic_inc(&im->refcnt);
}

// Cancels a pending report, and by clearing reporter also forgets that this host was the last to
// report. The plain atomic_dec is enough because the caller works on a record that the list's
// reference still keeps. A handler already running is not pending, so it keeps its own reference
// and puts it itself.
void igmp_stop_timer(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);
	im->tm_running = 0;
	im->reporter = 0;
	im->unsolicit_count = 0;
	spin_unlock_bh(&im->lock);
}

// A query asks for a report within max_delay: a timer due sooner stays.
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	spin_lock_bh(&im->lock);
	// The answer to a query takes the place of the remaining repeats of the join report.
	im->unsolicit_count = 0;
	if (del_timer(&im->timer)) {
		// The signed difference stays right when jiffies wraps. With max_delay 100, a timer due in
		// 30 goes back with its old expiry and its old reference, while one due in 150 is drawn
		// anew below.
		if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
			add_timer(&im->timer);
			im->tm_running = 1;
			spin_unlock_bh(&im->lock);
			return;
		}
		// igmp_start_timer takes a new reference for the timer it finds idle, so the one of the
		// timer just deleted is returned first.
		atomic_dec(&im->refcnt);
	}
	igmp_start_timer(im, max_delay);
	spin_unlock_bh(&im->lock);
}

// Delays the answer to a general query, which covers the whole device in one go. mr_maxdelay must
// have been set from the query beforehand. The pending timer holds a device reference that its
// handler, or whoever deletes it, puts.
void igmp_gq_start_timer(struct in_device *in_dev)
{
	in_dev->mr_gq_running = 1;
	if (!mod_timer(&in_dev->mr_gq_timer, jiffies + delay_within(in_dev->mr_maxdelay)))
		in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + delay_within(delay)))
		in_dev_hold(in_dev);
}

// Starts the state-change reports after a join, a leave or a filter change. The delay of 1 makes
// the first due in 2 jiffies. With a robustness of 2 the handler fires three times: the count goes
// 2 to 1, 1 to 0, and the third run finds 0 and doesn't rearm. Older versions have no such report,
// so nothing is started.
void igmp_ifc_event(struct in_device *in_dev)
{
	if (v1_seen(in_dev) || v2_seen(in_dev))
		return;
	in_dev->mr_ifc_count = robustness(in_dev);
	igmp_ifc_start_timer(in_dev, 1);
}

// ---- sending ----

// An IGMP packet's IP header: TTL 1, don't fragment, router alert.
constexpr unsigned igmp_iph_len = sizeof(struct iphdr) + 4;

// The route to dst through dev that a report goes by. One cached while
// the card had no address has no source; the flush its first address
// asked for may be seconds away, but a rejoin's report is due now, so
// the namespace's cache is flushed at once and the route made again.
struct rtable *igmp_route(struct net_device *dev, __be32 dst)
{
	for (bool again = true;; again = false) {
		struct flowi fl = {};
		fl.out_ifindex = dev->ifindex;
		fl.daddr = dst;
		fl.proto = IPPROTO_IGMP;
		struct rtable *rt;
		if (ip_route_output_key(dev_net(dev), &rt, &fl))
			return nullptr;
		if (rt->rt_src)
			return rt;
		// A route without a source address can't be used for the header, so its reference is
		// returned before the retry or the failure.
		ip_rt_put(rt);
		// The scope the route code picks the source with.
		int scope = ipv4_is_local_multicast(dst) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
		// The retry happens at most once, and only if the device has an address by now; otherwise
		// a new lookup would give the same result. A null return makes the callers drop the
		// report.
		if (!again || !inet_select_addr(dev, 0, scope))
			return nullptr;
		rt_cache_flush(dev_net(dev), 0);
	}
}

// Builds a packet up to the end of the IP header. size counts that header but not the link header,
// whose room is added on top. The allocation is atomic because reports are built in timers and
// under spinlocks. tot_len and the header checksum wait for igmp_out, when the length is known.
struct sk_buff *igmp_alloc(struct net_device *dev, __be32 dst, unsigned size)
{
	struct rtable *rt = igmp_route(dev, dst);
	if (!rt)
		return nullptr;
	struct sk_buff *skb = alloc_skb(size + LL_RESERVED_SPACE(dev), GFP_ATOMIC);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	// The packet takes over the route reference from igmp_route, so from here on freeing the
	// packet releases it.
	skb->dst = &rt->dst;
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb_reserve(skb, LL_RESERVED_SPACE(dev));
	skb_reset_network_header(skb);
	// The 20-byte header and the 4-byte option make 24 bytes, hence an ihl of 6 words.
	auto *iph = (struct iphdr *)skb_put(skb, igmp_iph_len);
	iph->version = 4;
	iph->ihl = igmp_iph_len / 4;
	iph->tos = 0xC0;
	iph->id = 0;
	iph->frag_off = htons(IP_DF);
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->saddr = rt->rt_src;
	iph->daddr = dst;
	auto *opt = (u8 *)(iph + 1);
	opt[0] = 0x94; // router alert
	opt[1] = 4;
	opt[2] = opt[3] = 0;
	// report_of and igmpv3_sendpack find the report through this pointer, so it has to be set
	// before the first skb_put of payload.
	skb->transport_header = skb->data + igmp_iph_len;
	return skb;
}

// Finishes the IP header and hands the packet over; the caller must not touch it afterwards. The
// total length has to be stored before ip_send_check, which sums it with the rest of the header.
int igmp_out(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
	return NF_HOOK(PF_INET, NF_IP_LOCAL_OUT, skb, nullptr, skb->dst->dev, dst_output);
}

// Version-3 reports: records go into packets of the device's MTU, a
// full packet is sent and a fresh one started.
struct sk_buff *igmpv3_newpack(struct net_device *dev)
{
	struct sk_buff *skb = igmp_alloc(dev, group_all_v3_routers, dev->mtu);
	if (!skb)
		return nullptr;
	auto *rep = (struct igmpv3_report *)skb_put(skb, sizeof(struct igmpv3_report));
	// The zeroed header matters twice: ngrec is counted up from 0 by add_grhead, and csum has to
	// be 0 when igmpv3_sendpack sums the report.
	memset(rep, 0, sizeof(*rep));
	rep->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	return skb;
}

struct igmpv3_report *report_of(struct sk_buff *skb) { return (struct igmpv3_report *)skb->transport_header; }

int igmpv3_sendpack(struct sk_buff *skb)
{
	struct igmpv3_report *rep = report_of(skb);
	// The length runs from the report header to the end of the data, which leaves the IP header
	// out of the IGMP checksum.
	int len = (int)(skb->data + skb->len - (unsigned char *)rep);
	rep->csum = csum_fold(csum_partial(rep, len, 0));
	return igmp_out(skb);
}

// Bytes left before the packet reaches the MTU, IP header included. A null packet has room 0,
// which leads add_grec straight to allocating one.
int room(const struct sk_buff *skb) { return skb ? (int)skb->dev->mtu - (int)skb->len : 0; }

// Decides whether a source belongs in a record of the given type. gdeleted means that the group
// was left, sdeleted that the source comes from the tomb list of withdrawn ones. The state types
// show the present filter, the change types just the sources that still have repeats due or belong
// to a group left.
bool is_in(const struct ip_mc_list *pmc, const struct ip_sf_list *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// While a query for particular sources is being answered, just the sources that
		// igmp_marksources marked are listed.
		if (pmc->gsquery && !psf->sf_gsresp)
			return false;
		if (pmc->sfmode == MCAST_INCLUDE)
			return true;
		if (psf->sf_count[MCAST_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		// In exclude mode a source is blocked only if every excluding member blocks it. With 3
		// such members and 2 of them listing the source, 3 differs from 2 and it stays out of the
		// list, since the third still wants it.
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		return !gdeleted && !sdeleted && psf->sf_count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted || !pmc->sfcount[MCAST_EXCLUDE] || psf->sf_count[MCAST_INCLUDE])
			return false;
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return false;
		// Newly allowed sources are found in different lists: in include mode they are live
		// sources just added, in exclude mode tomb entries that are no longer blocked. The
		// inequality picks the right list for the mode.
		return (pmc->sfmode == MCAST_INCLUDE) != sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		// The mirror image of the allow case. Include mode blocks the tomb entries, or the whole
		// list when the group was left; exclude mode blocks live sources that were just added to
		// the filter.
		if (pmc->sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	}
	return false;
}

int grec_size(const struct ip_mc_list *pmc, int type, bool gdel, bool sdel)
{
	int n = 0;
	for (const struct ip_sf_list *psf = sdel ? pmc->tomb : pmc->sources; psf; psf = psf->sf_next)
		n += is_in(pmc, psf, type, gdel, sdel);
	// The record header is 8 bytes and a source 4, so three matching sources give 8 + 12 = 20.
	return (int)sizeof(struct igmpv3_grec) + 4 * n;
}

// Opens a record with no sources in the packet, allocating the packet if there is none. The caller
// has to have checked the room. On failure ppgr is left as it was, and on success it points into
// the packet, so it is good only until that packet is sent.
struct sk_buff *add_grhead(struct sk_buff *skb, struct ip_mc_list *pmc, int type, struct igmpv3_grec **ppgr)
{
	if (!skb && !(skb = igmpv3_newpack(pmc->interface->dev)))
		return nullptr;
	auto *pgr = (struct igmpv3_grec *)skb_put(skb, sizeof(struct igmpv3_grec));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->multiaddr;
	struct igmpv3_report *rep = report_of(skb);
	rep->ngrec = htons((u16)(ntohs(rep->ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

// One group record of the given type into the packet in hand (or a new
// one); sources of allow and block records count their repeats down.
struct sk_buff *add_grec(struct sk_buff *skb, struct ip_mc_list *pmc, int type, bool gdeleted, bool sdeleted)
{
	if (pmc->multiaddr == group_all_hosts)
		return skb;
	bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	// An exclude list is not split over records, since each record would state a different
	// complete filter. It is cut short instead: a source left off the list is merely not blocked.
	// Include, allow and block lists can be split, as their parts add up.
	bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
	struct ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
	struct igmpv3_grec *pgr = nullptr;
	unsigned scount = 0;
	if (*psf_list) {
		// If the whole exclude list doesn't fit behind the records already there, they are sent
		// first so that the list gets a packet to itself and is cut as little as possible.
		if (truncate && skb && report_of(skb)->ngrec && room(skb) < grec_size(pmc, type, gdeleted, sdeleted)) {
			(void)igmpv3_sendpack(skb);
			skb = igmpv3_newpack(pmc->interface->dev);
		}
		bool first = true;
		struct ip_sf_list *prev = nullptr, *next;
		for (struct ip_sf_list *psf = *psf_list; psf; psf = next) {
			next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				prev = psf;
				continue;
			}
			if (isquery)
				psf->sf_gsresp = 0;
			// Room is needed for one source, plus a record header if none is open. With an MTU of
			// 1500, 24 bytes of IP header, 8 of report header and 8 of record header leave 1460,
			// so one record holds 365 sources.
			if (room(skb) < (int)(4 + (first ? sizeof(struct igmpv3_grec) : 0))) {
				if (truncate && !first)
					break;
				// The count of the open record is written before the packet goes, because pgr
				// points into it and igmpv3_sendpack computes the checksum.
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount);
				if (skb)
					(void)igmpv3_sendpack(skb);
				skb = igmpv3_newpack(pmc->interface->dev);
				first = true;
				scount = 0;
			}
			if (first) {
				skb = add_grhead(skb, pmc, type, &pgr);
				first = false;
			}
			if (!skb)
				return nullptr;
			*(__be32 *)skb_put(skb, 4) = psf->sf_inaddr;
			scount++;
			if (change) {
				psf->sf_crcount--;
				// A withdrawn source exists just to be reported, so it is unlinked and freed with
				// its last repeat. prev stays where it is because the entry after it has gone.
				// Live sources stay listed with a count of 0.
				if ((sdeleted || gdeleted) && !psf->sf_crcount) {
					if (prev)
						prev->sf_next = next;
					else
						*psf_list = next;
					kfree(psf);
					continue;
				}
			}
			prev = psf;
		}
	}
	// A change record without sources says nothing and is left out. A mode record without sources
	// does have a meaning: an exclude with an empty list asks for all sources, and a change to
	// include with an empty list is a leave. Those go out while crcount is left or when a query
	// asked.
	if (!scount) {
		if (change)
			return skb;
		if (pmc->crcount || isquery) {
			if (skb && room(skb) < (int)sizeof(struct igmpv3_grec)) {
				(void)igmpv3_sendpack(skb);
				skb = nullptr;
			}
			skb = add_grhead(skb, pmc, type, &pgr);
		}
	}
	if (pgr)
		pgr->grec_nsrcs = htons((u16)scount);
	// The query is answered, so the next report shows the full filter again.
	if (isquery)
		pmc->gsquery = 0;
	return skb;
}

// Reads the member counts: a single excluding member makes the whole group exclude, as it may want
// sources that the others don't name.
int current_state(const struct ip_mc_list *pmc)
{
	return pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// Each live record of the device, under its own lock.
template <typename Fn>
void each_group_locked(struct in_device *in_dev, Fn fn)
{
	// Fixes the lock order, the list lock first and then the record's. fn runs under both in
	// softirq-disabled context, so it must neither sleep nor take either lock.
	ReadBhGuard g(&in_dev->mc_list_lock);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		SpinBhGuard r(&pmc->lock);
		fn(pmc);
	}
}

// The current state of one group, or of every group (none).
int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	struct sk_buff *skb = nullptr;
	auto add = [&skb](struct ip_mc_list *m) { skb = add_grec(skb, m, current_state(m), false, false); };
	if (pmc) {
		SpinBhGuard r(&pmc->lock);
		add(pmc);
	} else {
		each_group_locked(in_dev, [&add](struct ip_mc_list *m) {
			if (m->multiaddr != group_all_hosts)
				add(m);
		});
	}
	// The last packet is sent after the locks are released, though add_grec may already have sent
	// full ones while they were held. With nothing to report the result is 0.
	return skb ? igmpv3_sendpack(skb) : 0;
}

int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	__be32 group = pmc->multiaddr;
	// A report of version 1 or 2 goes to the group itself, where other members hear it and cancel
	// their own, as igmp_heard_report does here. A leave concerns the routers alone.
	struct sk_buff *skb = igmp_alloc(in_dev->dev, type == IGMP_HOST_LEAVE_MESSAGE ? group_all_routers : group,
					 igmp_iph_len + sizeof(struct igmphdr));
	if (!skb)
		return -1;
	auto *ih = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
	ih->type = (u8)type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	// The sum covers the checksum field too, which is why it was set to 0 above.
	ih->csum = csum_fold(csum_partial(ih, sizeof(*ih), 0));
	return igmp_out(skb);
}

// Frees the sources whose change has been reported often enough.
void igmpv3_clear_zeros(struct ip_sf_list **ppsf)
{
	struct ip_sf_list *prev = nullptr, *next;
	for (struct ip_sf_list *psf = *ppsf; psf; psf = next) {
		next = psf->sf_next;
		if (psf->sf_crcount == 0) {
			if (prev)
				prev->sf_next = next;
			else
				*ppsf = next;
			kfree(psf);
		} else {
			prev = psf;
		}
	}
}

// The state-change report: left groups first, then every live one.
void igmpv3_send_cr(struct in_device *in_dev)
{
	struct sk_buff *skb = nullptr;
	read_lock_bh(&in_dev->mc_list_lock);
	// The tomb lock nests inside the list lock. A left group can't be reached through mc_list, so
	// the tomb lock alone guards its fields.
	spin_lock_bh(&in_dev->mc_tomb_lock);
	struct ip_mc_list *prev = nullptr, *next;
	for (struct ip_mc_list *pmc = in_dev->mc_tomb; pmc; pmc = next) {
		next = pmc->next;
		// A group left in include mode is reported by blocking its sources, the remaining ones
		// first and then those withdrawn earlier. One left in exclude mode gets a change to
		// include with an empty list, because is_in refuses sources of a deleted group for that
		// type.
		if (pmc->sfmode == MCAST_INCLUDE) {
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
		}
		if (pmc->crcount) {
			if (pmc->sfmode == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
			// The decrement comes after add_grec, which sends an empty mode record only while
			// crcount is nonzero. At zero, sources with no repeats left are cleared; those still
			// counting keep the record alive for a later run.
			if (--pmc->crcount == 0) {
				igmpv3_clear_zeros(&pmc->tomb);
				igmpv3_clear_zeros(&pmc->sources);
			}
		}
		// With no repeats and no sources left the leave has been reported, so the record goes,
		// together with the device reference that igmpv3_add_delrec took.
		if (!pmc->crcount && !pmc->tomb && !pmc->sources) {
			if (prev)
				prev->next = next;
			else
				in_dev->mc_tomb = next;
			in_dev_put(pmc->interface);
			kfree(pmc);
		} else {
			prev = pmc;
		}
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->lock);
		bool excl = pmc->sfcount[MCAST_EXCLUDE] != 0;
		// In exclude mode a live source is one newly blocked and a tomb entry one newly allowed;
		// in include mode it is the other way round. Hence the two types swap while the lists stay
		// in the same order.
		skb = add_grec(skb, pmc, excl ? IGMPV3_BLOCK_OLD_SOURCES : IGMPV3_ALLOW_NEW_SOURCES, false, false);
		skb = add_grec(skb, pmc, excl ? IGMPV3_ALLOW_NEW_SOURCES : IGMPV3_BLOCK_OLD_SOURCES, false, true);
		if (pmc->crcount) {
			int type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
			skb = add_grec(skb, pmc, type, false, false);
			pmc->crcount--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	read_unlock_bh(&in_dev->mc_list_lock);
	if (skb)
		(void)igmpv3_sendpack(skb);
}

// Sends one group's report in the version in force now, which may differ from the one when the
// timer was set. The timer's reference keeps the record valid until the put at the end; a rearm
// inside takes a reference of its own.
void igmp_timer_expire(unsigned long data)
{
	auto *im = (struct ip_mc_list *)data;
	struct in_device *in_dev = im->interface;
	spin_lock(&im->lock);
	im->tm_running = 0;
	// A new record starts with a count of 2, so a join under version 1 or 2 is reported three
	// times: two runs count down and rearm, the third finds 0. A query in between sets the count
	// to 0.
	if (im->unsolicit_count) {
		im->unsolicit_count--;
		igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
	}
	// Remembers that this host reported last. Under version 2 a leave message is sent only in that
	// case, as otherwise another member is known to remain.
	im->reporter = 1;
	spin_unlock(&im->lock);
	int v = version_of(in_dev);
	(void)igmp_send_report(in_dev, im,
			       v == 1	? IGMP_HOST_MEMBERSHIP_REPORT :
			       v == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT :
					IGMPV3_HOST_MEMBERSHIP_REPORT);
	ip_ma_put(im);
}

void igmp_gq_timer_expire(unsigned long data)
{
	auto *in_dev = (struct in_device *)data;
	in_dev->mr_gq_running = 0;
	(void)igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

// One round of state-change reports. igmpv3_send_cr counts down the repeats of groups and sources,
// while mr_ifc_count counts the rounds. The device reference of the fired timer is put last, after
// a rearm may have taken a new one.
void igmp_ifc_timer_expire(unsigned long data)
{
	auto *in_dev = (struct in_device *)data;
	igmpv3_send_cr(in_dev);
	if (in_dev->mr_ifc_count) {
		in_dev->mr_ifc_count--;
		igmp_ifc_start_timer(in_dev, IGMP_UNSOLICITED_REPORT_INTERVAL);
	}
	in_dev_put(in_dev);
}

// ---- left groups awaiting their reports ----

void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	// The allocation may sleep, so it comes before the locks. If it fails the group is still left,
	// but no version 3 leave report follows.
	auto *pmc = (struct ip_mc_list *)kzalloc(sizeof(struct ip_mc_list), GFP_KERNEL);
	if (!pmc)
		return;
	u8 qrv = robustness(in_dev);
	spin_lock_bh(&im->lock);
	spin_lock_init(&pmc->lock);
	pmc->interface = im->interface;
	in_dev_hold(in_dev);
	pmc->multiaddr = im->multiaddr;
	pmc->crcount = qrv;
	pmc->sfmode = im->sfmode;
	// An include-mode leave has to name its sources, so both lists move to the new record and im
	// is left empty, which prevents a double free in ip_mc_clear_src. An exclude-mode leave needs
	// no sources; the lists stay with im and are freed there.
	if (pmc->sfmode == MCAST_INCLUDE) {
		pmc->tomb = im->tomb;
		pmc->sources = im->sources;
		im->tomb = im->sources = nullptr;
		for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = qrv;
	}
	spin_unlock_bh(&im->lock);
	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

void free_delrec(struct ip_mc_list *pmc)
{
	free_sources(pmc->tomb);
	free_sources(pmc->sources);
	in_dev_put(pmc->interface);
	kfree(pmc);
}

// Called on a join, so that a leave still waiting for the same group isn't reported after the new
// membership. The record is unlinked under the lock and freed outside it.
void igmpv3_del_delrec(struct in_device *in_dev, __be32 multiaddr)
{
	struct ip_mc_list *found = nullptr;
	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (struct ip_mc_list **pp = &in_dev->mc_tomb; *pp; pp = &(*pp)->next) {
		if ((*pp)->multiaddr == multiaddr) {
			found = *pp;
			*pp = found->next;
			break;
		}
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	if (found)
		free_delrec(found);
}

// Forgets the pending leaves and withdrawn sources, when the device goes down or a router of
// version 1 or 2 is heard. Taking the whole list off under the lock makes it private, so it can be
// freed without holding it.
void igmpv3_clear_delrec(struct in_device *in_dev)
{
	spin_lock_bh(&in_dev->mc_tomb_lock);
	struct ip_mc_list *pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	while (pmc) {
		struct ip_mc_list *next = pmc->next;
		free_delrec(pmc);
		pmc = next;
	}
	each_group_locked(in_dev, [](struct ip_mc_list *m) {
		free_sources(m->tomb);
		m->tomb = nullptr;
	});
}

// ---- the device's filter ----

void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	char buf[MAX_ADDR_LEN];
	struct net_device *dev = in_dev->dev;
	// The address is added only if arp_mc_map could translate the group to a link address; for
	// other devices there is nothing to filter by.
	if (arp_mc_map(addr, (u8 *)buf, dev, 0) == 0)
		(void)dev_mc_add(dev, buf, dev->addr_len, 0);
}

void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	char buf[MAX_ADDR_LEN];
	struct net_device *dev = in_dev->dev;
	if (arp_mc_map(addr, (u8 *)buf, dev, 0) == 0)
		(void)dev_mc_delete(dev, buf, dev->addr_len, 0);
}

// Puts the filter back to what a fresh join has: exclude mode, one excluding member, no sources.
// igmpv3_add_delrec must have run first if the sources are still to be reported.
void ip_mc_clear_src(struct ip_mc_list *pmc)
{
	spin_lock_bh(&pmc->lock);
	free_sources(pmc->tomb);
	free_sources(pmc->sources);
	pmc->tomb = pmc->sources = nullptr;
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->lock);
}

void igmp_group_dropped(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (im->multiaddr == group_all_hosts)
		return;
	// Read before igmp_stop_timer, which clears it; afterwards the version 2 leave would not be
	// sent.
	bool reporter = im->reporter;
	igmp_stop_timer(im);
	if (!in_dev->dead) {
		int v = version_of(in_dev);
		if (v == 2 && reporter)
			(void)igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		// The version 3 leave needs the filter, so the record for it is made before
		// ip_mc_clear_src empties the lists. Version 1 has no leave message, and routers there
		// wait for the membership to time out.
		if (v == 3) {
			igmpv3_add_delrec(in_dev, im);
			igmp_ifc_event(in_dev);
		}
	}
	ip_mc_clear_src(im);
}

// Programs the device's filter and starts the reports for the version in force. The loaded flag
// makes a second call harmless to the filter, which ip_mc_up relies on when it goes over groups
// that were just added.
void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (im->multiaddr == group_all_hosts || in_dev->dead)
		return;
	if (v1_seen(in_dev) || v2_seen(in_dev)) {
		spin_lock_bh(&im->lock);
		igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
		spin_unlock_bh(&im->lock);
		return;
	}
	// A nonzero crcount makes igmpv3_send_cr add a mode record for the group; for a plain join
	// that is a change to exclude with an empty list.
	im->crcount = robustness(in_dev);
	igmp_ifc_event(in_dev);
}

struct ip_mc_list *find_group(struct in_device *in_dev, __be32 addr)
{
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next)
		if (im->multiaddr == addr)
			return im;
	return nullptr;
}

// ---- source filters ----

bool included(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
	if (pmc->sfcount[MCAST_EXCLUDE])
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Notes the state before a change. It has to run under the record's lock before the counts are
// touched, since sf_setstate and ip_mc_del1_src compare against sf_oldin.
void sf_markstate(struct ip_mc_list *pmc)
{
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_oldin = included(pmc, psf);
}

// Returns the link that points to the entry, not the entry, so the caller can unlink it without
// searching for its predecessor. Null means not found.
struct ip_sf_list **find_source(struct ip_sf_list **pp, __be32 addr)
{
	for (; *pp; pp = &(*pp)->sf_next)
		if ((*pp)->sf_inaddr == addr)
			return pp;
	return nullptr;
}

// Sources whose inclusion changed get their change reported; the count
// of them.
int sf_setstate(struct ip_mc_list *pmc)
{
	u8 qrv = pmc->interface->mr_qrv;
	int rv = 0;
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		bool new_in = included(pmc, psf);
		struct ip_sf_list **pd = find_source(&pmc->tomb, psf->sf_inaddr);
		if (new_in) {
			if (psf->sf_oldin)
				continue;
			// The source is back in the filter, so its pending withdrawal is dropped. Otherwise
			// one report would carry both an allow and a block for it.
			if (pd) {
				struct ip_sf_list *d = *pd;
				*pd = d->sf_next;
				kfree(d);
			}
			psf->sf_crcount = qrv;
			rv++;
		} else if (psf->sf_oldin) {
			// The source left the filter but members still refer to it, so the live entry stays
			// with no repeats due, and a copy in the tomb list carries the opposite change. An
			// existing tomb entry is used again with a fresh count.
			psf->sf_crcount = 0;
			struct ip_sf_list *d = pd ? *pd : nullptr;
			if (!d) {
				d = (struct ip_sf_list *)kmalloc(sizeof(*d), GFP_ATOMIC);
				if (!d)
					continue;
				*d = *psf;
				d->sf_next = pmc->tomb;
				pmc->tomb = d;
			}
			d->sf_crcount = qrv;
			rv++;
		}
	}
	return rv;
}

// Takes one member's reference from a source. The entry goes when both modes are at zero. The
// result is 1 if it moved to the tomb list and needs a report, which sf_setstate can't detect
// because it looks at live sources; 0 if there is nothing more to do; negative if the source
// wasn't counted in that mode.
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, __be32 src)
{
	struct ip_sf_list **pp = find_source(&pmc->sources, src);
	if (!pp || !(*pp)->sf_count[sfmode])
		return -ESRCH;
	struct ip_sf_list *psf = *pp;
	if (--psf->sf_count[sfmode] == 0)
		ip_rt_multicast_event(pmc->interface);
	if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
		return 0;
	struct in_device *in_dev = pmc->interface;
	*pp = psf->sf_next;
	// A source that never stood in the filter was not reported, so it can be freed without a word
	// to the routers.
	if (psf->sf_oldin && version_of(in_dev) == 3) {
		psf->sf_crcount = robustness(in_dev);
		psf->sf_next = pmc->tomb;
		pmc->tomb = psf;
		return 1;
	}
	kfree(psf);
	return 0;
}

// Counts one more member for a source in the given mode, creating a zeroed entry at the end of the
// list if needed. The allocation is atomic because the callers hold the record's lock. A new entry
// has sf_oldin 0, so sf_setstate sees it as a change.
int ip_mc_add1_src(struct ip_mc_list *pmc, int sfmode, __be32 src)
{
	struct ip_sf_list **pp = &pmc->sources;
	while (*pp && (*pp)->sf_inaddr != src)
		pp = &(*pp)->sf_next;
	struct ip_sf_list *psf = *pp;
	if (!psf) {
		psf = (struct ip_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC);
		if (!psf)
			return -ENOBUFS;
		psf->sf_inaddr = src;
		*pp = psf;
	}
	if (++psf->sf_count[sfmode] == 1)
		ip_rt_multicast_event(pmc->interface);
	return 0;
}

// A mode change is reported robustness times, sources afresh.
void filter_mode_changed(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	pmc->crcount = robustness(in_dev);
	in_dev->mr_ifc_count = pmc->crcount;
	// The mode record lists the sources itself, so separate allow and block records for them would
	// repeat it.
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	igmp_ifc_event(in_dev);
}

// The record of a group; it stays while the caller holds RTNL, under
// which records leave the list.
struct ip_mc_list *lookup_group(struct in_device *in_dev, __be32 addr)
{
	ReadBhGuard guard(&in_dev->mc_list_lock);
	return find_group(in_dev, addr);
}

} // namespace

KAPI int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_list *pmc = lookup_group(in_dev, *pmca);
	if (!pmc)
		return -ESRCH;
	// With sf_markstate first, the counts changed next and sf_setstate last, the comparison is
	// between the filter before and after the whole call, all under one hold of the lock.
	spin_lock_bh(&pmc->lock);
	int err = 0;
	sf_markstate(pmc);
	// delta set means that the membership stays and only its sources change, so the member count
	// of the mode is left alone. Without it one member leaves that mode, and a count already at 0
	// is refused before anything has changed.
	if (!delta) {
		if (!pmc->sfcount[sfmode]) {
			spin_unlock_bh(&pmc->lock);
			return -EINVAL;
		}
		pmc->sfcount[sfmode]--;
	}
	bool changerec = false;
	for (int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del1_src(pmc, sfmode, psfsrc[i]);
		changerec |= rv > 0;
		// The remaining sources are still removed after a failure, and the first error is the one
		// returned.
		if (!err && rv < 0)
			err = rv;
	}
	// The group turns to include when its last excluding member goes and including ones remain.
	// With neither left the mode stays exclude; the group is then about to be dropped, and its
	// leave is reported for that mode.
	if (pmc->sfmode == MCAST_EXCLUDE && !pmc->sfcount[MCAST_EXCLUDE] && pmc->sfcount[MCAST_INCLUDE]) {
		pmc->sfmode = MCAST_INCLUDE;
		filter_mode_changed(in_dev, pmc);
	} else if (sf_setstate(pmc) || changerec) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

KAPI int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_list *pmc = lookup_group(in_dev, *pmca);
	if (!pmc)
		return -ESRCH;
	spin_lock_bh(&pmc->lock);
	sf_markstate(pmc);
	bool was_exclude = pmc->sfmode == MCAST_EXCLUDE;
	if (!delta)
		pmc->sfcount[sfmode]++;
	int err = 0, i;
	for (i = 0; i < sfcount; i++) {
		if ((err = ip_mc_add1_src(pmc, sfmode, psfsrc[i])) != 0)
			break;
	}
	if (err) {
		// As before the call: the sources added so far go again.
		if (!delta)
			pmc->sfcount[sfmode]--;
		// i is the index that failed, so just the sources before it are taken back. With a failure
		// at the third, i is 2 and entries 0 and 1 are removed.
		for (int j = 0; j < i; j++)
			(void)ip_mc_del1_src(pmc, sfmode, psfsrc[j]);
	} else if (was_exclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
		if (pmc->sfcount[MCAST_EXCLUDE])
			pmc->sfmode = MCAST_EXCLUDE;
		else if (pmc->sfcount[MCAST_INCLUDE])
			pmc->sfmode = MCAST_INCLUDE;
		filter_mode_changed(in_dev, pmc);
	} else if (sf_setstate(pmc)) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

KAPI void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
	ASSERT_RTNL();
	// A second member joins without a source list: it adds a user and an excluding member with no
	// sources. ip_mc_add_src then reports any source that this unblocks.
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
		if (im->multiaddr == addr) {
			im->users++;
			(void)ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	auto *im = (struct ip_mc_list *)kzalloc(sizeof(struct ip_mc_list), GFP_KERNEL);
	if (!im)
		return;
	// The new record starts with what its first user brings: one user, one excluding member and
	// the list's reference. If the allocation above fails, the caller isn't told.
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = MCAST_EXCLUDE;
	im->sfcount[MCAST_EXCLUDE] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	setup_timer(&im->timer, igmp_timer_expire, (unsigned long)im);
	im->unsolicit_count = 2;
	// RTNL keeps other writers away, but packet receipt and timers read the list without it, hence
	// the write lock. The record must be complete before it is linked.
	write_lock_bh(&in_dev->mc_list_lock);
	im->next = in_dev->mc_list;
	in_dev->mc_list = im;
	write_unlock_bh(&in_dev->mc_list_lock);
	// A leave of the same group may still be waiting and has to go before the join starts its own
	// reports.
	igmpv3_del_delrec(in_dev, addr);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}

KAPI void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
	ASSERT_RTNL();
	for (struct ip_mc_list **ip = &in_dev->mc_list, *i; (i = *ip) != nullptr; ip = &i->next) {
		if (i->multiaddr != addr)
			continue;
		// Only the last user takes the record away. It is unlinked first, so that queries and
		// received packets no longer find it, then its leave is reported, and the list's reference
		// is put last. Source and mode counts must have been removed beforehand, as
		// ip_mc_leave_group does through ip_mc_leave_src.
		if (--i->users == 0) {
			write_lock_bh(&in_dev->mc_list_lock);
			*ip = i->next;
			write_unlock_bh(&in_dev->mc_list_lock);
			igmp_group_dropped(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		}
		return;
	}
}

// Must run before a group is added or a query handled. The timers are only prepared, so no device
// reference is held for them yet.
KAPI void ip_mc_init_dev(struct in_device *in_dev)
{
	in_dev->mc_list = nullptr;
	in_dev->mc_tomb = nullptr;
	rwlock_init(&in_dev->mc_list_lock);
	spin_lock_init(&in_dev->mc_tomb_lock);
	in_dev->mr_gq_running = 0;
	in_dev->mr_ifc_count = 0;
	in_dev->mr_qrv = IGMP_QUERY_ROBUSTNESS_VARIABLE;
	setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, (unsigned long)in_dev);
	setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, (unsigned long)in_dev);
}

// Reports a group that is already joined once more, without touching its users or filter. Under
// the older versions a report due soon enough stays as it is; under version 3 the group's mode
// record is repeated.
KAPI void ip_mc_rejoin_group(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	if (im->multiaddr == group_all_hosts)
		return;
	if (v1_seen(in_dev) || v2_seen(in_dev)) {
		igmp_mod_timer(im, IGMP_INITIAL_REPORT_DELAY);
		return;
	}
	spin_lock_bh(&im->lock);
	im->crcount = robustness(in_dev);
	spin_unlock_bh(&im->lock);
	igmp_ifc_event(in_dev);
}

KAPI void ip_mc_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_inc_group(in_dev, group_all_hosts);
	// Groups joined while the device was down, or dropped by ip_mc_down, get their filter entry
	// and reports here. The all-hosts group was already loaded by the call above, so passing it
	// again does nothing.
	for (struct ip_mc_list *i = in_dev->mc_list; i; i = i->next)
		igmp_group_added(i);
}

KAPI void ip_mc_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *i = in_dev->mc_list; i; i = i->next)
		igmp_group_dropped(i);
	// This follows the loop because dropping version 3 groups creates leave records and starts the
	// timer. Each timer found pending held a device reference, which is put here in place of its
	// handler.
	in_dev->mr_ifc_count = 0;
	if (del_timer(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (del_timer(&in_dev->mr_gq_timer))
		in_dev_put(in_dev);
	igmpv3_clear_delrec(in_dev);
	// Balances the join in ip_mc_up. The other groups stay on the list with their users, ready for
	// the device to come up again.
	ip_mc_dec_group(in_dev, group_all_hosts);
}

KAPI void ip_mc_destroy_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_down(in_dev);
	write_lock_bh(&in_dev->mc_list_lock);
	while (struct ip_mc_list *i = in_dev->mc_list) {
		in_dev->mc_list = i->next;
		// The lock is released around the drop, which may allocate with GFP_KERNEL and sleep. RTNL
		// keeps other writers out meanwhile, and the loop reads the head of the list afresh each
		// time.
		write_unlock_bh(&in_dev->mc_list_lock);
		igmp_group_dropped(i);
		ip_ma_put(i);
		write_lock_bh(&in_dev->mc_list_lock);
	}
	write_unlock_bh(&in_dev->mc_list_lock);
}

// Tells whether the device wants a packet for the group from the source. IGMP itself and callers
// without a source need only the membership.
KAPI int ip_check_mc(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto)
{
	int rv = 0;
	read_lock_bh(&in_dev->mc_list_lock);
	struct ip_mc_list *im = find_group(in_dev, mc_addr);
	if (im) {
		if (proto == IPPROTO_IGMP || !src_addr) {
			rv = 1;
		} else {
			spin_lock_bh(&im->lock);
			struct ip_sf_list **pp = find_source(&im->sources, src_addr);
			// A listed source passes if a member includes it or at least one excluding member
			// doesn't block it. An unlisted one passes if there is an excluding member at all: in
			// a pure include group sfcount[MCAST_EXCLUDE] is 0 and it is refused.
			if (pp)
				rv = (*pp)->sf_count[MCAST_INCLUDE] ||
				     (*pp)->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
			else
				rv = im->sfcount[MCAST_EXCLUDE] != 0;
			spin_unlock_bh(&im->lock);
		}
	}
	read_unlock_bh(&in_dev->mc_list_lock);
	return rv;
}

// ---- receiving ----

namespace {

// In include mode the listed sources this host wants get a response;
// in exclude mode a report is needed unless all are excluded.
bool igmp_marksources(struct ip_mc_list *pmc, unsigned nsrcs, const __be32 *srcs)
{
	unsigned scount = 0;
	// Counts the queried sources that the whole group blocks. If two are asked about and one is
	// blocked, 1 differs from 2 and a report is due. gsquery is cleared because that report shows
	// the full exclude filter, not marked sources.
	if (pmc->sfmode == MCAST_EXCLUDE) {
		for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
			if (psf->sf_count[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				continue;
			for (unsigned i = 0; i < nsrcs; i++) {
				if (srcs[i] == psf->sf_inaddr) {
					scount++;
					break;
				}
			}
		}
		pmc->gsquery = 0;
		return scount != nsrcs;
	}
	for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
		for (unsigned i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				// The mark stays until add_grec has reported the source, so marks from several
				// queries gather in one answer.
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	pmc->gsquery = scount != 0;
	return scount != 0;
}

// Another member's report is enough for the router, so ours is cancelled. Clearing reporter also
// means that a later version 2 leave stays silent.
void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
	if (group == group_all_hosts)
		return;
	read_lock_bh(&in_dev->mc_list_lock);
	struct ip_mc_list *im = find_group(in_dev, group);
	if (im)
		igmp_stop_timer(im);
	read_unlock_bh(&in_dev->mc_list_lock);
}

void igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, unsigned len)
{
	auto *ih = (struct igmphdr *)skb->data;
	__be32 group = ih->group;
	unsigned long max_delay;
	unsigned nsrcs = 0;
	const __be32 *srcs = nullptr;
	// The length tells the version: 8 bytes is version 1 or 2, told apart by a zero code, and 12
	// or more is version 3. Lengths in between are ignored. A version 1 query concerns all groups,
	// so its group field is set to 0.
	if (len == 8) {
		if (ih->code == 0) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
			group = 0;
		} else {
			// The code counts tenths of a second: 100 gives 10 seconds.
			max_delay = ih->code * (HZ / 10);
			in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
		}
		// With an older router present, state-change reports would not be understood, so those
		// pending are given up together with the records behind them.
		in_dev->mr_ifc_count = 0;
		if (del_timer(&in_dev->mr_ifc_timer))
			in_dev_put(in_dev);
		igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return;
	} else {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return;
		auto *ih3 = (struct igmpv3_query *)skb->data;
		nsrcs = ntohs(ih3->nsrcs);
		if (nsrcs && !pskb_may_pull(skb, sizeof(struct igmpv3_query) + 4 * nsrcs))
			return;
		// pskb_may_pull can move the packet's data, so the pointer is taken again after the pull
		// and not kept from before.
		ih3 = (struct igmpv3_query *)skb->data;
		max_delay = igmpv3_mrt(ih3->code) * (HZ / 10);
		// Zero would be a division by zero in delay_within.
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = max_delay;
		if (ih3->qrv)
			in_dev->mr_qrv = ih3->qrv;
		// A general query is answered by the device's one timer with a report of the whole state.
		// One that names sources but no group makes no sense and is ignored.
		if (!group) {
			if (!nsrcs)
				igmp_gq_start_timer(in_dev);
			return;
		}
		srcs = ih3->srcs;
	}
	bool mark = nsrcs != 0;
	read_lock_bh(&in_dev->mc_list_lock);
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
		if ((group && group != im->multiaddr) || im->multiaddr == group_all_hosts)
			continue;
		spin_lock_bh(&im->lock);
		// If an answer is already due for the full group, it stays a full one: gsquery 0 with a
		// running timer gives 0 even if this query names sources. The answer is limited to marked
		// sources only if the pending query and this one both named some.
		im->gsquery = im->tm_running ? im->gsquery && mark : mark;
		bool changed = !im->gsquery || igmp_marksources(im, nsrcs, srcs);
		spin_unlock_bh(&im->lock);
		// The record's lock is released first, since igmp_mod_timer takes it again. An unchanged
		// record, such as one that wants none of the queried sources, stays silent.
		if (changed)
			igmp_mod_timer(im, max_delay);
	}
	read_unlock_bh(&in_dev->mc_list_lock);
}

} // namespace

KAPI int igmp_rcv(struct sk_buff *skb)
{
	struct in_device *in_dev = in_dev_get(skb->dev);
	if (!in_dev) {
		kfree_skb(skb);
		return 0;
	}
	// The sum over a correct message, its checksum field included, folds to 0, so a nonzero result
	// drops the packet.
	if (!pskb_may_pull(skb, sizeof(struct igmphdr)) ||
	    (skb->checksum_state != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))))
		goto drop;
	{
		// The surrounding block keeps ih out of the scope at the drop label, as C++ forbids a goto
		// past its initialization.
		auto *ih = (struct igmphdr *)skb->data;
		switch (ih->type) {
		case IGMP_HOST_MEMBERSHIP_QUERY:
			igmp_heard_query(in_dev, skb, skb->len);
			break;
		case IGMP_HOST_MEMBERSHIP_REPORT:
		case IGMPV2_HOST_MEMBERSHIP_REPORT:
		case IGMPV3_HOST_MEMBERSHIP_REPORT:
			// Our own, looped back, came by an output route.
			if (skb_rtable(skb)->fl.in_ifindex == 0)
				break;
			if (skb->packet_kind == PACKET_MULTICAST || skb->packet_kind == PACKET_BROADCAST)
				igmp_heard_report(in_dev, ih->group);
			break;
		case IGMP_PIM:
			// pim_rcv_v1 takes the packet over, so this path returns without freeing it. The
			// device reference is put first.
			in_dev_put(in_dev);
			return pim_rcv_v1(skb);
		default:
			break;
		}
	}
drop:
	in_dev_put(in_dev);
	kfree_skb(skb);
	return 0;
}

// ---- sockets ----

namespace {

void iml_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct ip_mc_socklist, rcu)); }
void sfl_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct ip_sf_socklist, rcu)); }

// Receives read memberships and their source lists without the lock
// their changes hold: what leaves a socket is freed a grace period
// later, its option memory given back at once.
void iml_release(struct sock *sk, struct ip_mc_socklist *iml)
{
	atomic_sub((int)sizeof(*iml), &sk->sk_optmem_alloc);
	call_rcu(&iml->rcu, iml_free_rcu);
}
void sfl_release(struct sock *sk, struct ip_sf_socklist *psl)
{
	// The size comes from sl_max, the capacity charged at allocation, and not from sl_count, which
	// shrinks as sources are removed.
	atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->sk_optmem_alloc);
	call_rcu(&psl->rcu, sfl_free_rcu);
}

// The device a request names: by index, by local address, else the
// route's; the index is filled in.
struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;
	// An index decides alone: if no such device exists, the address and the route aren't tried.
	if (imr->imr_ifindex) {
		dev = __dev_get_by_index(net, imr->imr_ifindex);
		return dev ? __in_dev_get(dev) : nullptr;
	}
	if (imr->imr_address.s_addr) {
		dev = ip_dev_find(net, imr->imr_address.s_addr);
		if (!dev)
			return nullptr;
		// The reference can go before the device is used because the callers hold RTNL, which
		// keeps it registered.
		dev_put(dev);
	}
	if (!dev) {
		struct flowi fl = {};
		fl.daddr = imr->imr_multiaddr.s_addr;
		struct rtable *rt;
		if (!ip_route_output_key(net, &rt, &fl)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	// Memberships are matched by index, so a request made by address or route finds the same one
	// as a request by index.
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get(dev);
}

struct ip_mc_socklist *find_membership(struct inet_sock *inet, __be32 group, int ifindex)
{
	for (struct ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	return nullptr;
}

// The device filter loses the membership's mode count and sources.
int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
	struct ip_sf_socklist *psl = iml->sflist;
	__be32 group = iml->multi.imr_multiaddr.s_addr;
	// A membership without a list still counts as one member of its mode. in_dev may be null when
	// the device is gone: ip_mc_del_src then just returns -ENODEV, and the socket's list is
	// released all the same.
	if (!psl)
		return ip_mc_del_src(in_dev, &group, (int)iml->sfmode, 0, nullptr, 0);
	int err = ip_mc_del_src(in_dev, &group, (int)iml->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
	rcu_assign_pointer(iml->sflist, (struct ip_sf_socklist *)nullptr);
	sfl_release(sk, psl);
	return err;
}

} // namespace

KAPI int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 addr = imr->imr_multiaddr.s_addr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	RtnlGuard rtnl;
	struct in_device *in_dev = ip_mc_find_dev(sk->sk_net, imr);
	if (!in_dev) {
		imr->imr_ifindex = 0;
		return -ENODEV;
	}
	int count = 0;
	// The same group may be joined on several devices, but once per device for a socket. The walk
	// also counts the memberships for the limit.
	for (struct ip_mc_socklist *i = inet->mc_list; i; i = i->next, count++)
		if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
	if (count >= sysctl_igmp_max_memberships)
		return -ENOBUFS;
	auto *iml = (struct ip_mc_socklist *)sock_kmalloc(sk, sizeof(struct ip_mc_socklist), GFP_KERNEL);
	if (!iml)
		return -ENOBUFS;
	iml->multi = *imr;
	iml->sfmode = MCAST_EXCLUDE;
	iml->sflist = nullptr;
	// The entry is filled in and linked to the rest before it is published, because ip_mc_sf_allow
	// may walk the list at the same moment.
	iml->next = inet->mc_list;
	rcu_assign_pointer(inet->mc_list, iml);
	ip_mc_inc_group(in_dev, addr);
	return 0;
}

KAPI int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 group = imr->imr_multiaddr.s_addr;
	RtnlGuard rtnl;
	// A null device doesn't end the leave: memberships of a device that lost its IPv4 state must
	// still be removable. The error for it is chosen at the end, if no membership matched.
	struct in_device *in_dev = ip_mc_find_dev(sk->sk_net, imr);
	int ifindex = imr->imr_ifindex;
	for (struct ip_mc_socklist **imlp = &inet->mc_list, *iml; (iml = *imlp) != nullptr; imlp = &iml->next) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		// With an index, given or found, it has to match. Without one the local address decides if
		// it was given, and otherwise the first membership of the group is taken.
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		(void)ip_mc_leave_src(sk, iml, in_dev);
		rcu_assign_pointer(*imlp, iml->next);
		// Dropping the user comes after ip_mc_leave_src, because the last drop unlinks the group's
		// record and the filter counts could no longer be found.
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		iml_release(sk, iml);
		return 0;
	}
	return in_dev ? -EADDRNOTAVAIL : -ENODEV;
}

KAPI int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 addr = mreqs->imr_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mreqn imr = {};
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	int err;
	{
		RtnlGuard rtnl;
		struct in_device *in_dev = ip_mc_find_dev(sk->sk_net, &imr);
		if (!in_dev)
			return -ENODEV;
		struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
		if (!pmc)
			return -EINVAL;
		// Once a membership has sources its mode is fixed; blocking and including can't be mixed
		// in one list.
		if (pmc->sflist) {
			if ((int)pmc->sfmode != omode)
				return -EINVAL;
		} else if ((int)pmc->sfmode != omode) {
			// An empty filter takes the asked mode.
			(void)ip_mc_add_src(in_dev, &addr, omode, 0, nullptr, 0);
			(void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
			pmc->sfmode = (unsigned)omode;
		}
		struct ip_sf_socklist *psl = pmc->sflist;
		__be32 src = mreqs->imr_sourceaddr;
		unsigned i = 0;
		while (psl && i < psl->sl_count && psl->sl_addr[i] != src)
			i++;
		if (!add) {
			if (!psl || i == psl->sl_count)
				return -EADDRNOTAVAIL;
			// An include filter with no sources would receive nothing, so removing the last source
			// is a leave of the whole membership.
			if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
				goto leave;
			(void)ip_mc_del_src(in_dev, &addr, omode, 1, &src, 1);
			// Closes the gap by moving the later entries down: removing B from A, B, C leaves A, C
			// with a count of 2.
			for (unsigned j = i + 1; j < psl->sl_count; j++)
				psl->sl_addr[j - 1] = psl->sl_addr[j];
			psl->sl_count--;
			return 0;
		}
		if (psl && psl->sl_count >= (unsigned)sysctl_igmp_max_msf)
			return -ENOBUFS;
		if (psl && i < psl->sl_count)
			return -EADDRNOTAVAIL;
		if (!psl || psl->sl_count == psl->sl_max) {
			// The list grows by IP_SFBLOCK entries when it is full. The old count then equals the
			// old capacity, which is why sl_count can be set to count - IP_SFBLOCK, or 0 for a
			// first list.
			unsigned count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
			auto *newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL);
			if (!newpsl)
				return -ENOBUFS;
			newpsl->sl_max = count;
			newpsl->sl_count = count - IP_SFBLOCK;
			if (psl)
				memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(__be32));
			// Receives may still be reading the old list, so the new one is published complete and
			// the old one released a grace period later.
			rcu_assign_pointer(pmc->sflist, newpsl);
			if (psl)
				sfl_release(sk, psl);
			psl = newpsl;
		}
		psl->sl_addr[psl->sl_count] = src;
		// The address is written before the count, so a receive that sees the larger count finds
		// the source already in place.
		smp_wmb();
		psl->sl_count++;
		err = ip_mc_add_src(in_dev, &addr, omode, 1, &src, 1);
	}
	return err;
leave:
	// The jump leaves the block above, which releases RTNL; ip_mc_leave_group takes it itself and
	// would deadlock otherwise.
	return ip_mc_leave_group(sk, &imr);
}

KAPI int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 addr = msf->imsf_multiaddr;
	if (!ipv4_is_multicast(addr) || (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE))
		return -EINVAL;
	struct ip_mreqn imr = {};
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	{
		RtnlGuard rtnl;
		struct in_device *in_dev = ip_mc_find_dev(sk->sk_net, &imr);
		if (!in_dev)
			return -ENODEV;
		// Including no source is the way to ask for a leave.
		if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
			goto leave;
		struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
		if (!pmc)
			return -EINVAL;
		int mode = (int)msf->imsf_fmode;
		struct ip_sf_socklist *newpsl = nullptr;
		if (msf->imsf_numsrc) {
			unsigned n = msf->imsf_numsrc;
			newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, IP_SFLSIZE(n), GFP_KERNEL);
			if (!newpsl)
				return -ENOBUFS;
			newpsl->sl_max = newpsl->sl_count = n;
			memcpy(newpsl->sl_addr, msf->imsf_slist, n * sizeof(__be32));
			// The new filter is counted before the old one is taken away, so a source in both
			// doesn't drop to zero in between and isn't reported as withdrawn. A failure here
			// leaves the old filter in force.
			int err = ip_mc_add_src(in_dev, &addr, mode, (int)n, newpsl->sl_addr, 0);
			if (err) {
				// This list was not published to receives, so it can be freed at once without a
				// grace period.
				sock_kfree_s(sk, newpsl, IP_SFLSIZE(n));
				return err;
			}
		} else {
			(void)ip_mc_add_src(in_dev, &addr, mode, 0, nullptr, 0);
		}
		struct ip_sf_socklist *psl = pmc->sflist;
		if (psl)
			(void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
		else
			(void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
		rcu_assign_pointer(pmc->sflist, newpsl);
		pmc->sfmode = (unsigned)mode;
		if (psl)
			sfl_release(sk, psl);
		return 0;
	}
leave:
	return ip_mc_leave_group(sk, &imr);
}

KAPI int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval, int *optlen)
{
	__be32 addr = msf->imsf_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mreqn imr = {};
	imr.imr_multiaddr.s_addr = addr;
	imr.imr_address.s_addr = msf->imsf_interface;
	RtnlGuard rtnl;
	if (!ip_mc_find_dev(sk->sk_net, &imr))
		return -ENODEV;
	struct ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, imr.imr_ifindex);
	if (!pmc)
		return -EADDRNOTAVAIL;
	msf->imsf_fmode = pmc->sfmode;
	struct ip_sf_socklist *psl = pmc->sflist;
	unsigned count = psl ? psl->sl_count : 0;
	// The caller's imsf_numsrc says how many addresses fit. With 5 sources and room for 3, three
	// are copied and imsf_numsrc returns 5, so the caller can see that the list was cut. optlen
	// covers what was copied.
	unsigned copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
	msf->imsf_numsrc = count;
	if (put_user_val((int)(IP_MSFILTER_SIZE(0) + copycount * 4), optlen) ||
	    copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	if (copycount && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, copycount * 4))
		return -EFAULT;
	return 0;
}

KAPI int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen)
{
	auto *group = (struct sockaddr_in *)&gsf->gf_group;
	__be32 addr = group->sin_addr.s_addr;
	if (group->sin_family != AF_INET || !ipv4_is_multicast(addr))
		return -EINVAL;
	RtnlGuard rtnl;
	struct ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, (int)gsf->gf_interface);
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = pmc->sfmode;
	struct ip_sf_socklist *psl = pmc->sflist;
	unsigned count = psl ? psl->sl_count : 0;
	unsigned copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_numsrc = count;
	if (put_user_val((int)GROUP_FILTER_SIZE(copycount), optlen) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned i = 0; i < copycount; i++) {
		// The whole structure goes to user space, so it is zeroed first and no stale stack bytes
		// go with it.
		struct mc_sockaddr_storage ss = {};
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

KAPI int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
	if (!ipv4_is_multicast(loc_addr))
		return 1;
	// A socket with no membership for the group on this device is not filtered here, so the packet
	// passes.
	int ret = 1;
	rcu_read_lock();
	struct ip_mc_socklist *pmc;
	for (pmc = rcu_dereference(inet_sk(sk)->mc_list); pmc; pmc = rcu_dereference(pmc->next))
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	if (pmc) {
		struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
		bool exclude = pmc->sfmode == MCAST_EXCLUDE;
		// Without a list, exclude blocks nothing and include admits nothing.
		if (!psl) {
			ret = exclude;
		} else {
			bool listed = false;
			for (unsigned i = 0; i < psl->sl_count && !listed; i++)
				listed = psl->sl_addr[i] == rmt_addr;
			// Include admits listed sources and exclude the unlisted ones: listed with exclude
			// gives true != true, so 0.
			ret = listed != exclude;
		}
	}
	rcu_read_unlock();
	return ret;
}

KAPI void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	// Most sockets have no memberships, and this test spares them the RTNL lock.
	if (!inet->mc_list)
		return;
	RtnlGuard rtnl;
	while (struct ip_mc_socklist *iml = inet->mc_list) {
		// The head is unlinked on each pass until the list is empty. The device may be gone by
		// now, in which case in_dev is null and just the socket's own memory is released.
		rcu_assign_pointer(inet->mc_list, iml->next);
		struct net_device *dev = dev_get_by_index(sk->sk_net, iml->multi.imr_ifindex);
		struct in_device *in_dev = dev ? in_dev_get(dev) : nullptr;
		if (dev)
			dev_put(dev);
		(void)ip_mc_leave_src(sk, iml, in_dev);
		if (in_dev) {
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
			in_dev_put(in_dev);
		}
		iml_release(sk, iml);
	}
}

// ---- /proc/net/igmp and mcfilter ----

namespace {

// Every group record of every device of the namespace with IPv4, each
// device's list read-locked while its groups are shown.
template <typename Show> void show_groups(struct net *net, Show show)
{
	// The lock on the device list is taken outside each device's group lock. show runs under both
	// and must not sleep; its last argument is true for a device's first group, where
	// igmp_seq_show prints the device's line.
	ReadGuard guard(&dev_base_lock);
	struct net_device *dev;
	for_each_netdev(net, dev) {
		struct in_device *in_dev = __in_dev_get(dev);
		if (!in_dev)
			continue;
		read_lock_bh(&in_dev->mc_list_lock);
		for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next)
			show(dev, in_dev, im, im == in_dev->mc_list);
		read_unlock_bh(&in_dev->mc_list_lock);
	}
}

int igmp_seq_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	show_groups((struct net *)seq->private_, [seq](struct net_device *dev, struct in_device *in_dev,
						      struct ip_mc_list *im, bool first) {
		if (first) {
			int v = version_of(in_dev);
			seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, dev->mc_count,
				   v == 1 ? "V1" : v == 2 ? "V2" : "V3");
		}
		// The expiry has a meaning only while the timer runs, so an idle one shows 0.
		long left = im->tm_running ? (long)jiffies_to_clock_t((long)(im->timer.expires - jiffies)) : 0;
		seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
			   (unsigned long)left, im->reporter);
	});
	return 0;
}

int mcfilter_seq_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
	show_groups((struct net *)seq->private_,
		    [seq](struct net_device *dev, struct in_device *, struct ip_mc_list *im, bool) {
			    // The record's lock is needed because sources can be added and freed while the
			    // list is only read-locked. Groups without sources produce no line.
			    spin_lock_bh(&im->lock);
			    for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
				    seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					       ntohl(im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
					       psf->sf_count[MCAST_EXCLUDE]);
			    spin_unlock_bh(&im->lock);
		    });
	return 0;
}

int igmp_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, igmp_seq_show); }
int mcfilter_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, mcfilter_seq_show); }

const struct file_operations igmp_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_seq_open,
	.release = ipv4_proc_release,
};

const struct file_operations mcfilter_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mcfilter_seq_open,
	.release = ipv4_proc_release,
};

const struct net_protocol igmp_protocol = {
	.handler = igmp_rcv,
	.err_handler = nullptr,
	.no_policy = 0,
};

} // namespace

static int igmp_net_init(struct net *net)
{
	if (!proc_net_fops_create(net, "igmp", 0444, &igmp_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "mcfilter", 0444, &mcfilter_seq_fops)) {
		// A namespace gets both entries or neither, so the first is taken back when the second
		// fails.
		proc_net_remove(net, "igmp");
		return -ENOMEM;
	}
	return 0;
}

static void igmp_net_exit(struct net *net)
{
	proc_net_remove(net, "mcfilter");
	proc_net_remove(net, "igmp");
}

static struct pernet_operations igmp_net_ops = {
	.list = {},
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

KAPI int igmp_mc_proc_init(void) { return register_pernet_subsys(&igmp_net_ops); }

// Without the handler no IGMP packet reaches igmp_rcv, so queries would go unanswered. The failure
// is only logged, as the function has no result to return.
KAPI void igmp_init(void)
{
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		printk(KERN_CRIT "igmp_init: cannot add protocol\n");
}
