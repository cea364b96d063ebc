// The options of level IPPROTO_IP every IPv4 socket kind shares, and
// the control messages they ask a receive to attach.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <kavix/in.h>
#include <kavix/errqueue.h>
#include <kavix/string.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// The integer of an option: 32 bits, or one byte for a shorter buffer.
static int read_int_opt(const char *optval, int optlen, int *val)
{
	*val = 0;
	if (optlen >= (int)sizeof(int))
		return get_user_val(*val, (const int *)optval) ? -EFAULT : 0;
	if (optlen >= 1) {
		unsigned char c;
		if (get_user_val(c, (const unsigned char *)optval))
			return -EFAULT;
		*val = c;
	}
	return 0;
}

static void set_cmsg_flag(struct inet_sock *inet, u16 flag, int val)
{
	if (val)
		inet->cmsg_flags |= flag;
	else
		inet->cmsg_flags &= (u16)~flag;
}

static u16 cmsg_flag_of(int optname)
{
	switch (optname) {
	case IP_PKTINFO:
		return IP_CMSG_PKTINFO;
	case IP_RECVTTL:
		return IP_CMSG_TTL;
	case IP_RECVTOS:
		return IP_CMSG_TOS;
	case IP_RECVOPTS:
		return IP_CMSG_RECVOPTS;
	case IP_RETOPTS:
		return IP_CMSG_RETOPTS;
	case IP_PASSSEC:
		return IP_CMSG_PASSSEC;
	}
	return 0;
}

static int do_ip_setsockopt(struct sock *sk, int optname, int val, int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	if (u16 flag = cmsg_flag_of(optname)) {
		set_cmsg_flag(inet, flag, val);
		return 0;
	}
	switch (optname) {
	case IP_TOS:
		if (sk->sk_type == SOCK_STREAM)
			val = (val & ~3) | (inet->tos & 3);
		if (inet->tos != val) {
			inet->tos = (u8)val;
			dst_release(sk->sk_route_cache);
			sk->sk_route_cache = nullptr;
		}
		return 0;
	case IP_TTL:
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			return -EINVAL;
		inet->uc_ttl = val;
		return 0;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW)
			return -ENOPROTOOPT;
		inet->hdrincl = val != 0;
		return 0;
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE)
			return -EINVAL;
		inet->pmtudisc = (u8)val;
		return 0;
	case IP_RECVERR:
		inet->recverr = val != 0;
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		return 0;
	case IP_FREEBIND:
		if (optlen < 1)
			return -EINVAL;
		inet->freebind = val != 0;
		return 0;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1)
			return -EINVAL;
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		inet->mc_ttl = (u8)val;
		return 0;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			return -EINVAL;
		inet->mc_loop = val != 0;
		return 0;
	}
	return -ENOPROTOOPT;
}

KAPI int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	int val;
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_FREEBIND:
	case IP_PASSSEC:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
		if (read_int_opt(optval, optlen, &val))
			return -EFAULT;
		break;
	default:
		return -ENOPROTOOPT;
	}
	lock_sock(sk);
	int err = do_ip_setsockopt(sk, optname, val, optlen);
	release_sock(sk);
	return err;
}

KAPI int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_IP)
		return -EOPNOTSUPP;
	int len;
	if (get_user_val(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	int val;
	lock_sock(sk);
	if (u16 flag = cmsg_flag_of(optname)) {
		val = (inet->cmsg_flags & flag) != 0;
	} else {
		switch (optname) {
		case IP_TOS:
			val = inet->tos;
			break;
		case IP_TTL:
			val = inet->uc_ttl >= 0 ? inet->uc_ttl : net_ipv4(sk->sk_net)->sysctl_ip_default_ttl;
			break;
		case IP_HDRINCL:
			val = inet->hdrincl;
			break;
		case IP_MTU_DISCOVER:
			val = inet->pmtudisc;
			break;
		case IP_RECVERR:
			val = inet->recverr;
			break;
		case IP_FREEBIND:
			val = inet->freebind;
			break;
		case IP_MULTICAST_TTL:
			val = inet->mc_ttl;
			break;
		case IP_MULTICAST_LOOP:
			val = inet->mc_loop;
			break;
		case IP_MTU: {
			struct dst_entry *dst = sk->sk_route_cache;
			val = dst ? (int)dst->metrics[RTAX_MTU - 1] : 0;
			if (!val) {
				release_sock(sk);
				return -ENOTCONN;
			}
			break;
		}
		default:
			release_sock(sk);
			return -ENOPROTOOPT;
		}
	}
	release_sock(sk);
	if (len > 0 && len < (int)sizeof(int) && val >= 0 && val < 255) {
		unsigned char c = (unsigned char)val;
		if (put_user_val(1, optlen) || copy_to_user(optval, &c, 1))
			return -EFAULT;
		return 0;
	}
	if (len > (int)sizeof(int))
		len = sizeof(int);
	if (put_user_val(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

KAPI void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	struct inet_sock *inet = inet_sk(skb->owner_sock);
	unsigned flags = inet->cmsg_flags;
	const struct iphdr *iph = ip_hdr(skb);
	if (flags & IP_CMSG_PKTINFO) {
		struct in_pktinfo info = {};
		struct rtable *rt = skb->dst ? dst_rtable(skb->dst) : nullptr;
		if (rt) {
			info.ipi_ifindex = rt->rt_iif;
			info.ipi_spec_dst.s_addr = rt->rt_spec_dst;
		}
		info.ipi_addr.s_addr = iph->daddr;
		(void)put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if (flags & IP_CMSG_TTL) {
		int ttl = iph->ttl;
		(void)put_cmsg(msg, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
	}
	if (flags & IP_CMSG_TOS) {
		unsigned char tos = iph->tos;
		(void)put_cmsg(msg, SOL_IP, IP_TOS, 1, &tos);
	}
}

// ---- the error queue ----

namespace {

// An error-queue entry's control block: the IP part, the record, where
// the offender's address lies in the packet's IPv4 data, and its port.
struct sock_exterr_skb {
	struct inet_skb_parm h;
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)nullptr)->control_block));
struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb) { return (struct sock_exterr_skb *)skb->control_block; }

// What the user's control message carries.
struct error_record {
	struct sock_extended_err ee;
	struct sockaddr_in offender;
};
static_assert(sizeof(struct error_record) == 32);

void queue_error(struct sock *sk, struct sk_buff *skb)
{
	if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk->sk_recv_limit) {
		kfree_skb(skb);
		return;
	}
	skb_set_owner_r(skb, sk);
	int len = (int)skb->len;
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, len);
}

} // namespace

KAPI void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	if (!inet_sk(sk)->recverr)
		return;
	auto *icmph = (const struct icmphdr *)skb->transport_header;
	u8 type = icmph->type, code = icmph->code;
	unsigned addr_offset = (unsigned)(skb->transport_header - skb->network_header) + 8 + 16;
	unsigned pull = (unsigned)(payload - skb->data);
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = type;
	serr->ee.ee_code = code;
	serr->ee.ee_info = info;
	serr->addr_offset = (u16)addr_offset;
	serr->port = port;
	if (!skb_pull(skb, pull)) {
		kfree_skb(skb);
		return;
	}
	skb_reset_transport_header(skb);
	queue_error(sk, skb);
}

KAPI void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	if (!inet_sk(sk)->recverr)
		return;
	struct sk_buff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->daddr = daddr;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = (u16)offsetof(struct iphdr, daddr);
	serr->port = port;
	__skb_pull(skb, (unsigned)(skb->tail - skb->data));
	skb_reset_transport_header(skb);
	queue_error(sk, skb);
}

KAPI int ip_recv_error(struct sock *sk, struct msghdr *msg, int len)
{
	struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
		auto *sin = (struct sockaddr_in *)msg->msg_name;
		if (sin) {
			memset(sin, 0, sizeof(*sin));
			sin->sin_family = AF_INET;
			memcpy(&sin->sin_addr.s_addr, skb->network_header + serr->addr_offset, 4);
			sin->sin_port = serr->port;
		}
		struct error_record rec = {};
		rec.ee = serr->ee;
		if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
			rec.offender.sin_family = AF_INET;
			rec.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
		(void)put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(rec), &rec);
		msg->msg_flags |= MSG_ERRQUEUE;
		err = copied;
		// The socket's error is the next entry's.
		spin_lock_bh(&sk->sk_error_queue.lock);
		struct sk_buff *next = skb_peek(&sk->sk_error_queue);
		sk->sk_err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
		spin_unlock_bh(&sk->sk_error_queue.lock);
		if (next)
			sk->sk_error_report(sk);
	}
	kfree_skb(skb);
	return err;
}
