// Reassembly of IPv4 fragments: a queue per datagram (identification,
// source, destination, protocol) in each environment, kept in order with
// overlaps trimmed (earlier bytes win over a newer fragment's head, newer
// bytes over later fragments), within memory limits that evict the
// oldest queues, and timed out after 30 seconds with an ICMP "fragment
// reassembly time exceeded".
#include <net/ip.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/jhash.h>
#include <kavix/random32.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/net_ratelimit.h>
#include "internal.h"

static constexpr int IPQ_HASHSZ = 64;

#define FIRST_IN 2
#define LAST_IN 1
#define COMPLETE 4

struct ipq {
	struct ipq *next;	   // hash chain
	struct list_head lru;
	struct ipq_table *tbl;
	__be32 saddr, daddr;
	__be16 id;
	u8 protocol;
	u8 last_in;
	atomic_t refcnt;
	struct sk_buff *fragments; // in offset order, linked by next
	int len;		   // total length once known
	int meat;		   // bytes received
	int iif;
	struct timer_list timer;
	struct inet_peer *peer; // the source's, while ipfrag_max_dist was set at creation
	u32 peer_seq;           // its fragment count when this queue last took one
};

struct ipq_table {
	spinlock_t lock;
	struct ipq *hash[IPQ_HASHSZ];
	struct list_head lru;
	int mem;
	int nqueues;
	u32 rnd;
	struct net *net;
};

// Where a fragment's payload sits in the datagram.
struct frag_cb {
	struct inet_skb_parm h;
	int offset;
};
#define FRAG_CB(skb) ((struct frag_cb *)(skb)->control_block)
static_assert(sizeof(struct frag_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));

static unsigned ipqhashfn(const struct ipq_table *t, __be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
	return jhash_3words((u32)id << 16 | prot, (u32)saddr, (u32)daddr, t->rnd) & (IPQ_HASHSZ - 1);
}

static void frag_kfree_skb(struct ipq_table *t, struct sk_buff *skb)
{
	t->mem -= (int)skb->truesize;
	kfree_skb(skb);
}

static void ipq_put(struct ipq *q)
{
	if (atomic_dec_and_test(&q->refcnt)) {
		struct ipq_table *t = q->tbl;
		for (struct sk_buff *fp = q->fragments, *n; fp; fp = n) {
			n = fp->next;
			frag_kfree_skb(t, fp);
		}
		t->mem -= (int)sizeof(struct ipq);
		if (q->peer)
			inet_putpeer(q->peer);
		kfree(q);
	}
}

// Takes the queue out of the hash, the LRU and its timer (table locked).
static void ipq_kill(struct ipq *q)
{
	struct ipq_table *t = q->tbl;
	if (del_timer(&q->timer))
		atomic_dec(&q->refcnt);
	if (!(q->last_in & COMPLETE)) {
		unsigned h = ipqhashfn(t, q->id, q->saddr, q->daddr, q->protocol);
		for (struct ipq **qp = &t->hash[h]; *qp; qp = &(*qp)->next)
			if (*qp == q) {
				*qp = q->next;
				break;
			}
		list_del(&q->lru);
		t->nqueues--;
		atomic_dec(&q->refcnt);
		q->last_in |= COMPLETE;
	}
}

static int ip_evictor(struct ipq_table *t)
{
	int evicted = 0;
	while (t->mem > sysctl_ipfrag_low_thresh && !list_empty(&t->lru)) {
		struct ipq *q = list_entry(t->lru.next, struct ipq, lru);
		atomic_inc(&q->refcnt);
		ipq_kill(q);
		ipq_put(q);
		evicted++;
	}
	return evicted;
}

static void ip_expire(unsigned long data)
{
	auto *q = (struct ipq *)data;
	struct ipq_table *t = q->tbl;
	spin_lock(&t->lock);
	if (!(q->last_in & COMPLETE)) {
		ipq_kill(q);
		ipv4_count(t->net, IPSTATS_ReasmTimeout);
		ipv4_count(t->net, IPSTATS_ReasmFails);
		if ((q->last_in & FIRST_IN) && q->fragments) {
			struct sk_buff *head = q->fragments;
			struct net_device *dev = __dev_get_by_index(t->net, q->iif);
			if (dev && head->dst) {
				head->dev = dev;
				skb_push(head, (unsigned)(head->data - head->network_header));
				icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
			}
		}
	}
	spin_unlock(&t->lock);
	ipq_put(q);
}

static struct ipq *ip_find(struct ipq_table *t, const struct iphdr *iph)
{
	unsigned h = ipqhashfn(t, iph->id, iph->saddr, iph->daddr, iph->protocol);
	for (struct ipq *q = t->hash[h]; q; q = q->next) {
		if (q->id == iph->id && q->saddr == iph->saddr && q->daddr == iph->daddr &&
		    q->protocol == iph->protocol) {
			atomic_inc(&q->refcnt);
			return q;
		}
	}
	auto *q = (struct ipq *)kzalloc(sizeof(struct ipq), GFP_ATOMIC);
	if (!q)
		return nullptr;
	q->tbl = t;
	q->saddr = iph->saddr;
	q->daddr = iph->daddr;
	q->id = iph->id;
	q->protocol = iph->protocol;
	if (sysctl_ipfrag_max_dist)
		q->peer = inet_getpeer(iph->saddr, 1);
	atomic_set(&q->refcnt, 3); // the hash's, the timer's, the caller's
	setup_timer(&q->timer, ip_expire, (unsigned long)q);
	mod_timer(&q->timer, jiffies + (unsigned long)sysctl_ipfrag_time);
	q->next = t->hash[h];
	t->hash[h] = q;
	list_add_tail(&q->lru, &t->lru);
	t->mem += (int)sizeof(struct ipq);
	t->nqueues++;
	return q;
}

// The datagram: the first piece, back at its header, with the others
// linked after it as its list of further buffers, none of them copied.
static struct sk_buff *ip_frag_reasm(struct ipq *q, struct sk_buff *last, struct net_device *dev)
{
	struct net *net = q->tbl->net;
	struct ipq_table *t = q->tbl;
	struct sk_buff *head = q->fragments;
	unsigned ihlen = ip_hdrlen(head);
	unsigned len = ihlen + (unsigned)q->len;
	ipq_kill(q);
	if (len > 65535) {
		if (net_ratelimit())
			printk(KERN_INFO "Oversized IP packet from %d.%d.%d.%d.\n", NIPQUAD(head->network_header[12]));
		goto fail;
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
		t->mem += (int)rest->truesize;
	}
	{
		// A device that vouched for every piece vouches for the whole.
		bool verified = head->checksum_state == CHECKSUM_UNNECESSARY;
		t->mem -= (int)head->truesize;
		skb_shinfo(head)->frag_list = head->next;
		for (struct sk_buff *fp = head->next; fp; fp = fp->next) {
			verified &= fp->checksum_state == CHECKSUM_UNNECESSARY;
			head->paged_len += fp->len;
			head->len += fp->len;
			head->truesize += fp->truesize;
			t->mem -= (int)fp->truesize;
		}
		head->next = nullptr;
		q->fragments = nullptr;
		head->checksum_state = verified ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
		skb_push(head, (unsigned)(head->data - head->network_header));
		head->dev = dev;
		if (last != head && last->dst) {
			dst_release(head->dst);
			head->dst = dst_clone(last->dst);
		}
		head->stamp = last->stamp;
		struct iphdr *iph = ip_hdr(head);
		iph->frag_off = 0;
		iph->tot_len = htons((u16)len);
		head->transport_header = head->network_header + ihlen;
		ipv4_count(net, IPSTATS_ReasmOKs);
		return head;
	}
nomem:
	if (net_ratelimit())
		printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", q);
fail:
	ipv4_count(net, IPSTATS_ReasmFails);
	return nullptr;
}

// Whether more than ipfrag_max_dist fragments came from the source, in
// any queue, since this queue's last one: a queue that old is most likely
// holding pieces of an earlier datagram with a reused identification.
static bool ip_frag_too_far(struct ipq *q)
{
	struct inet_peer *peer = q->peer;
	unsigned max = (unsigned)sysctl_ipfrag_max_dist;
	if (!peer || !max)
		return false;
	u32 start = q->peer_seq;
	u32 end = (u32)atomic_inc_return(&peer->frag_rx_count);
	q->peer_seq = end;
	bool far = q->fragments && end - start > max;
	if (far)
		ipv4_count(q->tbl->net, IPSTATS_ReasmFails);
	return far;
}

// Starts the queue over, empty, with a fresh time-out; -ETIMEDOUT when
// its timer had already fired (the queue is dying).
static int ip_frag_reinit(struct ipq *q)
{
	if (!mod_timer(&q->timer, jiffies + (unsigned long)sysctl_ipfrag_time)) {
		atomic_inc(&q->refcnt); // the timer's again, which killing drops
		return -ETIMEDOUT;
	}
	for (struct sk_buff *fp = q->fragments, *n; fp; fp = n) {
		n = fp->next;
		frag_kfree_skb(q->tbl, fp);
	}
	q->last_in = 0;
	q->len = 0;
	q->meat = 0;
	q->fragments = nullptr;
	q->iif = 0;
	return 0;
}

// Queues skb (the table locked); the reassembled datagram when it was
// the missing piece.
static struct sk_buff *ip_frag_queue(struct ipq *q, struct sk_buff *skb)
{
	struct ipq_table *t = q->tbl;
	if (q->last_in & COMPLETE)
		goto err;
	if (ip_frag_too_far(q) && ip_frag_reinit(q)) {
		ipq_kill(q);
		goto err;
	}
	{
		struct iphdr *iph = ip_hdr(skb);
		int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool more = iph->frag_off & htons(IP_MF);
		int ihl = iph->ihl * 4;
		int end = offset + (int)skb->len - ihl;
		if (!more) {
			if (end < q->len || ((q->last_in & LAST_IN) && end != q->len))
				goto err;
			q->last_in |= LAST_IN;
			q->len = end;
		} else {
			if (end & 7)
				end &= ~7;
			if (end > q->len) {
				if (q->last_in & LAST_IN)
					goto err;
				q->len = end;
			}
		}
		if (end == offset)
			goto err;
		if (!pskb_may_pull(skb, (unsigned)ihl))
			goto err;
		__skb_pull(skb, (unsigned)ihl);
		if (pskb_trim(skb, (unsigned)(end - offset)))
			goto err;
		struct sk_buff *prev = nullptr, *next;
		for (next = q->fragments; next; next = next->next) {
			if (FRAG_CB(next)->offset >= offset)
				break;
			prev = next;
		}
		if (prev) {
			int i = FRAG_CB(prev)->offset + (int)prev->len - offset;
			if (i > 0) {
				offset += i;
				if (end <= offset)
					goto err;
				if (!pskb_may_pull(skb, (unsigned)i))
					goto err;
				__skb_pull(skb, (unsigned)i);
			}
		}
		while (next && FRAG_CB(next)->offset < end) {
			int i = end - FRAG_CB(next)->offset;
			if (i < (int)next->len) {
				if (!pskb_may_pull(next, (unsigned)i))
					goto err;
				__skb_pull(next, (unsigned)i);
				FRAG_CB(next)->offset += i;
				q->meat -= i;
				break;
			}
			struct sk_buff *free_it = next;
			next = next->next;
			if (prev)
				prev->next = next;
			else
				q->fragments = next;
			q->meat -= (int)free_it->len;
			frag_kfree_skb(t, free_it);
		}
		FRAG_CB(skb)->offset = offset;
		skb->next = next;
		if (prev)
			prev->next = skb;
		else
			q->fragments = skb;
		struct net_device *dev = skb->dev;
		if (dev)
			q->iif = dev->ifindex;
		skb->dev = nullptr; // a queued piece holds no device
		q->meat += (int)skb->len;
		t->mem += (int)skb->truesize;
		if (offset == 0)
			q->last_in |= FIRST_IN;
		if (q->last_in == (FIRST_IN | LAST_IN) && q->meat == q->len)
			return ip_frag_reasm(q, skb, dev);
		list_move_tail(&q->lru, &t->lru);
		return nullptr;
	}
err:
	kfree_skb(skb);
	return nullptr;
}

KAPI struct sk_buff *ip_defrag(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev ? skb->dev : skb->dst->dev);
	struct ipq_table *t = net_ipv4(net)->frags;
	ipv4_count(net, IPSTATS_ReasmReqds);
	spin_lock(&t->lock);
	if (t->mem > sysctl_ipfrag_high_thresh) {
		int n = ip_evictor(t);
		while (n--)
			ipv4_count(net, IPSTATS_ReasmFails);
	}
	struct ipq *q = ip_find(t, ip_hdr(skb));
	if (!q) {
		spin_unlock(&t->lock);
		if (net_ratelimit())
			printk(KERN_ERR "ip_frag_create: no memory left !\n");
		ipv4_count(net, IPSTATS_ReasmFails);
		kfree_skb(skb);
		return nullptr;
	}
	struct sk_buff *ret = ip_frag_queue(q, skb);
	spin_unlock(&t->lock);
	ipq_put(q);
	return ret;
}

KAPI int ip_frag_mem(struct net *net) { return net_ipv4(net)->frags->mem; }
KAPI int ip_frag_nqueues(struct net *net) { return net_ipv4(net)->frags->nqueues; }

int ipfrag_net_init(struct net *net)
{
	auto *t = (struct ipq_table *)kzalloc(sizeof(struct ipq_table), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	spin_lock_init(&t->lock);
	INIT_LIST_HEAD(&t->lru);
	t->rnd = random32();
	t->net = net;
	net_ipv4(net)->frags = t;
	return 0;
}

void ipfrag_net_exit(struct net *net)
{
	struct ipq_table *t = net_ipv4(net)->frags;
	spin_lock_bh(&t->lock);
	while (!list_empty(&t->lru)) {
		struct ipq *q = list_entry(t->lru.next, struct ipq, lru);
		atomic_inc(&q->refcnt);
		ipq_kill(q);
		spin_unlock_bh(&t->lock);
		ipq_put(q);
		spin_lock_bh(&t->lock);
	}
	spin_unlock_bh(&t->lock);
	kfree(t);
	net_ipv4(net)->frags = nullptr;
}
