// Packet sockets: the frames of network devices for privileged programs.
// A socket hooks a protocol handler into the device layer for its bound
// protocol and device; received frames pass the socket filter and are
// queued as buffers or written into a receive ring the program maps.
// A socket of an environment sees only its environment's frames.
#include <kavix/kernel.h>
#include <kavix/if_packet.h>
#include <kavix/if_ether.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/filter.h>
#include <kavix/notifier.h>
#include <kavix/capability.h>
#include <kavix/sockios.h>
#include <kavix/netfilter.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/ktime.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/poll.h>
#include <kavix/beancounter.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <asm/uaccess.h>

namespace {

struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short addr_len;
	unsigned char addr[32];
};

struct packet_sock : sock {
	struct packet_stats_record stats;
	unsigned long *ring_blocks; // kernel addresses of the blocks
	unsigned int ring_head;
	unsigned int block_frames;
	unsigned int ring_frame_size;
	unsigned int ring_last;
	unsigned int block_order;
	unsigned int block_pages;
	unsigned int ring_block_count;
	atomic_t map_count;
	int copy_threshold;
	struct packet_type hook;
	spinlock_t bind_spin;
	unsigned char hooked : 1, want_aux : 1, report_orig_dev : 1;
	int ifindex;
	__be16 bound_proto;
	struct packet_mclist *memberships;
};

struct packet_sock *pkt_sk(struct sock *sk) { return static_cast<struct packet_sock *>(sk); }

// The control block of a queued frame.
struct packet_cb {
	unsigned int orig_len;
	union {
		struct link_sockaddr ll;
		struct devname_sockaddr pkt;
	} sa;
};
static_assert(sizeof(struct packet_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));
struct packet_cb *PACKET_CB(struct sk_buff *skb) { return (struct packet_cb *)skb->control_block; }

constexpr unsigned DGRAM_OFFSET = 80; // the ring header rounded to 64, plus 16

struct hlist_head packet_sklist;
DEFINE_RWLOCK(packet_sklist_lock);

struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.owner = nullptr,
	.name = "PACKET",
};

// Frames looped back by the stack are not the wire's; a socket outside
// the host sees only its own environment's frames.
bool packet_env_drops(struct sock *sk, const struct sk_buff *skb)
{
	return skb->packet_kind == PACKET_LOOPBACK ||
	       !(ve_is_super(sk->sk_owner_env) || sk->sk_owner_env == skb->owner_env);
}

void packet_nf_reset(struct sk_buff *skb)
{
	dst_release(skb->dst);
	skb->dst = nullptr;
	nf_conntrack_put(skb->conntrack);
	skb->conntrack = nullptr;
	nf_bridge_put(skb->bridge_info);
	skb->bridge_info = nullptr;
}

// ---- hook registration ----

// With bind_spin held.
void register_hook(struct packet_sock *po)
{
	if (po->hooked)
		return;
	sock_hold(po);
	dev_add_pack(&po->hook);
	po->hooked = 1;
}

// With bind_spin held; the caller drops the hook's reference.
bool unregister_hook(struct packet_sock *po)
{
	if (!po->hooked)
		return false;
	po->hooked = 0;
	__dev_remove_pack(&po->hook);
	return true;
}

void report_netdown(struct sock *sk)
{
	sk->sk_err = ENETDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
}

int packet_do_bind(struct sock *sk, struct net_device *dev, __be16 protocol)
{
	struct packet_sock *po = pkt_sk(sk);
	SockGuard own(sk);
	bool dropped;
	{
		SpinGuard guard(&po->bind_spin);
		dropped = unregister_hook(po);
	}
	if (dropped) {
		synchronize_net();
		__sock_put(sk);
	}
	SpinGuard guard(&po->bind_spin);
	po->bound_proto = protocol;
	po->hook.type = protocol;
	po->hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;
	if (!protocol)
		return 0;
	if (!dev || (dev->flags & IFF_UP))
		register_hook(po);
	else
		report_netdown(sk);
	return 0;
}

// ---- receiving ----

void count_drop(struct sock *sk)
{
	SpinGuard guard(&sk->sk_receive_queue.lock);
	pkt_sk(sk)->stats.rx_drops++;
}

// Common first steps: the link header for the socket's type, and the
// length the filter keeps (0: the filter drops the frame).
unsigned int packet_prepare(struct sock *sk, struct sk_buff *skb, struct net_device *dev)
{
	if (dev->header_ops) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned)(skb->data - skb->link_header));
		else if (skb->packet_kind == PACKET_OUTGOING)
			skb_pull(skb, (unsigned)(skb->network_header - skb->data));
	}
	unsigned int snaplen = skb->len;
	rcu_read_lock_bh();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter_prog);
	if (filter) {
		unsigned int res = sk_run_filter(skb, filter->insns, (int)filter->len);
		if (snaplen > res)
			snaplen = res;
	}
	rcu_read_unlock_bh();
	return snaplen;
}

void fill_link_addr(struct link_sockaddr *sll, struct packet_sock *po, struct sk_buff *skb, struct net_device *dev,
		    struct net_device *orig_dev)
{
	sll->family = AF_PACKET;
	sll->hw_type = dev->type;
	sll->protocol = skb->protocol;
	sll->packet_kind = skb->packet_kind;
	sll->ifindex = po->report_orig_dev && orig_dev ? orig_dev->ifindex : dev->ifindex;
	sll->hw_addr_len = (unsigned char)dev_parse_header(skb, sll->hw_addr);
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct packet_sock *po = pkt_sk(sk);
	if (packet_env_drops(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	skb->dev = dev;
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	unsigned int snaplen = packet_prepare(sk, skb, dev);
	if (!snaplen)
		goto drop_n_restore;
	if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk->sk_recv_limit)
		goto drop_n_acct;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		kfree_skb(skb);
		skb = nskb;
	}
	ub_skb_uncharge(skb);
	skb_orphan(skb);
	PACKET_CB(skb)->orig_len = skb->len;
	fill_link_addr(&PACKET_CB(skb)->sa.ll, po, skb, dev, orig_dev);
	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;
	if (ub_sockrcvbuf_charge(sk, skb) < 0)
		goto drop_n_acct;
	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	packet_nf_reset(skb);
	{
		SpinGuard guard(&sk->sk_receive_queue.lock);
		po->stats.rx_packets++;
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	sk->sk_data_ready(sk, (int)skb_len);
	return 0;

drop_n_acct:
	count_drop(sk);
drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
	kfree_skb(skb);
	return 0;
}

unsigned char *ring_frame(struct packet_sock *po, unsigned int index)
{
	unsigned int block = index / po->block_frames, in_block = index % po->block_frames;
	return (unsigned char *)po->ring_blocks[block] + in_block * po->ring_frame_size;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct packet_sock *po = pkt_sk(sk);
	if (packet_env_drops(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	skb->dev = dev;
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	struct sk_buff *copy_skb = nullptr;
	unsigned int status = TP_STATUS_USER | TP_STATUS_LOSING;
	unsigned int link_offset, net_offset, snaplen = packet_prepare(sk, skb, dev);
	unsigned char *frame;
	if (!snaplen)
		goto drop_n_restore;
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;
	if (sk->sk_type == SOCK_DGRAM) {
		link_offset = net_offset = DGRAM_OFFSET;
	} else {
		unsigned int link_len = (unsigned)(skb->network_header - skb->data);
		net_offset = ALIGN(RING_HDRLEN + (link_len < 16 ? 16 : link_len), RING_FRAME_ALIGN);
		link_offset = net_offset - link_len;
	}
	if (link_offset + snaplen > po->ring_frame_size) {
		if (po->copy_threshold &&
		    (unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize < (unsigned)sk->sk_recv_limit) {
			copy_skb = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
			if (copy_skb) {
				if (ub_sockrcvbuf_charge(sk, copy_skb) < 0) {
					kfree_skb(copy_skb);
					copy_skb = nullptr;
					goto ring_is_full;
				}
				skb_set_owner_r(copy_skb, sk);
				// The reader takes the queued copy's source and length
				// from its control block, as for any queued frame.
				PACKET_CB(copy_skb)->orig_len = skb->len;
				fill_link_addr(&PACKET_CB(copy_skb)->sa.ll, po, skb, dev, orig_dev);
			}
		}
		snaplen = po->ring_frame_size > link_offset ? po->ring_frame_size - link_offset : 0;
	}
	spin_lock(&sk->sk_receive_queue.lock);
	frame = ring_frame(po, po->ring_head);
	if (((struct ring_frame_header *)frame)->frame_status != TP_STATUS_KERNEL) {
		spin_unlock(&sk->sk_receive_queue.lock);
		goto ring_is_full;
	}
	po->ring_head = po->ring_head != po->ring_last ? po->ring_head + 1 : 0;
	po->stats.rx_packets++;
	if (copy_skb) {
		status |= TP_STATUS_COPY;
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	if (!po->stats.rx_drops)
		status &= ~TP_STATUS_LOSING;
	spin_unlock(&sk->sk_receive_queue.lock);
	{
		if (skb_copy_bits(skb, 0, frame + link_offset, (int)snaplen))
			snaplen = 0;
		auto *h = (struct ring_frame_header *)frame;
		h->orig_len = skb->len;
		h->stored_len = snaplen;
		h->link_offset = (unsigned short)link_offset;
		h->net_offset = (unsigned short)net_offset;
		struct timeval tv = ktime_to_timeval(skb->stamp ? skb->stamp : ktime_get_real());
		h->stamp_sec = (unsigned)tv.tv_sec;
		h->stamp_usec = (unsigned)tv.tv_usec;
		auto *sll = (struct link_sockaddr *)(frame + RING_ADDR_OFFSET);
		memset(sll, 0, sizeof(*sll));
		fill_link_addr(sll, po, skb, dev, orig_dev);
		smp_mb();
		h->frame_status = status;
		// The data cache needs no flush for the user's view on this
		// processor family; other families flush the frame's pages here.
	}
	sk->sk_data_ready(sk, 0);

drop_n_restore:
	// Only another holder needs the data pointer back: a frame that is
	// itself the queued copy keeps the link header its reader expects.
	if (skb_head != skb->data && skb_shared(skb) && skb != copy_skb) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
	kfree_skb(skb);
	return 0;

ring_is_full:
	count_drop(sk);
	sk->sk_data_ready(sk, 0);
	if (copy_skb)
		kfree_skb(copy_skb);
	copy_skb = nullptr;
	goto drop_n_restore;
}

int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	if (packet_env_drops(sk, skb))
		goto out;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto out;
		kfree_skb(skb);
		skb = nskb;
	}
	packet_nf_reset(skb);
	skb_push(skb, (unsigned)(skb->data - skb->link_header));
	{
		struct devname_sockaddr *spkt = &PACKET_CB(skb)->sa.pkt;
		memset(spkt, 0, sizeof(*spkt));
		spkt->family = dev->type;
		strlcpy(spkt->name, dev->name, sizeof(spkt->name));
		spkt->protocol = skb->protocol;
	}
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
out:
	kfree_skb(skb);
	return 0;
}

// ---- sending ----

// The frame to the device; a queue that refused it (other than by
// congestion notice) gives -ENOBUFS, the frame being gone either way.
int packet_xmit(struct sock *sk, struct sk_buff *skb, struct net_device *dev, __be16 proto, size_t len)
{
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	int err = dev_queue_xmit(skb);
	if (err > 0 && err != NET_XMIT_CN)
		return -ENOBUFS;
	return (int)len;
}

int packet_sendmsg_spkt(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *saddr = (struct devname_sockaddr *)msg->msg_name;
	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < 16)
		return -EINVAL;
	__be16 proto = msg->msg_namelen == (int)sizeof(struct devname_sockaddr) ? saddr->protocol : 0;
	char name[14];
	memcpy(name, saddr->name, 13);
	name[13] = 0;
	struct net_device *dev = dev_get_by_name(sk->sk_net, name);
	if (!dev)
		return -ENODEV;
	int err = -ENETDOWN;
	struct sk_buff *skb = nullptr;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = -EMSGSIZE;
	if (len > (size_t)dev->mtu + dev->hard_header_len)
		goto out;
	err = -ENOBUFS;
	skb = sock_wmalloc(sk, len + LL_RESERVED_SPACE(dev), 0, GFP_KERNEL);
	if (!skb)
		goto out;
	skb_reserve(skb, (int)LL_RESERVED_SPACE(dev));
	skb_reset_network_header(skb);
	if (dev->header_ops) {
		// The user's data begins with the link header.
		skb->data -= dev->hard_header_len;
		skb->tail -= dev->hard_header_len;
		if (len < dev->hard_header_len)
			skb_reset_network_header(skb);
	}
	skb_reset_link_header(skb);
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
	if (err) {
		err = -EFAULT;
		goto out;
	}
	err = packet_xmit(sk, skb, dev, proto, len);
	skb = nullptr;
out:
	dev_put(dev);
	kfree_skb(skb);
	return err;
}

int packet_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	auto *saddr = (struct link_sockaddr *)msg->msg_name;
	int ifindex;
	__be16 proto;
	const unsigned char *addr = nullptr;
	if (!saddr) {
		ifindex = po->ifindex;
		proto = po->bound_proto;
	} else {
		if (msg->msg_namelen < (int)sizeof(struct link_sockaddr) ||
		    msg->msg_namelen < (int)(saddr->hw_addr_len + offsetof(struct link_sockaddr, hw_addr)))
			return -EINVAL;
		ifindex = saddr->ifindex;
		proto = saddr->protocol;
		addr = saddr->hw_addr;
	}
	struct net_device *dev = dev_get_by_index(sk->sk_net, ifindex);
	if (!dev)
		return -ENXIO;
	unsigned int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
	int err = -ENETDOWN;
	struct sk_buff *skb = nullptr;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = -EMSGSIZE;
	if (len > (size_t)dev->mtu + reserve)
		goto out;
	skb = sock_alloc_send_skb(sk, len + LL_RESERVED_SPACE(dev), msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	skb_reserve(skb, (int)LL_RESERVED_SPACE(dev));
	skb_reset_network_header(skb);
	if (sock->type == SOCK_DGRAM && dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned)len) < 0) {
		err = -EINVAL;
		goto out;
	}
	if (sock->type == SOCK_RAW)
		skb_reset_link_header(skb);
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
	if (err) {
		err = -EFAULT;
		goto out;
	}
	if (sock->type == SOCK_RAW && len >= reserve)
		skb->network_header = skb->data + reserve;
	err = packet_xmit(sk, skb, dev, proto, len);
	skb = nullptr;
out:
	dev_put(dev);
	kfree_skb(skb);
	return err;
}

// ---- receiving by the reader ----

int packet_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC))
		return -EINVAL;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	struct packet_cb *cb = PACKET_CB(skb);
	msg->msg_namelen = sock->type == SOCK_PACKET ? (int)sizeof(struct devname_sockaddr)
							  : (int)offsetof(struct link_sockaddr, hw_addr) + cb->sa.ll.hw_addr_len;
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		if (msg->msg_name)
			memcpy(msg->msg_name, &cb->sa, (size_t)msg->msg_namelen);
		if (pkt_sk(sk)->want_aux) {
			struct packet_aux_record aux = {};
			aux.frame_status = TP_STATUS_USER;
			if (skb->checksum_state == CHECKSUM_PARTIAL)
				aux.frame_status |= TP_STATUS_CSUMNOTREADY;
			aux.orig_len = cb->orig_len;
			aux.stored_len = skb->len;
			aux.net_offset = (unsigned short)(skb->network_header - skb->data);
			(void)put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
		}
		err = (int)((flags & MSG_TRUNC) ? skb->len : copied);
	}
	skb_free_datagram(sk, skb);
	return err;
}

// ---- binding and names ----

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (addr_len != 16)
		return -EINVAL;
	char name[15];
	memcpy(name, uaddr->sa_data, 14);
	name[14] = 0;
	struct net_device *dev = dev_get_by_name(sk->sk_net, name);
	if (!dev)
		return -ENODEV;
	int err = packet_do_bind(sk, dev, pkt_sk(sk)->bound_proto);
	dev_put(dev);
	return err;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	auto *sll = (struct link_sockaddr *)uaddr;
	if (addr_len < (int)sizeof(struct link_sockaddr) || sll->family != AF_PACKET)
		return -EINVAL;
	struct net_device *dev = nullptr;
	if (sll->ifindex) {
		dev = dev_get_by_index(sk->sk_net, sll->ifindex);
		if (!dev)
			return -ENODEV;
	}
	int err = packet_do_bind(sk, dev, sll->protocol ? sll->protocol : pkt_sk(sk)->bound_proto);
	if (dev)
		dev_put(dev);
	return err;
}

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	struct sock *sk = sock->sk;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, 14);
	struct net_device *dev = dev_get_by_index(sk->sk_net, pkt_sk(sk)->ifindex);
	if (dev) {
		strncpy(uaddr->sa_data, dev->name, 14);
		dev_put(dev);
	}
	*uaddr_len = 16;
	return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	auto *sll = (struct link_sockaddr *)uaddr;
	sll->family = AF_PACKET;
	sll->ifindex = po->ifindex;
	sll->protocol = po->bound_proto;
	sll->packet_kind = 0;
	struct net_device *dev = dev_get_by_index(sk->sk_net, po->ifindex);
	if (dev) {
		sll->hw_type = dev->type;
		sll->hw_addr_len = dev->addr_len;
		memcpy(sll->hw_addr, dev->address, dev->addr_len > 8 ? 8 : dev->addr_len);
		dev_put(dev);
	} else {
		sll->hw_type = 0;
		sll->hw_addr_len = 0;
	}
	*uaddr_len = (int)offsetof(struct link_sockaddr, hw_addr) + sll->hw_addr_len;
	return 0;
}

// ---- memberships ----

void packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (what > 0)
			(void)dev_mc_add(dev, i->addr, i->addr_len, 0);
		else
			(void)dev_mc_delete(dev, i->addr, i->addr_len, 0);
		break;
	case PACKET_MR_PROMISC:
		dev_set_promiscuity(dev, what);
		break;
	case PACKET_MR_ALLMULTI:
		dev_set_allmulti(dev, what);
		break;
	default:
		break;
	}
}

bool same_membership(const struct packet_mclist *ml, const struct membership_request *mreq)
{
	return ml->ifindex == mreq->ifindex && ml->type == mreq->type && ml->addr_len == mreq->addr_len &&
	       !memcmp(ml->addr, mreq->address, ml->addr_len);
}

int packet_mc_add(struct sock *sk, const struct membership_request *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	RtnlGuard rtnl;
	struct net_device *dev = __dev_get_by_index(sk->sk_net, mreq->ifindex);
	if (!dev)
		return -ENODEV;
	if (mreq->addr_len > dev->addr_len)
		return -EINVAL;
	for (struct packet_mclist *ml = po->memberships; ml; ml = ml->next)
		if (same_membership(ml, mreq)) {
			ml->count++;
			return 0;
		}
	auto *i = (struct packet_mclist *)kmalloc(sizeof(struct packet_mclist), GFP_KERNEL);
	if (!i)
		return -ENOBUFS;
	i->type = mreq->type;
	i->ifindex = mreq->ifindex;
	i->addr_len = mreq->addr_len;
	memcpy(i->addr, mreq->address, i->addr_len);
	i->count = 1;
	i->next = po->memberships;
	po->memberships = i;
	packet_dev_mc(dev, i, 1);
	return 0;
}

int packet_mc_drop(struct sock *sk, const struct membership_request *mreq)
{
	RtnlGuard rtnl;
	for (struct packet_mclist **mlp = &pkt_sk(sk)->memberships, *ml; (ml = *mlp); mlp = &ml->next) {
		if (!same_membership(ml, mreq))
			continue;
		if (--ml->count == 0) {
			*mlp = ml->next;
			struct net_device *dev = __dev_get_by_index(sk->sk_net, ml->ifindex);
			if (dev)
				packet_dev_mc(dev, ml, -1);
			kfree(ml);
		}
		return 0;
	}
	return -EADDRNOTAVAIL;
}

void packet_flush_mclist(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	if (!po->memberships)
		return;
	RtnlGuard rtnl;
	while (struct packet_mclist *ml = po->memberships) {
		po->memberships = ml->next;
		struct net_device *dev = __dev_get_by_index(sk->sk_net, ml->ifindex);
		if (dev)
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
}

// ---- the receive ring ----

void free_ring_blocks(unsigned long *blocks, unsigned int order, unsigned int count)
{
	if (!blocks)
		return;
	for (unsigned int i = 0; i < count; i++)
		if (blocks[i])
			free_pages(blocks[i], order);
	kfree(blocks);
}

int packet_set_ring(struct sock *sk, struct ring_request *req, bool closing)
{
	struct packet_sock *po = pkt_sk(sk);
	unsigned long *pg_vec = nullptr;
	unsigned int order = 0;
	if (req->block_count) {
		if (po->ring_blocks)
			return -EBUSY;
		if ((int)req->block_size <= 0 || req->block_size % PAGE_SIZE)
			return -EINVAL;
		if (req->frame_bytes < (unsigned)RING_HDRLEN || req->frame_bytes % RING_FRAME_ALIGN)
			return -EINVAL;
		unsigned int frames = req->block_size / req->frame_bytes;
		if (!frames || (unsigned long long)frames * req->block_count != req->frame_count)
			return -EINVAL;
		while ((PAGE_SIZE << order) < req->block_size)
			order++;
		// A count whose array would pass the address space's width is
		// one no memory holds: its product must not wrap to a small one.
		if (req->block_count > (size_t)-1 / sizeof(unsigned long))
			return -ENOMEM;
		pg_vec = (unsigned long *)kzalloc(req->block_count * sizeof(unsigned long), GFP_KERNEL);
		if (!pg_vec)
			return -ENOMEM;
		for (unsigned int i = 0; i < req->block_count; i++) {
			pg_vec[i] = __get_free_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, order);
			if (!pg_vec[i]) {
				free_ring_blocks(pg_vec, order, req->block_count);
				return -ENOMEM;
			}
			// Zeroed pages: every frame starts owned by the kernel.
		}
	} else if (req->frame_count) {
		return -EINVAL;
	}

	SockGuard own(sk);
	bool was_hooked;
	{
		SpinGuard guard(&po->bind_spin);
		was_hooked = unregister_hook(po);
	}
	if (was_hooked) {
		synchronize_net();
		__sock_put(sk);
	}
	// The look for a ring before the allocation was unowned: another
	// set-up may have installed one since, and keeps it.
	bool raced = req->block_count && po->ring_blocks;
	int err = -EBUSY;
	if (!raced && (closing || !atomic_read(&po->map_count))) {
		err = 0;
		{
			spin_lock_bh(&sk->sk_receive_queue.lock);
			unsigned long *old = po->ring_blocks;
			po->ring_blocks = pg_vec;
			pg_vec = old;
			po->ring_last = req->frame_count ? req->frame_count - 1 : 0;
			po->ring_head = 0;
			po->ring_frame_size = req->frame_bytes;
			unsigned int old_order = po->block_order, old_count = po->ring_block_count;
			po->block_order = order;
			po->ring_block_count = req->block_count;
			order = old_order;
			req->block_count = old_count;
			po->block_frames = req->frame_bytes ? req->block_size / req->frame_bytes : 0;
			po->block_pages = req->block_size / PAGE_SIZE;
			po->hook.func = po->ring_blocks ? tpacket_rcv : packet_rcv;
			spin_unlock_bh(&sk->sk_receive_queue.lock);
		}
		skb_queue_purge(&sk->sk_receive_queue);
		if (atomic_read(&po->map_count))
			printk(KERN_DEBUG "packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
	}
	if (was_hooked) {
		SpinGuard guard(&po->bind_spin);
		if (po->bound_proto)
			register_hook(po);
	}
	free_ring_blocks(pg_vec, order, req->block_count);
	return err;
}

void packet_mm_open(struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)vma->vm_file->private_data;
	if (sock->sk)
		atomic_inc(&pkt_sk(sock->sk)->map_count);
}

void packet_mm_close(struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)vma->vm_file->private_data;
	if (sock->sk)
		atomic_dec(&pkt_sk(sock->sk)->map_count);
}

const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (vma->vm_pgoff)
		return -EINVAL;
	unsigned long size = vma->vm_end - vma->vm_start;
	SockGuard own(sk);
	if (!po->ring_blocks || size != (unsigned long)po->ring_block_count * po->block_pages * PAGE_SIZE)
		return -EINVAL;
	unsigned long start = vma->vm_start;
	for (unsigned int i = 0; i < po->ring_block_count; i++) {
		for (unsigned int p = 0; p < po->block_pages; p++) {
			struct page *page = virt_to_page(po->ring_blocks[i] + p * PAGE_SIZE);
			int err = vm_insert_page(vma, start, page);
			if (err)
				return err;
			start += PAGE_SIZE;
		}
	}
	atomic_inc(&po->map_count);
	vma->vm_ops = &packet_mmap_ops;
	return 0;
}

// ---- options ----

int packet_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		struct membership_request mreq = {};
		if (optlen < 16)
			return -EINVAL;
		if (optlen > (int)sizeof(mreq))
			optlen = (int)sizeof(mreq);
		if (copy_from_user(&mreq, optval, (unsigned)optlen))
			return -EFAULT;
		if (optlen < (int)(mreq.addr_len + offsetof(struct membership_request, address)))
			return -EINVAL;
		return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
	}
	case PACKET_RX_RING: {
		struct ring_request req;
		if (optlen < (int)sizeof(req))
			return -EINVAL;
		if (copy_from_user(&req, optval, sizeof(req)))
			return -EFAULT;
		return packet_set_ring(sk, &req, false);
	}
	case PACKET_COPY_THRESH: {
		int val;
		if (optlen != (int)sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		po->copy_threshold = val;
		return 0;
	}
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV: {
		int val;
		if (optlen < (int)sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		if (optname == PACKET_AUXDATA)
			po->want_aux = !!val;
		else
			po->report_orig_dev = !!val;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int val;
	const void *data = &val;
	struct packet_stats_record st;
	switch (optname) {
	case PACKET_STATISTICS:
		if (len > (int)sizeof(st))
			len = (int)sizeof(st);
		spin_lock_bh(&sk->sk_receive_queue.lock);
		st = po->stats;
		memset(&po->stats, 0, sizeof(po->stats));
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		st.rx_packets += st.rx_drops;
		data = &st;
		break;
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
		if (len > (int)sizeof(int))
			len = (int)sizeof(int);
		val = optname == PACKET_AUXDATA ? po->want_aux : po->report_orig_dev;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, (unsigned)len))
		return -EFAULT;
	return 0;
}

// ---- ioctl and poll ----

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	switch (cmd) {
	case SIOCOUTQ:
		return put_user(atomic_read(&sk->sk_wmem_alloc), (int *)arg);
	case SIOCINQ: {
		int amount = 0;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int *)arg);
	}
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, (struct timeval *)arg);
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, (struct timespec *)arg);
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFFLAGS:
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return inet_ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	unsigned int mask = datagram_poll(file, sock, wait);
	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (po->ring_blocks) {
		unsigned int last = po->ring_head ? po->ring_head - 1 : po->ring_last;
		if (((struct ring_frame_header *)ring_frame(po, last))->frame_status)
			mask |= POLLIN | POLLRDNORM;
	}
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	return mask;
}

// ---- life of a socket ----

void packet_sock_destruct(struct sock *sk)
{
	if (atomic_read(&sk->sk_rmem_alloc))
		printk("KERNEL: assertion (%s) failed at %s (%d)\n", "!atomic_read(&sk->sk_rmem_alloc)", __FILE__,
		       __LINE__);
	if (atomic_read(&sk->sk_wmem_alloc))
		printk("KERNEL: assertion (%s) failed at %s (%d)\n", "!atomic_read(&sk->sk_wmem_alloc)", __FILE__,
		       __LINE__);
	if (!sock_flag(sk, SOCK_DEAD))
		printk("Attempt to release alive packet socket: %p\n", sk);
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct packet_sock *po = pkt_sk(sk);
	{
		WriteBhGuard guard(&packet_sklist_lock);
		sk_del_node_init(sk);
	}
	bool dropped;
	{
		SpinGuard guard(&po->bind_spin);
		dropped = unregister_hook(po);
		po->bound_proto = 0;
	}
	if (dropped) {
		synchronize_net();
		__sock_put(sk);
	}
	packet_flush_mclist(sk);
	if (po->ring_blocks) {
		struct ring_request req = {};
		(void)packet_set_ring(sk, &req, true);
	}
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	sock_put(sk);
	return 0;
}

const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
	.sendpage = sock_no_sendpage,
};

int packet_create(struct net *net, struct socket *sock, int protocol)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	if (ub_other_sock_charge(sk)) {
		sk_free(sk);
		return -ENOBUFS;
	}
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);
	struct packet_sock *po = pkt_sk(sk);
	sk->sk_family = PF_PACKET;
	po->bound_proto = (__be16)protocol;
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_spin);
	atomic_set(&po->map_count, 0);
	po->hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->hook.af_packet_priv = sk;
	if (protocol) {
		po->hook.type = (__be16)protocol;
		SpinGuard guard(&po->bind_spin);
		register_hook(po);
	}
	WriteBhGuard guard(&packet_sklist_lock);
	sk_add_node(sk, &packet_sklist);
	return 0;
}

// ---- device notifications ----

int packet_notifier(struct notifier_block *, unsigned long msg, void *data)
{
	auto *dev = (struct net_device *)data;
	struct ve_struct *ve = get_exec_env();
	ReadGuard guard(&packet_sklist_lock);
	struct sock *sk;
	struct hlist_node *node;
	sk_chain_for_each(sk, node, &packet_sklist) {
		struct packet_sock *po = pkt_sk(sk);
		if (sk->sk_owner_env != ve)
			continue;
		switch (msg) {
		case NETDEV_UNREGISTER:
			// Under the rtnetlink mutex, like every membership change.
			for (struct packet_mclist **mlp = &po->memberships, *ml; (ml = *mlp);) {
				if (ml->ifindex != dev->ifindex) {
					mlp = &ml->next;
					continue;
				}
				*mlp = ml->next;
				packet_dev_mc(dev, ml, -1);
				kfree(ml);
			}
			[[fallthrough]];
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				SpinGuard bind(&po->bind_spin);
				if (po->hooked) {
					__dev_remove_pack(&po->hook);
					po->hooked = 0;
					// The list holds a reference too: this one cannot be the last.
					__sock_put(sk);
					report_netdown(sk);
				}
				if (msg == NETDEV_UNREGISTER) {
					po->ifindex = -1;
					po->hook.dev = nullptr;
				}
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				SpinGuard bind(&po->bind_spin);
				if (po->bound_proto)
					register_hook(po);
			}
			break;
		default:
			break;
		}
	}
	return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
	.next = nullptr,
	.priority = 0,
};

// ---- /proc/net/packet ----

bool reader_sees_pointers(void) { return ve_is_super(get_exec_env()) && capable(CAP_SYS_ADMIN); }

int packet_seq_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	struct ve_struct *ve = get_exec_env();
	bool pointers = reader_sees_pointers();
	ReadGuard guard(&packet_sklist_lock);
	struct sock *sk;
	struct hlist_node *node;
	sk_chain_for_each(sk, node, &packet_sklist) {
		if (!ve_is_super(ve) && sk->sk_owner_env != ve)
			continue;
		struct packet_sock *po = pkt_sk(sk);
		seq_printf(seq, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", pointers ? (void *)sk : nullptr,
			   atomic_read(&sk->sk_refcount), sk->sk_type, ntohs(po->bound_proto), po->ifindex,
			   po->hooked, atomic_read(&sk->sk_rmem_alloc), sock_i_uid(sk), sock_i_ino(sk));
	}
	return 0;
}

int packet_seq_open(struct inode *, struct file *file) { return single_open(file, packet_seq_show, nullptr); }

const struct file_operations packet_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = single_release,
};

// Every namespace lists the packet sockets its reader may see.
int packet_net_init(struct net *net)
{
	return proc_net_fops_create(net, "packet", 0444, &packet_seq_fops) ? 0 : -ENOMEM;
}

void packet_net_exit(struct net *net) { proc_net_remove(net, "packet"); }

struct pernet_operations packet_net_ops = {
	.list = LIST_HEAD_INIT(packet_net_ops.list),
	.init = packet_net_init,
	.exit = packet_net_exit,
};

const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};

int __init packet_init(void)
{
	int err = proto_register(&packet_proto, 0);
	if (err)
		return err;
	err = sock_register(&packet_family_ops);
	if (err)
		return err;
	register_netdevice_notifier(&packet_netdev_notifier);
	return register_pernet_subsys(&packet_net_ops);
}

} // namespace

device_initcall(packet_init);
