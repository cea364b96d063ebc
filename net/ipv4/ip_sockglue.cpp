// The options of level IPPROTO_IP every IPv4 socket kind shares, and
// the control messages they ask a receive to attach.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <kavix/in.h>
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
