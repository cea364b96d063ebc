// Reassembly of IPv4 fragments on the fragment-queue engine: a queue per
// datagram (identification, source, destination, protocol, the caller
// that reassembles) and environment, kept in order with overlaps trimmed
// (earlier bytes win over a newer fragment's head, newer bytes over later
// fragments), within the engine's memory limits, which evict the oldest
// queues of every environment, and timed out after ipfrag_time with an
// ICMP "fragment reassembly time exceeded".
#include <net/ip.h>
#include <net/inet_frag.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/jhash.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/net_ratelimit.h>
#include <kavix/bottom_half.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/init.h>
#include "internal.h"

struct ipq {
	struct inet_frag_queue q;
	u32 user;
	__be32 saddr, daddr;
	__be16 id;
	u8 protocol;
	int iif;
	u32 peer_seq;	 // the source's fragment count when this queue last took one
	struct inet_peer *peer; // the source's, while ipfrag_max_dist was set at creation
};

struct ip4_create_arg {
	const struct iphdr *iph;
	u32 user;
};

// Where a fragment's payload sits in the datagram.
struct frag_cb {
	struct inet_skb_parm h;
	int offset;
};
#define FRAG_CB(skb) ((struct frag_cb *)(skb)->control_block)
static_assert(sizeof(struct frag_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));

struct inet_frags_ctl ip4_frags_ctl = {256 * 1024, 192 * 1024, 30 * HZ, 10 * 60 * HZ};
static struct inet_frags ip4_frags;

static unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
	return jhash_3words((u32)id << 16 | prot, (u32)saddr, (u32)daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

static unsigned int ip4_hashfn(struct inet_frag_queue *q)
{
	auto *qp = container_of(q, struct ipq, q);
	return ipqhashfn(qp->id, qp->saddr, qp->daddr, qp->protocol);
}

static int ip4_frag_match(struct inet_frag_queue *q, void *a)
{
	auto *qp = container_of(q, struct ipq, q);
	auto *arg = (struct ip4_create_arg *)a;
	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
	       qp->protocol == arg->iph->protocol && qp->user == arg->user && q->owner_ve == get_exec_env();
}

static void ip4_frag_init(struct inet_frag_queue *q, void *a)
{
	auto *qp = container_of(q, struct ipq, q);
	auto *arg = (struct ip4_create_arg *)a;
	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->user = arg->user;
	qp->peer = sysctl_ipfrag_max_dist ? inet_getpeer(arg->iph->saddr, 1) : nullptr;
}

static void ip4_frag_free(struct inet_frag_queue *q)
{
	auto *qp = container_of(q, struct ipq, q);
	if (qp->peer)
		inet_putpeer(qp->peer);
}

static void ipq_put(struct ipq *ipq) { inet_frag_put(&ipq->q, &ip4_frags); }
static void ipq_kill(struct ipq *ipq) { inet_frag_kill(&ipq->q, &ip4_frags); }

static void frag_kfree_skb(struct sk_buff *skb)
{
	atomic_sub((int)skb->truesize, &ip4_frags.mem);
	kfree_skb(skb);
}

static struct net *owner_net(const struct ipq *qp) { return qp->q.owner_ve->ve_netns; }

static void ip_expire(unsigned long data)
{
	auto *qp = (struct ipq *)data;
	ExecEnvGuard env(qp->q.owner_ve);
	struct net *net = owner_net(qp);
	spin_lock(&qp->q.lock);
	if (!(qp->q.last_in & COMPLETE)) {
		ipq_kill(qp);
		ipv4_count(net, IPSTATS_ReasmTimeout);
		ipv4_count(net, IPSTATS_ReasmFails);
		if ((qp->q.last_in & FIRST_IN) && qp->q.fragments) {
			struct sk_buff *head = qp->q.fragments;
			struct net_device *dev = __dev_get_by_index(net, qp->iif);
			if (dev && head->dst) {
				head->dev = dev;
				skb_push(head, (unsigned)(head->data - head->network_header));
				icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
			}
		}
	}
	spin_unlock(&qp->q.lock);
	ipq_put(qp);
}

static struct ipq *ip_find(const struct iphdr *iph, u32 user)
{
	struct ip4_create_arg arg = {iph, user};
	// A seed drawn again between this read and the search can leave a new
	// queue on the old chain until it times out; holding the lock for the
	// read would not close that gap, as the search takes it afresh.
	unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	struct inet_frag_queue *q = inet_frag_find(&ip4_frags, &arg, hash);
	return q ? container_of(q, struct ipq, q) : nullptr;
}

// The datagram in skb, the piece that completed it, which prev precedes
// (none when it is the first): the first piece's header and data with the
// others linked after it as its list of further buffers, none copied.
static int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev, struct net *net)
{
	struct sk_buff *head = qp->q.fragments;
	ipq_kill(qp);
	// The caller's buffer must carry the datagram: when it is not the
	// first piece, a clone takes its place in the list and it becomes the
	// first piece.
	if (prev) {
		head = prev->next;
		struct sk_buff *fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto nomem;
		fp->next = head->next;
		prev->next = fp;
		skb_morph(head, qp->q.fragments);
		head->next = qp->q.fragments->next;
		kfree_skb(qp->q.fragments);
		qp->q.fragments = head;
		if (fp->dst) {
			dst_release(head->dst);
			head->dst = dst_clone(fp->dst);
		}
	}
	if (!head)
		printk(KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n", "head != NULL", __FILE__, __LINE__);
	if (FRAG_CB(head)->offset != 0)
		printk(KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n", "FRAG_CB(head)->offset == 0", __FILE__,
		       __LINE__);
	{
		unsigned ihlen = ip_hdrlen(head);
		unsigned len = ihlen + (unsigned)qp->q.len;
		if (len > 65535) {
			if (net_ratelimit())
				printk(KERN_INFO "Oversized IP packet from %d.%d.%d.%d.\n",
				       NIPQUAD(head->network_header[12]));
			ipv4_count(net, IPSTATS_ReasmFails);
			return -E2BIG;
		}
		// The head's header and list become the datagram's: its own copy.
		if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
			goto nomem;
		if (skb_shinfo(head)->frag_list) {
			// Its own list goes first, as a buffer of the rest of its bytes.
			struct sk_buff *rest = alloc_skb(0, GFP_ATOMIC);
			if (!rest)
				goto nomem;
			unsigned listed = 0;
			for (struct sk_buff *l = skb_shinfo(head)->frag_list; l; l = l->next)
				listed += l->len;
			skb_shinfo(rest)->frag_list = skb_shinfo(head)->frag_list;
			skb_shinfo(head)->frag_list = nullptr;
			rest->len = rest->paged_len = listed;
			head->paged_len -= listed;
			head->len -= listed;
			rest->checksum_state = head->checksum_state;
			rest->next = head->next;
			head->next = rest;
			atomic_add((int)rest->truesize, &ip4_frags.mem);
		}
		// A device that vouched for every piece vouches for the whole.
		bool verified = head->checksum_state == CHECKSUM_UNNECESSARY;
		atomic_sub((int)head->truesize, &ip4_frags.mem);
		skb_shinfo(head)->frag_list = head->next;
		skb_push(head, (unsigned)(head->data - head->network_header));
		for (struct sk_buff *fp = head->next; fp; fp = fp->next) {
			verified &= fp->checksum_state == CHECKSUM_UNNECESSARY;
			head->paged_len += fp->len;
			head->len += fp->len;
			head->truesize += fp->truesize;
			atomic_sub((int)fp->truesize, &ip4_frags.mem);
		}
		head->next = nullptr;
		head->checksum_state = verified ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
		head->dev = dev;
		head->stamp = qp->q.stamp;
		struct iphdr *iph = ip_hdr(head);
		iph->frag_off = 0;
		iph->tot_len = htons((u16)len);
		head->transport_header = head->network_header + ihlen;
		ipv4_count(net, IPSTATS_ReasmOKs);
		qp->q.fragments = nullptr;
		return 0;
	}
nomem:
	if (net_ratelimit())
		printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", qp);
	ipv4_count(net, IPSTATS_ReasmFails);
	return -ENOMEM;
}

// Whether more than ipfrag_max_dist fragments came from the source, in
// any queue, since this queue's last one: a queue that old is most likely
// holding pieces of an earlier datagram with a reused identification.
static bool ip_frag_too_far(struct ipq *qp, struct net *net)
{
	struct inet_peer *peer = qp->peer;
	unsigned max = (unsigned)sysctl_ipfrag_max_dist;
	if (!peer || !max)
		return false;
	u32 start = qp->peer_seq;
	u32 end = (u32)atomic_inc_return(&peer->frag_rx_count);
	qp->peer_seq = end;
	bool far = qp->q.fragments && end - start > max;
	if (far)
		ipv4_count(net, IPSTATS_ReasmFails);
	return far;
}

// Starts the queue over, empty, with a fresh time-out; -ETIMEDOUT when
// its timer had already fired (the queue is dying).
static int ip_frag_reinit(struct ipq *qp)
{
	if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)ip4_frags_ctl.timeout)) {
		atomic_inc(&qp->q.refcnt); // the timer's again, which killing drops
		return -ETIMEDOUT;
	}
	for (struct sk_buff *fp = qp->q.fragments, *n; fp; fp = n) {
		n = fp->next;
		frag_kfree_skb(fp);
	}
	qp->q.last_in = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.fragments = nullptr;
	qp->iif = 0;
	return 0;
}

// Queues skb (the queue locked); 0 when it completed the datagram, which
// skb now carries, -EINPROGRESS when it waits for more.
static int ip_frag_queue(struct ipq *qp, struct sk_buff *skb, struct net *net)
{
	int err = -ENOENT;
	if (qp->q.last_in & COMPLETE)
		goto err;
	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp, net) && (err = ip_frag_reinit(qp))) {
		ipq_kill(qp);
		goto err;
	}
	{
		err = -EINVAL;
		struct iphdr *iph = ip_hdr(skb);
		int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool more = iph->frag_off & htons(IP_MF);
		int ihl = iph->ihl * 4;
		int end = offset + (int)skb->len - ihl;
		if (!more) {
			if (end < qp->q.len || ((qp->q.last_in & LAST_IN) && end != qp->q.len))
				goto err;
			qp->q.last_in |= LAST_IN;
			qp->q.len = end;
		} else {
			if (end & 7) {
				end &= ~7;
				if (skb->checksum_state != CHECKSUM_UNNECESSARY)
					skb->checksum_state = CHECKSUM_NONE;
			}
			if (end > qp->q.len) {
				if (qp->q.last_in & LAST_IN)
					goto err;
				qp->q.len = end;
			}
		}
		if (end == offset)
			goto err;
		err = -ENOMEM;
		if (!pskb_may_pull(skb, (unsigned)ihl))
			goto err;
		__skb_pull(skb, (unsigned)ihl);
		if ((err = pskb_trim(skb, (unsigned)(end - offset))) != 0)
			goto err;
		struct sk_buff *prev = nullptr, *next;
		for (next = qp->q.fragments; next; next = next->next) {
			if (FRAG_CB(next)->offset >= offset)
				break;
			prev = next;
		}
		if (prev) {
			int i = FRAG_CB(prev)->offset + (int)prev->len - offset;
			if (i > 0) {
				offset += i;
				err = -EINVAL;
				if (end <= offset)
					goto err;
				err = -ENOMEM;
				if (!pskb_may_pull(skb, (unsigned)i))
					goto err;
				__skb_pull(skb, (unsigned)i);
				if (skb->checksum_state != CHECKSUM_UNNECESSARY)
					skb->checksum_state = CHECKSUM_NONE;
			}
		}
		while (next && FRAG_CB(next)->offset < end) {
			int i = end - FRAG_CB(next)->offset;
			if (i < (int)next->len) {
				err = -ENOMEM;
				if (!pskb_may_pull(next, (unsigned)i))
					goto err;
				__skb_pull(next, (unsigned)i);
				FRAG_CB(next)->offset += i;
				qp->q.meat -= i;
				if (next->checksum_state != CHECKSUM_UNNECESSARY)
					next->checksum_state = CHECKSUM_NONE;
				break;
			}
			struct sk_buff *free_it = next;
			next = next->next;
			if (prev)
				prev->next = next;
			else
				qp->q.fragments = next;
			qp->q.meat -= (int)free_it->len;
			frag_kfree_skb(free_it);
		}
		FRAG_CB(skb)->offset = offset;
		skb->next = next;
		if (prev)
			prev->next = skb;
		else
			qp->q.fragments = skb;
		struct net_device *dev = skb->dev;
		if (dev)
			qp->iif = dev->ifindex;
		skb->dev = nullptr; // a queued piece holds no device
		qp->q.stamp = skb->stamp;
		qp->q.meat += (int)skb->len;
		atomic_add((int)skb->truesize, &ip4_frags.mem);
		if (offset == 0)
			qp->q.last_in |= FIRST_IN;
		if (qp->q.last_in == (FIRST_IN | LAST_IN) && qp->q.meat == qp->q.len)
			return ip_frag_reasm(qp, prev, dev, net);
		{
			WriteGuard g(&ip4_frags.lock);
			list_move_tail(&qp->q.lru_list, &ip4_frags.lru_list);
		}
		return -EINPROGRESS;
	}
err:
	kfree_skb(skb);
	return err;
}

KAPI int ip_defrag(struct sk_buff *skb, u32 user)
{
	struct net *net = dev_net(skb->dev ? skb->dev : skb->dst->dev);
	ipv4_count(net, IPSTATS_ReasmReqds);
	if (atomic_read(&ip4_frags.mem) > ip4_frags_ctl.high_thresh) {
		int n = inet_frag_evictor(&ip4_frags);
		while (n--)
			ipv4_count(net, IPSTATS_ReasmFails);
	}
	struct ipq *qp = ip_find(ip_hdr(skb), user);
	if (!qp) {
		if (net_ratelimit())
			printk(KERN_ERR "ip_frag_create: no memory left !\n");
		ipv4_count(net, IPSTATS_ReasmFails);
		kfree_skb(skb);
		return -ENOMEM;
	}
	spin_lock(&qp->q.lock);
	int ret = ip_frag_queue(qp, skb, net);
	spin_unlock(&qp->q.lock);
	ipq_put(qp);
	return ret;
}

KAPI int ip_frag_mem(void) { return atomic_read(&ip4_frags.mem); }
KAPI int ip_frag_nqueues(void) { return ip4_frags.nqueues; }

KAPI void ip_fragment_cleanup(struct ve_struct *env)
{
	local_bh_disable();
	bool found;
	do {
		found = false;
		for (int i = 0; i < INETFRAGS_HASHSZ; i++) {
			for (;;) {
				struct ipq *qp = nullptr;
				{
					ReadGuard g(&ip4_frags.lock);
					struct inet_frag_queue *q;
					struct hlist_node *n;
					hlist_for_each_entry(q, n, &ip4_frags.hash[i], list)
					{
						if (q->owner_ve == env) {
							atomic_inc(&q->refcnt);
							qp = container_of(q, struct ipq, q);
							break;
						}
					}
				}
				if (!qp)
					break;
				found = true;
				spin_lock(&qp->q.lock);
				if (!(qp->q.last_in & COMPLETE))
					ipq_kill(qp);
				spin_unlock(&qp->q.lock);
				ipq_put(qp);
			}
		}
	} while (found);
	local_bh_enable();
}

void ipfrag_net_exit(struct net *net) { ip_fragment_cleanup(net->owner_env); }

void __init ipfrag_init(void)
{
	ip4_frags.ctl = &ip4_frags_ctl;
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.skb_free = nullptr;
	ip4_frags.qsize = sizeof(struct ipq);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	inet_frags_init(&ip4_frags);
}
