// Netpoll: a kernel client's UDP over IPv4 on one Ethernet device without
// the stack. Sending calls the driver with interrupts off and only tries
// its transmit lock, so it works from any context, also one that
// interrupted the driver; what the driver does not take waits on the
// device's queue for a work item. Received ARP requests for the client's
// address are answered while trapped; the client's UDP port is fed to its
// hook; while trapped nothing else reaches the stack.
#include <kavix/netpoll.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/if_arp.h>
#include <kavix/ip.h>
#include <kavix/udp.h>
#include <kavix/inet.h>
#include <asm/irqflags.h>
#include <kavix/interrupt.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/checksum.h>
#include <net/net_namespace.h>

// Room for 1460 bytes of data behind UDP, IPv4 and Ethernet headers.
#define MAX_UDP_CHUNK 1460
#define MAX_SKBS 32
#define MAX_QUEUE_DEPTH (MAX_SKBS / 2)
// For 1460 data bytes this is 1460 + 8 + 20 + 14 = 1502, the headers being UDP, IPv4 without
// options, and Ethernet. Pool buffers have this size whatever length is asked of find_skb.
#define MAX_SKB_SIZE (MAX_UDP_CHUNK + sizeof(struct udphdr) + sizeof(struct iphdr) + sizeof(struct ethhdr))
static_assert(MAX_SKB_SIZE == 1502);

// A reserve shared by the clients of all devices, used by find_skb when an atomic allocation
// fails. Its lock is set up in netpoll_init.
static struct sk_buff_head skb_pool;
// A count, not a flag, so traps nest: poll_one_napi raises it for one poll while a client may hold
// it too. Each raise needs its matching drop.
static atomic_t trapped;

// With 1000 / 50 = 20 tries, a blocked send spends at least 1 ms in delays, with interrupts off,
// before it gives up and queues.
#define USEC_PER_POLL 50
#define NETPOLL_RX_TRIES (1000 / USEC_PER_POLL) // one tick of tries

KAPI int netpoll_trap(void) { return atomic_read(&trapped); }

KAPI void netpoll_set_trap(int trap)
{
	if (trap)
		atomic_inc(&trapped);
	else
		atomic_dec(&trapped);
}

// ---- the transmit queue's work -----------------------------------------------------------

static void queue_process(struct work_struct *work)
{
	// The work is embedded in the delayed work inside netpoll_info, so the pointer handed in leads
	// back to the whole structure.
	struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_work.work);
	while (struct sk_buff *skb = skb_dequeue(&npinfo->txq)) {
		struct net_device *dev = skb->dev;
		// A device that is gone or down will not take the buffer later either, so it is dropped
		// rather than retried.
		if (!netif_device_present(dev) || !netif_running(dev)) {
			kfree_skb(skb);
			continue;
		}
		unsigned long flags;
		// Interrupts go off before the lock is taken, so no interrupt on this processor can find
		// the transmit lock held by the code it interrupted.
		local_irq_save(flags);
		netif_tx_lock(dev);
		if (netif_queue_stopped(dev) || dev->hard_start_xmit(skb, dev) != NETDEV_TX_OK) {
			// Back to the head, so the order of sending is kept. While it waits there,
			// netpoll_send_skb finds the queue non-empty and appends behind it instead of
			// overtaking. The work runs again a tenth of a second later.
			skb_queue_head(&npinfo->txq, skb);
			netif_tx_unlock(dev);
			local_irq_restore(flags);
			schedule_delayed_work(&npinfo->tx_work, HZ / 10);
			return;
		}
		netif_tx_unlock(dev);
		local_irq_restore(flags);
	}
}

// ---- polling -----------------------------------------------------------------------------

static int poll_one_napi(struct netpoll_info *npinfo, struct napi_struct *napi, int budget)
{
	// An instance that nobody scheduled has nothing to poll and costs no budget.
	if (!test_bit(NAPI_STATE_SCHED, &napi->state))
		return budget;
	npinfo->rx_flags |= NETPOLL_RX_DROP;
	// Raised just for the poll, so that packets the driver delivers from inside it are consumed by
	// __netpoll_rx and do not enter the stack from this context.
	atomic_inc(&trapped);
	int work = napi->poll(napi, budget);
	atomic_dec(&trapped);
	npinfo->rx_flags &= ~NETPOLL_RX_DROP;
	// What is left goes to the next instance: with 16 given and 5 packets handled, the next one
	// gets 11. At 0 poll_napi stops.
	return budget - work;
}

static void poll_napi(struct netpoll *np)
{
	struct netpoll_info *npinfo = np->dev->npinfo;
	int budget = 16;
	struct napi_struct *napi;
	list_for_each_entry(napi, &np->dev->napi_list, dev_list) {
		// The owner test comes first because this processor may have interrupted that very poll.
		// The lock is only tried, since waiting for a holder that cannot run until we return would
		// never end.
		if (napi->poll_owner != (int)smp_processor_id() && spin_trylock(&napi->poll_lock)) {
			budget = poll_one_napi(npinfo, napi, budget);
			spin_unlock(&napi->poll_lock);
			if (!budget)
				break;
		}
	}
}

// Declared early because the calls form a circle: arp_reply needs a buffer from find_skb, which
// may call netpoll_poll, which services the ARP queue again. Each request is dequeued before it is
// answered, so the inner round cannot answer it twice.
static void arp_reply(struct sk_buff *skb);

static void service_arp_queue(struct netpoll_info *npi)
{
	while (struct sk_buff *skb = skb_dequeue(&npi->arp_tx)) {
		arp_reply(skb);
		kfree_skb(skb);
	}
}

// This processor's buffers freed from interrupts, released now.
static void zap_completion_queue(void)
{
	struct softnet_data *sd = &__get_cpu_var(softnet_data);
	if (sd->completion_queue) {
		unsigned long flags;
		// Interrupt handlers on this processor add to the list, so it is detached whole with
		// interrupts off and then freed without holding them off. The test above is only a
		// shortcut past that.
		local_irq_save(flags);
		struct sk_buff *clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_restore(flags);
		while (clist) {
			struct sk_buff *skb = clist;
			clist = clist->next;
			// A destructor may not be fit to run in this context. The buffer's count has already
			// dropped to zero, so it gets one reference back for dev_kfree_skb_any to drop, which
			// defers the release again where it must.
			if (skb->destructor) {
				atomic_inc(&skb->users);
				dev_kfree_skb_any(skb);
			} else {
				__kfree_skb(skb);
			}
		}
	}
}

// Drives the device by hand when its interrupts cannot be served. The order matters: the
// controller and the NAPI polls bring in packets and finished transmissions, then the ARP requests
// they queued are answered, then finished buffers are released so that find_skb can allocate
// again.
KAPI void netpoll_poll(struct netpoll *np)
{
	struct net_device *dev = np->dev;
	if (!dev || !netif_running(dev) || !dev->poll_controller)
		return;
	dev->poll_controller(dev);
	if (!list_empty(&dev->napi_list))
		poll_napi(np);
	service_arp_queue(dev->npinfo);
	zap_completion_queue();
}

// ---- buffers -----------------------------------------------------------------------------

static void refill_skbs(void)
{
	unsigned long flags;
	// The lock is held over the whole fill, hence the unlocked queue call below and the atomic
	// allocation. The first failure ends the fill; a later call goes on from the length reached.
	spin_lock_irqsave(&skb_pool.lock, flags);
	while (skb_pool.qlen < MAX_SKBS) {
		struct sk_buff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
		if (!skb)
			break;
		__skb_queue_tail(&skb_pool, skb);
	}
	spin_unlock_irqrestore(&skb_pool.lock, flags);
}

// Returns a buffer with one reference and the reserve bytes free in front, or null. A fresh
// allocation is preferred and the pool is the fallback. Between failures the device is polled to
// get buffers back: the tenth failure gives up, after nine polls.
static struct sk_buff *find_skb(struct netpoll *np, int len, int reserve)
{
	int count = 0;
	for (;;) {
		zap_completion_queue();
		refill_skbs();
		struct sk_buff *skb = alloc_skb((unsigned)len, GFP_ATOMIC);
		if (!skb)
			skb = skb_dequeue(&skb_pool);
		if (skb) {
			atomic_set(&skb->users, 1);
			skb_reserve(skb, reserve);
			return skb;
		}
		if (++count >= 10)
			return nullptr;
		netpoll_poll(np);
	}
}

// Whether this processor is inside a poll of one of the device's NAPI
// instances (sending from there could re-enter it).
static bool netpoll_owner_active(struct net_device *dev)
{
	struct napi_struct *napi;
	list_for_each_entry(napi, &dev->napi_list, dev_list)
		if (napi->poll_owner == (int)smp_processor_id())
			return true;
	return false;
}

// Takes over the buffer in every case: it is dropped, handed to the driver or put on txq. The
// caller must not touch it afterwards.
static void netpoll_send_skb(struct netpoll *np, struct sk_buff *skb)
{
	struct net_device *dev = np->dev;
	struct netpoll_info *npinfo = np->dev->npinfo;
	if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
		kfree_skb(skb);
		return;
	}
	int status = NETDEV_TX_BUSY;
	// Buffers already waiting must go first, so a non-empty queue sends this one to its end. The
	// same happens inside a NAPI poll of this device on this processor.
	if (skb_queue_len(&npinfo->txq) == 0 && !netpoll_owner_active(dev)) {
		unsigned long flags;
		local_irq_save(flags);
		for (unsigned long tries = NETPOLL_RX_TRIES; tries > 0; --tries) {
			// Only tried, because the holder may be the code this call interrupted on the same
			// processor.
			if (netif_tx_trylock(dev)) {
				if (!netif_queue_stopped(dev))
					status = dev->hard_start_xmit(skb, dev);
				// Released before the poll below, which runs driver code of its own and may free
				// room in a stopped queue for the next try.
				netif_tx_unlock(dev);
				if (status == NETDEV_TX_OK)
					break;
			}
			netpoll_poll(np);
			udelay(USEC_PER_POLL);
		}
		local_irq_restore(flags);
	}
	if (status != NETDEV_TX_OK) {
		// Also reached when no try was made at all, since status starts as busy. The work then
		// sends from process context, where it can wait for the lock.
		skb_queue_tail(&npinfo->txq, skb);
		schedule_delayed_work(&npinfo->tx_work, 0);
	}
}

KAPI void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
	// For 100 bytes of data the total is 142 and find_skb reserves 42 in front. The data goes in
	// first and each header is pushed before it, from UDP outwards, using up exactly that reserve.
	int total_len = len + (int)sizeof(struct udphdr) + (int)sizeof(struct iphdr) + (int)sizeof(struct ethhdr);
	int udp_len = len + (int)sizeof(struct udphdr);
	struct sk_buff *skb = find_skb(np, total_len, total_len - len);
	if (!skb)
		return;
	memcpy(skb->data, msg, (size_t)len);
	skb->len += (unsigned)len;
	skb->tail += len;

	skb_push(skb, sizeof(struct udphdr));
	skb_reset_transport_header(skb);
	struct udphdr *udph = (struct udphdr *)skb->data;
	// Ports and IP addresses are kept in host order in struct netpoll and converted only here.
	udph->source = htons(np->local_port);
	udph->dest = htons(np->remote_port);
	udph->len = htons((u16)udp_len);
	// The field lies inside the range summed next, so it has to be zero first.
	udph->check = 0;
	udph->check = csum_tcpudp_magic(htonl(np->local_ip), htonl(np->remote_ip), (u16)udp_len, IPPROTO_UDP,
					csum_partial(udph, udp_len, 0));
	// Zero in this field means that no checksum was made. A computed zero goes out as 0xFFFF,
	// which is equal in one's complement arithmetic.
	if (udph->check == 0)
		udph->check = 0xFFFF;

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb->data;
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = 0;
	// 100 bytes of data give a UDP length of 108 and a total length of 128. The Ethernet header is
	// not counted.
	iph->tot_len = htons((u16)(udp_len + (int)sizeof(struct iphdr)));
	iph->id = 0;
	iph->frag_off = 0;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->check = 0;
	iph->saddr = htonl(np->local_ip);
	iph->daddr = htonl(np->remote_ip);
	iph->check = ip_fast_csum(iph, iph->ihl);

	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	skb_reset_link_header(skb);
	skb->protocol = eth->h_proto = htons(ETH_P_IP);
	memcpy(eth->h_source, np->local_mac, ETH_ALEN);
	memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
	skb->dev = np->dev;
	netpoll_send_skb(np, skb);
}

// ---- receiving ---------------------------------------------------------------------------

static void arp_reply(struct sk_buff *skb)
{
	// Returns silently for a request that is not ours to answer. The buffer stays the caller's:
	// service_arp_queue frees it on every path.
	struct netpoll_info *npinfo = skb->dev->npinfo;
	struct netpoll *np = npinfo ? npinfo->rx_np : nullptr;
	if (!np || np->dev != skb->dev || (skb->dev->flags & IFF_NOARP))
		return;
	// For Ethernet, 8 + 2 * (6 + 4) = 28 bytes: the fixed header, then a hardware and an IPv4
	// address for the sender and for the target. All of it must be linear before it is read by
	// pointer.
	unsigned size = sizeof(struct arphdr) + 2 * ((unsigned)skb->dev->addr_len + 4);
	if (!pskb_may_pull(skb, size))
		return;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	struct arphdr *arp = (struct arphdr *)skb->network_header;
	if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
	    arp->ar_pro != htons(ETH_P_IP) || arp->ar_op != htons(ARPOP_REQUEST))
		return;
	unsigned char *arp_ptr = (unsigned char *)(arp + 1);
	unsigned char *sha = arp_ptr;
	arp_ptr += skb->dev->addr_len;
	__be32 sip, tip;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4 + skb->dev->addr_len; // past the target's hardware address
	memcpy(&tip, arp_ptr, 4);
	u32 target = ntohl(tip);
	// Loopback (127 in the top byte) and multicast (top four bits 1110) targets are not answered,
	// nor is an address other than the client's.
	if (target >> 24 == 127 || (target & 0xf0000000) == 0xe0000000 || target != np->local_ip)
		return;

	struct net_device *dev = skb->dev;
	int hlen = LL_RESERVED_SPACE(np->dev), tlen = 0;
	struct sk_buff *send_skb = find_skb(np, (int)size + hlen + tlen, hlen);
	if (!send_skb)
		return;
	// Set while the buffer is still empty, so it marks the start of the ARP header and stays right
	// when the link header is pushed in front.
	skb_reset_network_header(send_skb);
	arp = (struct arphdr *)skb_put(send_skb, size);
	send_skb->dev = dev;
	send_skb->protocol = htons(ETH_P_ARP);
	if (dev_hard_header(send_skb, dev, ETH_P_ARP, sha, np->local_mac, send_skb->len) < 0) {
		kfree_skb(send_skb);
		return;
	}
	// The roles are swapped: the address asked for becomes the sender, with the device's hardware
	// address, and the asker becomes the target.
	arp->ar_hrd = htons(np->dev->type);
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = np->dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons(ARPOP_REPLY);
	arp_ptr = (unsigned char *)(arp + 1);
	memcpy(arp_ptr, np->dev->address, np->dev->addr_len);
	arp_ptr += np->dev->addr_len;
	memcpy(arp_ptr, &tip, 4);
	arp_ptr += 4;
	memcpy(arp_ptr, sha, np->dev->addr_len);
	arp_ptr += np->dev->addr_len;
	memcpy(arp_ptr, &sip, 4);
	netpoll_send_skb(np, send_skb);
}

// Returns 1 when the buffer was taken, and the caller must then leave it alone, or 0 when it
// should go on to the stack. Whatever does not match goes to out, where the trap decides between
// the two.
KAPI int __netpoll_rx(struct sk_buff *skb)
{
	struct netpoll_info *npi = skb->dev->npinfo;
	struct netpoll *np = npi->rx_np;
	if (!np || skb->dev->type != ARPHRD_ETHER)
		goto out;
	// Only queued here; netpoll_poll sends the answer, so the receive path itself does not
	// transmit.
	if (skb->protocol == htons(ETH_P_ARP) && atomic_read(&trapped)) {
		skb_queue_tail(&npi->arp_tx, skb);
		return 1;
	}
	{
		// A shared buffer is refused because the pulls and the trim below would alter it under its
		// other holder.
		if (skb->protocol != htons(ETH_P_IP) || skb->packet_kind == PACKET_OTHERHOST || skb_shared(skb))
			goto out;
		if (!pskb_may_pull(skb, sizeof(struct iphdr)))
			goto out;
		struct iphdr *iph = (struct iphdr *)skb->data;
		if (iph->ihl < 5 || iph->version != 4)
			goto out;
		if (!pskb_may_pull(skb, iph->ihl * 4u))
			goto out;
		// Read again because the pull may have moved the header to new memory; the same holds
		// after the trim.
		iph = (struct iphdr *)skb->data;
		if (ip_fast_csum(iph, iph->ihl) != 0)
			goto out;
		unsigned len = ntohs(iph->tot_len);
		if (skb->len < len || len < iph->ihl * 4u)
			goto out;
		// Cuts off link padding. A total length of 33 in a 46-byte Ethernet payload loses its last
		// 13 bytes, which would otherwise count as data.
		if (pskb_trim(skb, len))
			goto out;
		iph = (struct iphdr *)skb->data;
		if (iph->protocol != IPPROTO_UDP)
			goto out;
		unsigned ulen = len - iph->ihl * 4u;
		struct udphdr *uh = (struct udphdr *)((char *)iph + iph->ihl * 4);
		if (ulen != ntohs(uh->len))
			goto out;
		// A zero checksum means the sender made none, so there is nothing to verify.
		if (uh->check &&
		    csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)ulen, IPPROTO_UDP, csum_partial(uh, (int)ulen, 0)))
			goto out;
		// A zero address or port in the client's settings matches everything, here and in the next
		// two tests.
		if (np->local_ip && np->local_ip != ntohl(iph->daddr))
			goto out;
		if (np->remote_ip && np->remote_ip != ntohl(iph->saddr))
			goto out;
		if (np->local_port && np->local_port != ntohs(uh->dest))
			goto out;
		// The hook gets a pointer into the buffer, which is freed right after, so it must copy
		// what it wants to keep.
		np->rx_hook(np, ntohs(uh->source), (char *)(uh + 1), (int)(ulen - sizeof(struct udphdr)));
		kfree_skb(skb);
		return 1;
	}
out:
	if (atomic_read(&trapped)) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

// ---- configuration -----------------------------------------------------------------------

static void print_ip(struct netpoll *np, const char *what, u32 ip)
{
	printk(KERN_INFO "%s: %s %d.%d.%d.%d\n", np->name, what, ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
	       ip & 0xff);
}

KAPI void netpoll_print_options(struct netpoll *np)
{
	DECLARE_MAC_BUF(mac);
	printk(KERN_INFO "%s: local port %d\n", np->name, np->local_port);
	print_ip(np, "local IP", np->local_ip);
	printk(KERN_INFO "%s: interface %s\n", np->name, np->dev_name);
	printk(KERN_INFO "%s: remote port %d\n", np->name, np->remote_port);
	print_ip(np, "remote IP", np->remote_ip);
	printk(KERN_INFO "%s: remote ethernet address %s\n", np->name, print_mac(mac, np->remote_mac));
}

// Reads local-port@local-ip/device,remote-port@remote-ip/remote-mac. An empty port, local address,
// device or MAC keeps what the caller had preset. The string is cut up in place, and fields parsed
// before a failure stay changed.
KAPI int netpoll_parse_options(struct netpoll *np, char *opt)
{
	char *cur = opt, *delim;
	if (*cur != '@') {
		delim = strchr(cur, '@');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		np->local_port = (u16)simple_strtol(cur, nullptr, 10);
		cur = delim;
	}
	cur++;
	if (*cur != '/') {
		delim = strchr(cur, '/');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		np->local_ip = ntohl(in_aton(cur));
		cur = delim;
	}
	cur++;
	if (*cur != ',') {
		delim = strchr(cur, ',');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		strlcpy(np->dev_name, cur, sizeof(np->dev_name));
		cur = delim;
	}
	cur++;
	if (*cur != '@') {
		delim = strchr(cur, '@');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		np->remote_port = (u16)simple_strtol(cur, nullptr, 10);
		cur = delim;
	}
	cur++;
	delim = strchr(cur, '/');
	if (!delim)
		goto parse_failed;
	*delim = 0;
	np->remote_ip = ntohl(in_aton(cur));
	cur = delim + 1;
	if (*cur != 0) {
		for (int i = 0; i < ETH_ALEN; i++) {
			char *end;
			np->remote_mac[i] = (u8)simple_strtoul(cur, &end, 16);
			// The first five bytes must each be followed by a colon; what follows the sixth is not
			// looked at.
			if (i < ETH_ALEN - 1) {
				if (*end != ':')
					goto parse_failed;
				cur = end + 1;
			}
		}
	}
	netpoll_print_options(np);
	return 0;

parse_failed:
	printk(KERN_INFO "%s: couldn't parse config at %s!\n", np->name, cur);
	return -1;
}

// On success np holds a reference on the device and one on its netpoll_info until netpoll_cleanup.
// On failure both are given back and np->dev is null again. The caller must have set local_ip. It
// sleeps, so process context is required.
KAPI int netpoll_setup(struct netpoll *np)
{
	struct net_device *ndev = dev_get_by_name(&init_net, np->dev_name);
	if (!ndev) {
		printk(KERN_ERR "%s: %s doesn't exist, aborting.\n", np->name, np->dev_name);
		return -ENODEV;
	}
	np->dev = ndev;
	struct netpoll_info *npinfo = ndev->npinfo;
	// Remembers whether this call made the structure, which tells the release path to free it or
	// just to drop a count.
	bool own_info = !npinfo;
	int err;
	if (own_info) {
		npinfo = (struct netpoll_info *)kmalloc(sizeof(*npinfo), GFP_KERNEL);
		if (!npinfo) {
			err = -ENOMEM;
			goto release;
		}
		npinfo->rx_flags = 0;
		npinfo->rx_np = nullptr;
		spin_lock_init(&npinfo->rx_lock);
		skb_queue_head_init(&npinfo->arp_tx);
		skb_queue_head_init(&npinfo->txq);
		INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
		atomic_set(&npinfo->refcnt, 1);
	} else {
		atomic_inc(&npinfo->refcnt);
	}
	if (!ndev->poll_controller) {
		printk(KERN_ERR "%s: %s doesn't support polling, aborting.\n", np->name, np->dev_name);
		err = -ENOTSUPP;
		goto release;
	}
	if (!netif_running(ndev)) {
		printk(KERN_INFO "%s: device %s not up yet, forcing it\n", np->name, np->dev_name);
		rtnl_lock();
		err = dev_open(ndev);
		rtnl_unlock();
		if (err) {
			printk(KERN_ERR "%s: failed to open %s\n", np->name, ndev->name);
			goto release;
		}
		// Waits at most four seconds for a carrier and then goes on without one.
		unsigned long atleast = jiffies + HZ / 10, atmost = jiffies + 4 * HZ;
		while (!netif_carrier_ok(ndev)) {
			if (time_after(jiffies, atmost)) {
				printk(KERN_NOTICE "%s: timeout waiting for carrier\n", np->name);
				break;
			}
			cond_resched();
		}
		// A carrier at once may be a driver that always reports one.
		if (time_before(jiffies, atleast)) {
			printk(KERN_NOTICE "%s: carrier detect appears untrustworthy, waiting 4 seconds\n",
			       np->name);
			msleep(4000);
		}
	}
	if (is_zero_ether_addr(np->local_mac) && ndev->addr_len == ETH_ALEN)
		memcpy(np->local_mac, ndev->address, ETH_ALEN);
	if (!np->local_ip) {
		// A device's IPv4 addresses come with the IPv4 layer's device
		// records (ip_ptr); a device without one has none to offer.
		printk(KERN_ERR "%s: no IP address for %s, aborting\n", np->name, np->dev_name);
		err = -EDESTADDRREQ;
		goto release;
	}
	// A client without a hook only sends, so it leaves the device's receiving client as it is.
	if (np->rx_hook) {
		unsigned long flags;
		spin_lock_irqsave(&npinfo->rx_lock, flags);
		npinfo->rx_flags |= NETPOLL_RX_ENABLED;
		npinfo->rx_np = np;
		spin_unlock_irqrestore(&npinfo->rx_lock, flags);
	}
	refill_skbs();
	// Published last, once every field is set, so the receive path cannot meet a half-built
	// structure. The wait lets readers that began before this point finish.
	ndev->npinfo = npinfo;
	synchronize_rcu();
	return 0;

release:
	if (own_info)
		kfree(npinfo);
	else
		atomic_dec(&npinfo->refcnt);
	np->dev = nullptr;
	dev_put(ndev);
	return err;
}

KAPI void netpoll_cleanup(struct netpoll *np)
{
	if (np->dev) {
		struct netpoll_info *npinfo = np->dev->npinfo;
		if (npinfo) {
			// Under rx_lock the hook's owner is withdrawn first, before anything it depends on
			// goes away. Other clients of the device keep their registration.
			if (npinfo->rx_np == np) {
				unsigned long flags;
				spin_lock_irqsave(&npinfo->rx_lock, flags);
				npinfo->rx_np = nullptr;
				npinfo->rx_flags &= ~NETPOLL_RX_ENABLED;
				spin_unlock_irqrestore(&npinfo->rx_lock, flags);
			}
			if (atomic_dec_and_test(&npinfo->refcnt)) {
				skb_queue_purge(&npinfo->arp_tx);
				skb_queue_purge(&npinfo->txq);
				cancel_delayed_work_sync(&npinfo->tx_work);
				// A buffer the work took off the queue and did not send.
				__skb_queue_purge(&npinfo->txq);
				np->dev->npinfo = nullptr;
				kfree(npinfo);
			}
		}
		dev_put(np->dev);
	}
	// Makes a second cleanup, or one after a failed setup, do nothing.
	np->dev = nullptr;
}

// Runs as a core initcall so that the pool's lock and list exist before clients set themselves up.
static int __init netpoll_init(void)
{
	skb_queue_head_init(&skb_pool);
	return 0;
}
core_initcall(netpoll_init);
