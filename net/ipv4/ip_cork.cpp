// Corked datagram output. A sender appends its data to the socket's write
// queue already cut into the pieces the path MTU takes as fragments (each
// piece's payload a multiple of 8 bytes but the last), possibly over
// several calls; the push chains the pieces behind the first, writes one
// IPv4 header and hands the datagram on, and fragmentation then sends the
// pieces as they are, without copying. Every piece keeps its IP payload
// on 8 bytes, so that the receiver's copy of a large datagram takes the
// string-move road. Replies from a control socket (TCP resets and
// acknowledgements without a socket) use the same road.
#include <kavix/netfilter.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/sock.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/socket.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <asm/checksum.h>
#include "internal.h"

KAPI int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *iov = (struct iovec *)from;
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		return memcpy_fromiovecend((unsigned char *)to, iov, offset, len) ? -EFAULT : 0;
	u32 csum = 0;
	if (csum_partial_copy_fromiovecend((unsigned char *)to, iov, offset, (unsigned)len, &csum))
		return -EFAULT;
	skb->checksum = csum_block_add(skb->checksum, csum, odd);
	return 0;
}

KAPI int ip_reply_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	memcpy(to, (const char *)from + offset, (size_t)len);
	skb->checksum = csum_block_add(skb->checksum, csum_partial(to, len, 0), odd);
	return 0;
}

static void cork_put_route(struct inet_cork *cork)
{
	cork->cork_flags &= ~IPCORK_OPT;
	if (cork->cork_rt) {
		ip_rt_put(cork->cork_rt);
		cork->cork_rt = nullptr;
	}
}

KAPI void ip_cork_release(struct inet_sock *inet)
{
	cork_put_route(inet);
	kfree(inet->cork_opt);
	inet->cork_opt = nullptr;
}

static unsigned cork_mtu(const struct inet_sock *inet, struct rtable *rt)
{
	if (inet->pmtudisc == IP_PMTUDISC_PROBE)
		return rt->dst.dev->mtu;
	return dst_mtu(rt->dst.path ? rt->dst.path : &rt->dst);
}

// The sizes every piece of the corked datagram shares.
struct cork_geometry {
	unsigned hh_len;
	int fragheaderlen;
	int maxfraglen;
};
static cork_geometry cork_geometry_of(struct net_device *dev, const struct ipv4_options *opt, unsigned mtu)
{
	cork_geometry g;
	g.hh_len = LL_RESERVED_SPACE(dev);
	g.fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->opt_len : 0);
	g.maxfraglen = (((int)mtu - g.fragheaderlen) & ~7) + g.fragheaderlen;
	return g;
}

// Room for a piece's link header, and up to 7 more bytes that put its IP
// payload (after exthdrlen and the IP header) on 8 bytes.
static void cork_reserve(struct sk_buff *skb, const cork_geometry &g, int exthdrlen)
{
	unsigned at = g.hh_len + (unsigned)exthdrlen + (unsigned)g.fragheaderlen;
	skb_reserve(skb, (int)(g.hh_len + transport_pad(skb->data + at)));
}

// The bytes of prev past maxfraglen move to the front of skb's payload
// at data (a payload is a multiple of 8 but in the last piece); the sums
// follow them.
static int cork_move_gap(struct sk_buff *prev, struct sk_buff *skb, char *data, int maxfraglen, int fraggap)
{
	skb->checksum = skb_copy_and_csum_bits(prev, maxfraglen, (u8 *)data, fraggap, 0);
	prev->checksum = csum_sub(prev->checksum, skb->checksum);
	return pskb_trim(prev, (unsigned)maxfraglen);
}

static void frag_set(skb_frag_t *frag, struct page *page, unsigned off, unsigned size)
{
	frag->page = page;
	frag->page_offset = off;
	frag->size = size;
}

// The whole datagram into one buffer that the device cuts (UDP
// fragmentation offload).
static int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, ip_getfrag_t getfrag, void *from,
			      int length, int hh_len, int fragheaderlen, int transhdrlen, unsigned mtu, unsigned flags)
{
	struct sk_buff *skb = skb_peek_tail(queue);
	int err = 0;
	bool fresh = false;
	if (!skb) {
		skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
					  flags & MSG_DONTWAIT, &err);
		if (!skb)
			return err;
		skb_reserve(skb, hh_len);
		skb_put(skb, (unsigned)(fragheaderlen + transhdrlen));
		skb_reset_network_header(skb);
		skb->transport_header = skb->network_header + fragheaderlen;
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb->checksum = 0;
		sk->sk_send_page_offset = 0;
		fresh = true;
	}
	err = skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
	if (err) {
		if (fresh)
			kfree_skb(skb);
		return err;
	}
	skb_shinfo(skb)->gso_size = (u16)(mtu - (unsigned)fragheaderlen);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	if (fresh)
		__skb_queue_tail(queue, skb);
	return 0;
}

// copy bytes into the socket's send page behind skb's last fragment
// (a new page when it is full): 0 or the error.
static int cork_append_to_page(struct sock *sk, struct sk_buff *skb, ip_getfrag_t getfrag, void *from, int offset,
			       int *copy)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	int i = sh->nr_frags;
	skb_frag_t *frag = i ? &sh->frags[i - 1] : nullptr;
	struct page *page = sk->sk_send_page;
	int off = sk->sk_send_page_offset;
	int left = (int)PAGE_SIZE - off;
	if (page && left > 0) {
		if (*copy >= left)
			*copy = left;
		if (!frag || frag->page != page || frag->page_offset + frag->size != (unsigned)off) {
			if (i == MAX_SKB_FRAGS)
				return -EMSGSIZE;
			get_page(page);
			frag = &sh->frags[i];
			frag_set(frag, page, (unsigned)off, 0);
			sh->nr_frags++;
		}
	} else {
		if (i == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		if (*copy > (int)PAGE_SIZE)
			*copy = (int)PAGE_SIZE;
		page = alloc_pages(sk->sk_alloc_gfp, 0);
		if (!page)
			return -ENOMEM;
		sk->sk_send_page = page;
		sk->sk_send_page_offset = 0;
		frag = &sh->frags[i];
		frag_set(frag, page, 0, 0);
		sh->nr_frags++;
		skb->truesize += PAGE_SIZE;
		atomic_add((int)PAGE_SIZE, &sk->sk_wmem_alloc);
	}
	char *to = (char *)page_address(frag->page) + frag->page_offset + frag->size;
	if (getfrag(from, to, offset, *copy, (int)skb->len, skb) < 0)
		return -EFAULT;
	sk->sk_send_page_offset += *copy;
	frag->size += (u32)*copy;
	skb->len += (unsigned)*copy;
	skb->paged_len += (unsigned)*copy;
	return 0;
}

// A record may come holding the route already; a failed first append
// may have left another.
static __always_inline void cork_take_route(struct inet_cork *cork, struct rtable *rt)
{
	if (cork->cork_rt != rt) {
		dst_hold(&rt->dst);
		if (cork->cork_rt)
			ip_rt_put(cork->cork_rt);
		cork->cork_rt = rt;
	}
}

// A datagram that fits one piece, from one call without options or
// transform headers: the first piece of the general loop below without
// the bookkeeping later pieces need.
static int cork_append_one(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork, ip_getfrag_t getfrag,
			   void *from, int length, int transhdrlen, struct rtable *rt, unsigned mtu, unsigned flags)
{
	struct net_device *dev = rt->dst.dev;
	cork_take_route(cork, rt);
	cork->cork_fragsize = mtu;
	cork->cork_length = (unsigned)length;
	const unsigned hh_len = LL_RESERVED_SPACE(dev), fraglen = sizeof(struct iphdr) + (unsigned)length;
	const unsigned size = fraglen + rt->dst.trailer_len + hh_len + 15;
	int err = -ENOBUFS;
	struct sk_buff *skb = nullptr;
	if (transhdrlen)
		skb = sock_alloc_send_skb(sk, size, flags & MSG_DONTWAIT, &err);
	else if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_send_limit)
		skb = sock_wmalloc(sk, size, 1, sk->sk_alloc_gfp);
	if (!skb)
		goto error;
	skb->checksum_state = transhdrlen && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)) ?
				      CHECKSUM_PARTIAL :
				      CHECKSUM_NONE;
	skb->checksum = 0;
	skb_reserve(skb, (int)(hh_len + transport_pad(skb->data + hh_len + sizeof(struct iphdr))));
	{
		char *data = (char *)skb_put(skb, fraglen);
		skb->network_header = (unsigned char *)data;
		skb->transport_header = skb->network_header + sizeof(struct iphdr);
		data += sizeof(struct iphdr) + transhdrlen;
		if (length > transhdrlen && getfrag(from, data, 0, length - transhdrlen, 0, skb) < 0) {
			kfree_skb(skb);
			err = -EFAULT;
			goto error;
		}
	}
	__skb_queue_tail(queue, skb);
	return 0;
error:
	cork->cork_length = 0;
	ipv4_count(sk->sk_net, IPSTATS_OutDiscards);
	return err;
}

// Appends to queue under cork: the socket's own, or a sender's private
// pair for a datagram that goes in one call (which never touches the
// socket's send page, so it needs no socket lock).
int ip_append_data_to(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork, ip_getfrag_t getfrag,
		      void *from, int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable *rt,
		      unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (flags & MSG_PROBE)
		return 0;
	const bool own = queue == &sk->sk_write_queue;
	struct ipv4_options *opt = nullptr;
	int exthdrlen;
	unsigned mtu;
	if (skb_queue_empty(queue) && !ipc->opt && !rt->dst.header_len && !(flags & MSG_MORE) &&
	    (unsigned)length + sizeof(struct iphdr) <= (mtu = cork_mtu(inet, rt)) && mtu <= 0xFFFF) {
		if (own) {
			sk->sk_send_page = nullptr;
			sk->sk_send_page_offset = 0;
		}
		return cork_append_one(sk, queue, cork, getfrag, from, length, transhdrlen, rt, mtu, flags);
	}
	if (skb_queue_empty(queue)) {
		// A new datagram: it keeps its own options and route.
		opt = ipc->opt;
		if (opt) {
			if (!cork->cork_opt) {
				cork->cork_opt =
					(struct ipv4_options *)kmalloc(sizeof(struct ipv4_options) + MAX_IPOPTLEN, sk->sk_alloc_gfp);
				if (!cork->cork_opt)
					return -ENOBUFS;
			}
			memcpy(cork->cork_opt, opt, sizeof(struct ipv4_options) + opt->opt_len);
			cork->cork_flags |= IPCORK_OPT;
			cork->cork_addr = ipc->addr;
		}
		cork_take_route(cork, rt);
		cork->cork_fragsize = mtu = cork_mtu(inet, rt);
		cork->cork_length = 0;
		if (own) {
			sk->sk_send_page = nullptr;
			sk->sk_send_page_offset = 0;
		}
		exthdrlen = rt->dst.header_len;
		length += exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		rt = cork->cork_rt;
		if (cork->cork_flags & IPCORK_OPT)
			opt = cork->cork_opt;
		transhdrlen = 0;
		exthdrlen = 0;
		mtu = cork->cork_fragsize;
	}
	struct net_device *dev = rt->dst.dev;
	const cork_geometry g = cork_geometry_of(dev, opt, mtu);
	const int fragheaderlen = g.fragheaderlen, maxfraglen = g.maxfraglen;
	if (cork->cork_length + (unsigned)length > 0xFFFFu - (unsigned)fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dport, mtu - (unsigned)exthdrlen);
		return -EMSGSIZE;
	}
	// The device sums a datagram that goes in one piece.
	u8 csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= (int)mtu &&
	    (dev->features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;
	cork->cork_length += (unsigned)length;
	int err = 0, offset = 0;
	if (length > (int)mtu && sk->sk_protocol == IPPROTO_UDP && (dev->features & NETIF_F_UFO)) {
		err = ip_ufo_append_data(sk, queue, getfrag, from, length, (int)g.hh_len, fragheaderlen, transhdrlen,
					 mtu, flags);
		if (err)
			goto error;
		return 0;
	}
	{
		struct sk_buff *skb = skb_peek_tail(queue);
		while (length > 0) {
			int copy = 0;
			if (skb) {
				copy = (int)mtu - (int)skb->len;
				if (copy < length)
					copy = maxfraglen - (int)skb->len;
			}
			if (copy <= 0) {
				// A new piece; what the last one holds past
				// maxfraglen moves into it.
				struct sk_buff *prev = skb;
				int fraggap = prev ? (int)prev->len - maxfraglen : 0;
				int datalen = length + fraggap;
				if (datalen > (int)mtu - fragheaderlen)
					datalen = maxfraglen - fragheaderlen;
				int fraglen = datalen + fragheaderlen;
				int alloclen = (flags & MSG_MORE) && !(dev->features & NETIF_F_SG) ? (int)mtu : fraglen;
				if (datalen == length + fraggap)
					alloclen += rt->dst.trailer_len;
				unsigned size = (unsigned)alloclen + g.hh_len + 15;
				if (transhdrlen) {
					skb = sock_alloc_send_skb(sk, size, flags & MSG_DONTWAIT, &err);
				} else {
					skb = nullptr;
					if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_send_limit)
						skb = sock_wmalloc(sk, size, 1, sk->sk_alloc_gfp);
					if (!skb)
						err = -ENOBUFS;
				}
				if (!skb) {
					skb = prev;
					goto error;
				}
				skb->checksum_state = csummode;
				skb->checksum = 0;
				cork_reserve(skb, g, exthdrlen);
				char *data = (char *)skb_put(skb, (unsigned)fraglen);
				skb->network_header = (unsigned char *)data + exthdrlen;
				skb->transport_header = skb->network_header + fragheaderlen;
				// transhdrlen counts the room before the header too.
				data += fragheaderlen;
				if (fraggap) {
					if (cork_move_gap(prev, skb, data + transhdrlen, maxfraglen, fraggap)) {
						kfree_skb(skb);
						err = -ENOMEM;
						goto error;
					}
					data += fraggap;
				}
				copy = datalen - transhdrlen - fraggap;
				if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
					kfree_skb(skb);
					err = -EFAULT;
					goto error;
				}
				offset += copy;
				length -= datalen - fraggap;
				transhdrlen = 0;
				exthdrlen = 0;
				csummode = CHECKSUM_NONE;
				__skb_queue_tail(queue, skb);
				continue;
			}
			if (copy > length)
				copy = length;
			// A private queue's piece has room for the few bytes
			// an MTU that is not 8-aligned leaves (see the 15
			// spare bytes of its allocation).
			if (!(dev->features & NETIF_F_SG) || !own) {
				unsigned off = skb->len;
				if (getfrag(from, (char *)skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
					__skb_trim(skb, off);
					err = -EFAULT;
					goto error;
				}
			} else if ((err = cork_append_to_page(sk, skb, getfrag, from, offset, &copy))) {
				goto error;
			}
			offset += copy;
			length -= copy;
		}
	}
	return 0;
error:
	cork->cork_length -= (unsigned)length;
	ipv4_count(sk->sk_net, IPSTATS_OutDiscards);
	return err;
}

KAPI int ip_append_data(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
			struct ipcm_cookie *ipc, struct rtable *rt, unsigned int flags)
{
	return ip_append_data_to(sk, &sk->sk_write_queue, inet_sk(sk), getfrag, from, length, transhdrlen, ipc, rt,
				 flags);
}

KAPI ssize_t ip_append_page(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;
	struct rtable *rt = inet->cork_rt;
	struct ipv4_options *opt = (inet->cork_flags & IPCORK_OPT) ? inet->cork_opt : nullptr;
	struct net_device *dev = rt->dst.dev;
	if (!(dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;
	unsigned mtu = inet->cork_fragsize;
	const cork_geometry g = cork_geometry_of(dev, opt, mtu);
	const int fragheaderlen = g.fragheaderlen, maxfraglen = g.maxfraglen;
	if (inet->cork_length + size > 0xFFFFu - (unsigned)fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dport, mtu);
		return -EMSGSIZE;
	}
	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	if (!skb)
		return -EINVAL;
	inet->cork_length += (unsigned)size;
	if (sk->sk_protocol == IPPROTO_UDP && (dev->features & NETIF_F_UFO)) {
		skb_shinfo(skb)->gso_size = (u16)(mtu - (unsigned)fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	int err = 0;
	while (size > 0) {
		int len;
		if (skb_is_gso(skb)) {
			len = (int)size;
		} else {
			len = (int)mtu - (int)skb->len;
			if (len < (int)size)
				len = maxfraglen - (int)skb->len;
		}
		if (len <= 0) {
			// A header-only piece; the page bytes follow it.
			struct sk_buff *prev = skb;
			int fraggap = (int)prev->len - maxfraglen;
			skb = sock_wmalloc(sk, (unsigned long)(fragheaderlen + (int)g.hh_len + fraggap + 15), 1,
					   sk->sk_alloc_gfp);
			if (!skb) {
				skb = prev;
				err = -ENOBUFS;
				goto error;
			}
			skb->checksum_state = CHECKSUM_NONE;
			skb->checksum = 0;
			cork_reserve(skb, g, 0);
			char *data = (char *)skb_put(skb, (unsigned)(fragheaderlen + fraggap));
			skb_reset_network_header(skb);
			skb->transport_header = skb->network_header + fragheaderlen;
			if (fraggap && cork_move_gap(prev, skb, data + fragheaderlen, maxfraglen, fraggap)) {
				kfree_skb(skb);
				skb = prev;
				err = -ENOMEM;
				goto error;
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}
		if (len > (int)size)
			len = (int)size;
		struct skb_shared_info *sh = skb_shinfo(skb);
		int i = sh->nr_frags;
		skb_frag_t *last = i ? &sh->frags[i - 1] : nullptr;
		if (last && last->page == page && last->page_offset + last->size == (unsigned)offset) {
			last->size += (u32)len;
		} else if (i < MAX_SKB_FRAGS) {
			get_page(page);
			frag_set(&sh->frags[i], page, (unsigned)offset, (unsigned)len);
			sh->nr_frags++;
		} else {
			err = -EMSGSIZE;
			goto error;
		}
		if (skb->checksum_state == CHECKSUM_NONE) {
			u32 csum = csum_partial((const char *)page_address(page) + offset, len, 0);
			skb->checksum = csum_block_add(skb->checksum, csum, (int)skb->len);
		}
		skb->len += (unsigned)len;
		skb->paged_len += (unsigned)len;
		skb->truesize += (unsigned)len;
		atomic_add(len, &sk->sk_wmem_alloc);
		offset += len;
		size -= (size_t)len;
	}
	return 0;
error:
	inet->cork_length -= (unsigned)size;
	ipv4_count(sk->sk_net, IPSTATS_OutDiscards);
	return err;
}

int ip_push_frames_of(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = cork->cork_rt;
	int err = 0;
	struct sk_buff *skb = __skb_dequeue(queue);
	if (skb) {
		if (skb->data < skb->network_header)
			__skb_pull(skb, (unsigned)(skb->network_header - skb->data));
		// Only the head keeps a header; the rest hang behind it and
		// are charged to the socket through it.
		unsigned nhlen = (unsigned)(skb->transport_header - skb->network_header);
		struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
		while (struct sk_buff *tmp = __skb_dequeue(queue)) {
			__skb_pull(tmp, nhlen);
			tmp->next = nullptr;
			*tail = tmp;
			tail = &tmp->next;
			skb->len += tmp->len;
			skb->paged_len += tmp->len;
			skb->truesize += tmp->truesize;
			if (tmp->owner_sock)
				__sock_put(tmp->owner_sock);
			tmp->destructor = nullptr;
			tmp->owner_sock = nullptr;
		}
		if (inet->pmtudisc < IP_PMTUDISC_DO)
			skb->fragment_ok = 1;
		bool df = inet->pmtudisc >= IP_PMTUDISC_DO ||
			  (skb->len <= dst_mtu(&rt->dst) && inet->pmtudisc == IP_PMTUDISC_WANT &&
			   !(rt->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU)));
		int ttl;
		if (rt->rt_flags & RTCF_MULTICAST)
			ttl = inet->mc_ttl;
		else if (inet->uc_ttl >= 0)
			ttl = inet->uc_ttl;
		else if (rt->dst.metrics[RTAX_HOPLIMIT - 1])
			ttl = (int)rt->dst.metrics[RTAX_HOPLIMIT - 1];
		else // the route's environment: a shared control socket answers for all
			ttl = net_ipv4(dev_net(rt->dst.dev))->sysctl_ip_default_ttl;
		auto *iph = (struct iphdr *)skb->data;
		iph->version = 4;
		iph->ihl = 5;
		if (cork->cork_flags & IPCORK_OPT) {
			iph->ihl = (u8)(iph->ihl + cork->cork_opt->opt_len / 4);
			ip_options_build(skb, cork->cork_opt, cork->cork_addr, rt, 0);
		}
		iph->tos = inet->tos;
		iph->tot_len = htons((u16)skb->len);
		iph->frag_off = df ? htons(IP_DF) : 0;
		ip_select_ident(iph, &rt->dst, sk);
		iph->ttl = (u8)ttl;
		iph->protocol = sk->sk_protocol;
		iph->saddr = rt->rt_src;
		iph->daddr = rt->rt_dst;
		skb->priority = sk->sk_priority;
		skb->dst = &rt->dst; // the record's reference goes with the datagram
		cork->cork_rt = nullptr;
		skb->protocol = htons(ETH_P_IP);
		// Counted where the route goes, as a shared control socket's
		// messages are each environment's own.
		struct net *net = dev_net(rt->dst.dev);
		if (iph->protocol == IPPROTO_ICMP) {
			if (skb_headlen(skb) > nhlen)
				icmp_out_count(net, skb->transport_header[0]);
			else
				ipv4_count(net, ICMP_OutMsgs);
		}
		err = ip_local_out(skb);
		if (err > 0)
			err = inet->recverr ? (err == NET_XMIT_CN ? 0 : -ENOBUFS) : 0;
		if (err)
			ipv4_count(net, IPSTATS_OutDiscards);
	}
	cork_put_route(cork);
	return err;
}

KAPI int ip_push_pending_frames(struct sock *sk)
{
	int err = ip_push_frames_of(sk, &sk->sk_write_queue, inet_sk(sk));
	ip_cork_release(inet_sk(sk));
	return err;
}

void ip_flush_frames_of(struct sk_buff_head *queue, struct inet_cork *cork)
{
	while (struct sk_buff *skb = __skb_dequeue_tail(queue))
		kfree_skb(skb);
	cork_put_route(cork);
}

KAPI void ip_flush_pending_frames(struct sock *sk)
{
	ip_flush_frames_of(&sk->sk_write_queue, inet_sk(sk));
	ip_cork_release(inet_sk(sk));
}

// The options a reply carries, with room for their bytes.
struct ip_reply_opts {
	struct ipv4_options opt;
	unsigned char data[MAX_IPOPTLEN];
};

KAPI void ip_send_reply(struct sock *sk, struct sk_buff *skb, struct ip_reply_arg *arg, unsigned int len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = skb_rtable(skb);
	struct ip_reply_opts replyopts;
	if (ip_options_echo(&replyopts.opt, skb))
		return;
	struct ipcm_cookie ipc = {rt->rt_src, 0, nullptr};
	__be32 daddr = rt->rt_src;
	if (replyopts.opt.opt_len) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.srr_off)
			daddr = replyopts.opt.final_dst;
	}
	// The environment is the received packet's: its input route names it
	// even after the receiving device left the buffer.
	struct net *net = dev_net(rt->dst.dev);
	const struct iphdr *iph = ip_hdr(skb);
	const auto *ports = (const __be16 *)skb->transport_header;
	struct flowi fl = {};
	fl.out_ifindex = arg->bound_dev_if;
	fl.daddr = daddr;
	fl.saddr = iph->daddr;
	fl.tos = RT_TOS(iph->tos);
	fl.proto = sk->sk_protocol;
	fl.fl_ip_sport = ports[1];
	fl.fl_ip_dport = ports[0];
	struct rtable *out;
	if (ip_route_output_key(net, &out, &fl))
		return;
	{
		SpinBhGuard g(&sk->sk_owner_lock.slock);
		inet->tos = iph->tos;
		sk->sk_priority = skb->priority;
		sk->sk_protocol = iph->protocol;
		sk->sk_bound_ifindex = arg->bound_dev_if;
		int err = ip_append_data(sk, ip_reply_glue_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, out,
					 MSG_DONTWAIT);
		struct sk_buff *reply = skb_peek(&sk->sk_write_queue);
		if (!err && reply) {
			if (arg->csumoffset >= 0)
				*((__sum16 *)reply->transport_header + arg->csumoffset) =
					csum_fold(csum_add(reply->checksum, arg->csum));
			reply->checksum_state = CHECKSUM_NONE;
			(void)ip_push_pending_frames(sk);
		} else {
			ip_flush_pending_frames(sk);
		}
	}
	ip_rt_put(out);
}
