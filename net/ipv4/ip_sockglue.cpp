// The options of level IPPROTO_IP every IPv4 socket kind shares, and
// the control messages they ask a receive to attach.
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <kavix/igmp.h>
#include <kavix/inetdevice.h>
#include <kavix/slab.h>
#include <kavix/netdevice.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <kavix/in.h>
#include <kavix/errqueue.h>
#include <kavix/string.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <kavix/mroute.h>
#include <net/raw.h>
#include "internal.h"

// The integer of an option: 32 bits, or one byte for a shorter buffer.
static int read_int_opt(const char *optval, int optlen, int *val)
{
	*val = 0;
	// A buffer of one to three bytes is read as one unsigned byte, so it can carry 0 to 255 but
	// not -1. With optlen zero or negative nothing is read from user memory and the value is 0. An
	// option that must tell that 0 from a real one, such as IP_FREEBIND, tests optlen itself.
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

// Zero means that the option is not one of the on/off message flags. Both the set and the get path
// ask here first, so these options need no case in their value switches, but ip_setsockopt must
// still list them or they are refused there.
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

// Runs under the socket lock that ip_setsockopt takes, with val already read from user memory.
// optlen is passed along just so that some options can tell a missing value from a 0.
static int do_ip_setsockopt(struct sock *sk, int optname, int val, int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	if (u16 flag = cmsg_flag_of(optname)) {
		set_cmsg_flag(inet, flag, val);
		return 0;
	}
	switch (optname) {
	case IP_TOS:
		// On a stream socket the low two bits, the ECN field of the IP header, belong to the
		// protocol and are kept. With tos 0x02 and a request for 0x11 the result is 0x10 | 0x02 =
		// 0x12.
		if (sk->sk_type == SOCK_STREAM)
			val = (val & ~3) | (inet->tos & 3);
		if (inet->tos != val) {
			inet->tos = (u8)val;
			sk->sk_priority = rt_tos2priority(inet->tos);
			// The cached route may have been chosen for the old TOS, so the socket gives up its
			// reference, and the pointer is cleared so that the released route is not used again.
			// Setting the same TOS skips this and keeps the route.
			dst_release(sk->sk_route_cache);
			sk->sk_route_cache = nullptr;
		}
		return 0;
	case IP_TTL:
		// -1 is stored as it is and means that the socket has no TTL of its own; ip_getsockopt
		// then reports the namespace's default. 0 is refused. A one-byte buffer holding 0xff
		// arrives here as 255, not as -1.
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
		// Turning the option off also throws away the errors already queued. New ones stop because
		// ip_icmp_error and ip_local_error test recverr before they build an entry.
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
		// -1 asks for the default of one hop. It must be mapped before the range test, which
		// refuses negative values, and since mc_ttl is stored as a byte a later read gives 1.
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

static int set_multicast_if(struct sock *sk, const char *optval, int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	if (sk->sk_type == SOCK_STREAM)
		return -EINVAL;
	struct ip_mreqn mreq = {};
	// The length picks the layout: a whole ip_mreqn, or a bare address that leaves the index 0.
	// With less than an address nothing is copied, and the zeroed request then takes the reset
	// branch below.
	if (optlen >= (int)sizeof(mreq)) {
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
	} else if (optlen >= (int)sizeof(struct in_addr)) {
		if (copy_from_user(&mreq.imr_address, optval, sizeof(struct in_addr)))
			return -EFAULT;
	}
	if (!mreq.imr_ifindex) {
		// Neither an index nor an address: the choice of interface is withdrawn. When both are
		// given the index decides which device is checked, and the address is merely stored beside
		// it.
		if (!mreq.imr_address.s_addr) {
			inet->mc_index = 0;
			inet->mc_addr = 0;
			return 0;
		}
		struct net_device *dev = ip_dev_find(sk->sk_net, mreq.imr_address.s_addr);
		if (!dev)
			return -EADDRNOTAVAIL;
		mreq.imr_ifindex = dev->ifindex;
		// The reference served to read the index. The socket keeps the number and not the device,
		// so it does not hold the device in place.
		dev_put(dev);
	} else {
		struct net_device *dev = dev_get_by_index(sk->sk_net, mreq.imr_ifindex);
		if (!dev)
			return -EADDRNOTAVAIL;
		dev_put(dev);
	}
	// A socket bound to one device may not send its multicasts through another; an unbound socket
	// has 0 here and skips the test.
	if (sk->sk_bound_ifindex && mreq.imr_ifindex != sk->sk_bound_ifindex)
		return -EINVAL;
	inet->mc_index = mreq.imr_ifindex;
	inet->mc_addr = mreq.imr_address.s_addr;
	return 0;
}

static bool is_inet_addr(const struct mc_sockaddr_storage &ss) { return ss.ss_family == AF_INET; }
static __be32 inet_addr_of(const struct mc_sockaddr_storage &ss) { return ((const struct sockaddr_in *)&ss)->sin_addr.s_addr; }

// A source request: 37 and 38 change an exclude filter, 39 and 40 an
// include one, 39 joining first.
static int source_request(struct sock *sk, int optname, struct ip_mreq_source *mreqs, int ifindex)
{
	int add = optname == IP_BLOCK_SOURCE || optname == IP_ADD_SOURCE_MEMBERSHIP;
	int omode = optname == IP_BLOCK_SOURCE || optname == IP_UNBLOCK_SOURCE ? MCAST_EXCLUDE : MCAST_INCLUDE;
	if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
		struct ip_mreqn mreq = {};
		mreq.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
		mreq.imr_address.s_addr = mreqs->imr_interface;
		mreq.imr_ifindex = ifindex;
		int err = ip_mc_join_group(sk, &mreq);
		// -EADDRINUSE is accepted because the socket may already be in the group: adding a second
		// source to the same group joins again, and the source must still be added.
		if (err && err != -EADDRINUSE)
			return err;
	}
	return ip_mc_source(add, omode, sk, mreqs, ifindex);
}

// Turns the protocol-independent option into its IPv4 twin so that source_request serves both. The
// one caller admits four options, so the default stands for MCAST_LEAVE_SOURCE_GROUP.
static int mcast_source_of(int optname)
{
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		return IP_BLOCK_SOURCE;
	case MCAST_UNBLOCK_SOURCE:
		return IP_UNBLOCK_SOURCE;
	case MCAST_JOIN_SOURCE_GROUP:
		return IP_ADD_SOURCE_MEMBERSHIP;
	default:
		return IP_DROP_SOURCE_MEMBERSHIP;
	}
}

// Joins, leaves and source filters, under the socket's lock.
static int do_mc_setsockopt(struct sock *sk, int optname, const char *optval, int optlen)
{
	switch (optname) {
	case IP_MULTICAST_IF:
		return set_multicast_if(sk, optval, optlen);
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		if (inet_sk(sk)->is_icsk)
			return -EPROTO;
		// Two layouts are accepted: the old one with two addresses, and ip_mreqn, which adds an
		// interface index. For the shorter one just the two addresses are copied and the index
		// stays 0 from the initializer.
		if (optlen < (int)sizeof(struct in_addr) * 2)
			return -EINVAL;
		struct ip_mreqn mreq = {};
		if (copy_from_user(&mreq, optval, optlen >= (int)sizeof(mreq) ? sizeof(mreq) : sizeof(struct in_addr) * 2))
			return -EFAULT;
		return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		struct ip_mreq_source mreqs;
		if (optlen != (int)sizeof(mreqs))
			return -EINVAL;
		if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
			return -EFAULT;
		return source_request(sk, optname, &mreqs, 0);
	}
	case IP_MSFILTER: {
		if (optlen < (int)IP_MSFILTER_SIZE(0))
			return -EINVAL;
		// The length comes from the user and sizes a kernel allocation, so it is capped before
		// kmalloc.
		if (optlen > sysctl_optmem_max)
			return -ENOBUFS;
		auto *msf = (struct ip_msfilter *)kmalloc((size_t)optlen, GFP_KERNEL);
		if (!msf)
			return -ENOBUFS;
		int err = -EFAULT;
		if (!copy_from_user(msf, optval, (size_t)optlen)) {
			// The count is bounded before it enters the size formula, since a huge one could wrap
			// the 32-bit size and so pass the comparison with optlen. After that the claimed
			// sources must fit in what was copied: room for two sources and a count of three gives
			// -EINVAL.
			if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (unsigned)sysctl_igmp_max_msf)
				err = -ENOBUFS;
			else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > (unsigned)optlen)
				err = -EINVAL;
			else
				err = ip_mc_msfilter(sk, msf, 0);
		}
		kfree(msf);
		return err;
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct group_req greq;
		if (optlen < (int)sizeof(greq))
			return -EINVAL;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		if (!is_inet_addr(greq.gr_group))
			return -EINVAL;
		struct ip_mreqn mreq = {};
		mreq.imr_multiaddr.s_addr = inet_addr_of(greq.gr_group);
		// This form names the interface by index alone, so imr_address stays zero.
		mreq.imr_ifindex = (int)greq.gr_interface;
		return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP: {
		struct group_source_req greqs;
		if (optlen != (int)sizeof(greqs))
			return -EINVAL;
		if (copy_from_user(&greqs, optval, sizeof(greqs)))
			return -EFAULT;
		if (!is_inet_addr(greqs.gsr_group) || !is_inet_addr(greqs.gsr_source))
			return -EADDRNOTAVAIL;
		// The middle member, the interface address, is 0 because the interface travels separately
		// as an index.
		struct ip_mreq_source mreqs = {inet_addr_of(greqs.gsr_group), 0, inet_addr_of(greqs.gsr_source)};
		return source_request(sk, mcast_source_of(optname), &mreqs, (int)greqs.gsr_interface);
	}
	case MCAST_MSFILTER: {
		if (optlen < (int)GROUP_FILTER_SIZE(0))
			return -EINVAL;
		if (optlen > sysctl_optmem_max)
			return -ENOBUFS;
		auto *gsf = (struct group_filter *)kmalloc((size_t)optlen, GFP_KERNEL);
		if (!gsf)
			return -ENOBUFS;
		// From here err is set ahead of each test, so that the shared exit returns the reason of
		// the test that failed and frees gsf on the way. A new test has to keep that order.
		int err = -EFAULT;
		if (copy_from_user(gsf, optval, (size_t)optlen))
			goto out;
		err = -ENOBUFS;
		if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (unsigned)sysctl_igmp_max_msf)
			goto out;
		err = -EINVAL;
		if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > (unsigned)optlen)
			goto out;
		err = -EADDRNOTAVAIL;
		if (!is_inet_addr(gsf->gf_group))
			goto out;
		// The whole list is checked before anything is converted, because inet_addr_of reads an
		// entry as a sockaddr_in whatever its family says.
		for (unsigned i = 0; i < gsf->gf_numsrc; i++)
			if (!is_inet_addr(gsf->gf_slist[i]))
				goto out;
		{
			// The list of socket addresses is rewritten as a list of plain IPv4 addresses, so
			// ip_mc_msfilter serves both options. The interface goes as an index in its own
			// argument, hence the 0 in imsf_interface.
			auto *msf = (struct ip_msfilter *)kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL);
			err = -ENOBUFS;
			if (!msf)
				goto out;
			msf->imsf_multiaddr = inet_addr_of(gsf->gf_group);
			msf->imsf_interface = 0;
			msf->imsf_fmode = gsf->gf_fmode;
			msf->imsf_numsrc = gsf->gf_numsrc;
			for (unsigned i = 0; i < gsf->gf_numsrc; i++)
				msf->imsf_slist[i] = inet_addr_of(gsf->gf_slist[i]);
			err = ip_mc_msfilter(sk, msf, (int)gsf->gf_interface);
			kfree(msf);
		}
	out:
		kfree(gsf);
		return err;
	}
	}
	return -ENOPROTOOPT;
}

KAPI int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	if (optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY)
		return xfrm_user_policy(sk, optname, (u8 *)optval, optlen);
	int val;
	// The options listed first leave val filled and drop out of the switch to the locked call at
	// the end; the other cases return by themselves. An integer option has to be listed here as
	// well as in do_ip_setsockopt, or the default refuses it.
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
	case IP_MULTICAST_IF:
	// The range covers option numbers, not names, so a number inside it that do_mc_setsockopt does
	// not know still goes there and comes back as -ENOPROTOOPT.
	case IP_ADD_MEMBERSHIP ... MCAST_MSFILTER: {
		lock_sock(sk);
		int err = do_mc_setsockopt(sk, optname, optval, optlen);
		release_sock(sk);
		return err;
	}
	case IP_ROUTER_ALERT:
		if (read_int_opt(optval, optlen, &val))
			return -EFAULT;
		// The socket lock is not taken: ip_ra_control guards its list with a lock of its own. A
		// null destructor means nothing further is undone when the entry goes.
		return ip_ra_control(sk, val != 0, nullptr);
	case IP_OPTIONS: {
		if (optlen > MAX_IPOPTLEN)
			return -EINVAL;
		// Parsed into a new record first, so that a bad one leaves the
		// socket's options as they were.
		struct ipv4_options *opt = nullptr;
		int err = ip_options_get_from_user(&opt, (const unsigned char *)optval, optlen < 0 ? 0 : optlen);
		if (err)
			return err;
		if (!opt->opt_len) { // no options: none to keep
			kfree(opt);
			opt = nullptr;
		}
		lock_sock(sk);
		struct inet_sock *inet = inet_sk(sk);
		if (inet->is_icsk) {
			// A connection's segments make room for the new options.
			struct inet_connection_sock *icsk = inet_csk(sk);
			// The old options' length is exchanged for the new one. If ip_opt_len is 20 with 8
			// bytes of old options, 12 bytes of new ones make it 20 - 8 + 12 = 24. The MSS is then
			// worked out again from the path MTU last used.
			icsk->ip_opt_len = (u16)(icsk->ip_opt_len - (inet->ip_opts ? inet->ip_opts->opt_len : 0) +
						 (opt ? opt->opt_len : 0));
			icsk->mss_sync_fn(sk, icsk->synced_pmtu);
		}
		struct ipv4_options *old = inet->ip_opts;
		// The pointer is exchanged under the lock, and IP_OPTIONS in ip_getsockopt copies under
		// the same lock, so it sees the old or the new record whole. The old one is freed once the
		// socket no longer points to it.
		inet->ip_opts = opt;
		release_sock(sk);
		kfree(old);
		return 0;
	}
	case MRT_BASE ... MRT_BASE + 8:
		return ip_mroute_setsockopt(sk, optname, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
	lock_sock(sk);
	int err = do_ip_setsockopt(sk, optname, val, optlen);
	release_sock(sk);
	return err;
}

// optlen is read as the room the caller has and written back as the number of bytes returned.
// Options with a format of their own return from the first switch; the rest put an integer in val
// under the socket lock and share the copy at the end.
KAPI int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (optname >= MRT_BASE && optname <= MRT_BASE + 8)
		return ip_mroute_getsockopt(sk, optname, optval, optlen);
	int len;
	if (get_user_val(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	int val;
	switch (optname) {
	case IP_MULTICAST_IF: {
		if (len > (int)sizeof(__be32))
			len = sizeof(__be32);
		__be32 addr = inet->mc_addr;
		if (put_user_val(len, optlen) || copy_to_user(optval, &addr, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_MSFILTER: {
		struct ip_msfilter msf;
		if (len < (int)IP_MSFILTER_SIZE(0))
			return -EINVAL;
		// Just the fixed head is copied in, as it says which filter is wanted. The list that
		// answers it is written by ip_mc_msfget straight to the user's buffer.
		if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
			return -EFAULT;
		SockGuard guard(sk);
		return ip_mc_msfget(sk, &msf, (struct ip_msfilter *)optval, optlen);
	}
	case IP_OPTIONS: {
		// Enough room for the most options a header holds.
		union {
			struct ipv4_options opt;
			u8 room[sizeof(struct ipv4_options) + MAX_IPOPTLEN];
		} buf;
		{
			// The record is copied under the lock because a concurrent IP_OPTIONS set may replace
			// and free it. ip_options_undo then changes the copy and leaves the socket's own
			// record alone.
			SockGuard guard(sk);
			buf.opt.opt_len = 0;
			if (inet->ip_opts)
				memcpy(&buf, inet->ip_opts, sizeof(struct ipv4_options) + inet->ip_opts->opt_len);
		}
		if (buf.opt.opt_len)
			ip_options_undo(&buf.opt);
		if (len > buf.opt.opt_len)
			len = buf.opt.opt_len;
		if (put_user_val(len, optlen) || copy_to_user(optval, buf.opt.__data, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case MCAST_MSFILTER: {
		struct group_filter gsf;
		if (len < (int)GROUP_FILTER_SIZE(0))
			return -EINVAL;
		if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
			return -EFAULT;
		SockGuard guard(sk);
		return ip_mc_gsfget(sk, &gsf, (struct group_filter *)optval, optlen);
	}
	}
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
			// Metrics are numbered from 1 but stored from index 0, hence the - 1. Without a cached
			// route, or with an MTU of 0 in it, the answer is -ENOTCONN; that return has to
			// release the socket lock itself.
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
	// The counterpart of read_int_opt: with room for one to three bytes, a value from 0 to 254
	// comes back as a single byte. A TTL of 64 with len 2 gives the byte 64 and a length of 1.
	// Other values fall through and are cut to the first len bytes of the integer.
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

KAPI int ip_cmsg_send(struct msghdr *msg, struct ipcm_cookie *ipc)
{
	for (struct cmsghdr *cmsg = cmsg_firsthdr(msg); cmsg; cmsg = cmsg_nxthdr(msg, cmsg)) {
		// The header's length was written by the sender, so it is checked before the item is used.
		// Items of other levels are then skipped, while an unknown type of this level fails the
		// whole send.
		if (!cmsg_ok(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		switch (cmsg->cmsg_type) {
		case IP_RETOPTS: {
			int len = (int)(cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr)));
			int err = ip_options_get(&ipc->opt, CMSG_DATA(cmsg), len); // over 40 bytes: -EINVAL
			if (err)
				return err;
			break;
		}
		case IP_PKTINFO: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
				return -EINVAL;
			auto *info = (struct in_pktinfo *)CMSG_DATA(cmsg);
			// ipi_addr is not read on sending. If the item appears twice, the later one overwrites
			// the earlier.
			ipc->oif = info->ipi_ifindex;
			ipc->addr = info->ipi_spec_dst.s_addr;
			break;
		}
		default:
			return -EINVAL;
		}
	}
	return 0;
}

KAPI void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	// The flags come from the socket that owns the packet, so the packet must still have its
	// owner. For the error queue queue_error has set it, and ip_recv_error calls here before it
	// frees the packet.
	struct inet_sock *inet = inet_sk(skb->owner_sock);
	unsigned flags = inet->cmsg_flags;
	const struct iphdr *iph = ip_hdr(skb);
	if (flags & IP_CMSG_PKTINFO) {
		struct in_pktinfo info = {};
		// A packet without a route still reports the destination in its header; the interface
		// index and the local address are then 0.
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
	// ihl counts 32-bit words and a header without options has 5. With ihl 7 the header is 28
	// bytes, so the 8 bytes after the fixed 20 are handed over.
	if ((flags & IP_CMSG_RECVOPTS) && iph->ihl > 5)
		(void)put_cmsg(msg, SOL_IP, IP_RECVOPTS, iph->ihl * 4 - (int)sizeof(struct iphdr), iph + 1);
	if (flags & IP_CMSG_RETOPTS) {
		alignas(struct ipv4_options) unsigned char buf[sizeof(struct ipv4_options) + MAX_IPOPTLEN];
		auto *opt = (struct ipv4_options *)buf;
		if (ip_options_echo(opt, skb)) {
			// Options that cannot be turned into a reply do not fail the receive; the user sees
			// that control data is missing by MSG_CTRUNC.
			msg->msg_flags |= MSG_CTRUNC;
		} else {
			ip_options_undo(opt);
			(void)put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->opt_len, opt->__data);
		}
	}
}

// ---- the error queue ----

namespace {

// An error-queue entry's control block: the IP part, the record, where
// the offender's address lies in the packet's IPv4 data, and its port.
struct sock_exterr_skb {
	// Must stay the first member: other IP code, such as the options code ip_cmsg_recv calls,
	// views the same control block as an inet_skb_parm.
	struct inet_skb_parm h;
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
};
// The record is laid over the packet's control block, so growing it past that room would overwrite
// the fields that follow.
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)nullptr)->control_block));
struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb) { return (struct sock_exterr_skb *)skb->control_block; }

// What the user's control message carries.
struct error_record {
	struct sock_extended_err ee;
	struct sockaddr_in offender;
};
static_assert(sizeof(struct error_record) == 32);

// Takes over the packet: it is either queued or freed. Entries are charged to the receive memory,
// so errors nobody reads stop at the socket's limit; with 1000 bytes charged and a limit of 1500,
// a packet of truesize 500 is dropped.
void queue_error(struct sock *sk, struct sk_buff *skb)
{
	if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk->sk_recv_limit) {
		kfree_skb(skb);
		return;
	}
	skb_set_owner_r(skb, sk);
	// The length is read before queueing, since a reader on another CPU may take and free the
	// packet as soon as it is on the list.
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
	// The offset of the destination in the IP header that the ICMP message quotes, counted from
	// the outer header: past the outer header, 8 bytes of ICMP and 16 bytes into the quoted
	// header. With a 20-byte outer header that is 20 + 8 + 16 = 44.
	unsigned addr_offset = (unsigned)(skb->transport_header - skb->network_header) + 8 + 16;
	// Worked out while skb is still the caller's packet, into which payload points. The clone
	// shares that data, so the distance holds for it too; the caller keeps its own packet.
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
	// Afterwards the data starts at the payload, which is what a reader of the queue receives. The
	// headers in front remain reachable through network_header, and ip_recv_error takes the
	// addresses from there.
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
	// There is no received packet to quote, so one is made of a lone IP header holding the
	// destination. ip_recv_error can then fetch the address by offset just as for an ICMP error.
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
	// The header is pulled off entirely, which leaves a length of 0: the reader gets the address
	// and the record but no data.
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
			// The name returned is the destination of the packet that met the error, as the user
			// sent it. The host that reported the error goes into rec.offender below.
			memcpy(&sin->sin_addr.s_addr, skb->network_header + serr->addr_offset, 4);
			sin->sin_port = serr->port;
		}
		// Zeroed so that no stale stack bytes reach the user. For a local error the offender stays
		// all zero, since no other host reported it.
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
		// The peek takes no reference, so the queue's lock keeps another reader from freeing the
		// entry while its errno is read. Once the lock is dropped, next is just compared with
		// null.
		struct sk_buff *next = skb_peek(&sk->sk_error_queue);
		sk->sk_err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
		spin_unlock_bh(&sk->sk_error_queue.lock);
		if (next)
			sk->sk_error_report(sk);
	}
	kfree_skb(skb);
	return err;
}

// ---- the router-alert chain ----

namespace {

struct ip_ra_chain {
	struct ip_ra_chain *next;
	struct sock *sk; // holds a reference
	void (*destructor)(struct sock *);
};

struct ip_ra_chain *ip_ra_list;
DEFINE_RWLOCK(ip_ra_lock);

} // namespace

KAPI int ip_ra_control(struct sock *sk, int on, void (*destructor)(struct sock *))
{
	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->num == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before the lock because GFP_KERNEL may sleep. A failure is not reported yet: if
	// the socket is already on the list the answer is -EADDRINUSE, not -ENOBUFS.
	auto *fresh = on ? (struct ip_ra_chain *)kmalloc(sizeof(struct ip_ra_chain), GFP_KERNEL) : nullptr;
	struct ip_ra_chain *gone = nullptr;
	{
		WriteBhGuard g(&ip_ra_lock);
		struct ip_ra_chain **rap = &ip_ra_list;
		// rap addresses the link that leads to an entry, so the same pointer unlinks a match or,
		// after a full walk, is the empty link at the tail where the new entry goes.
		for (; *rap; rap = &(*rap)->next) {
			if ((*rap)->sk != sk)
				continue;
			if (on) {
				kfree(fresh);
				return -EADDRINUSE;
			}
			gone = *rap;
			*rap = gone->next;
			break;
		}
		if (!gone) {
			// Also reached when the option is turned off for a socket that is not on the list,
			// since fresh is null then too.
			if (!fresh)
				return -ENOBUFS;
			*fresh = {nullptr, sk, destructor};
			sock_hold(sk);
			*rap = fresh;
			return 0;
		}
	}
	// Readers walk under the lock, so the entry is free to go now; the
	// destructor may sleep, so it runs outside.
	if (gone->destructor)
		gone->destructor(sk);
	// The list's reference is dropped after the destructor, which may therefore still use the
	// socket.
	sock_put(sk);
	kfree(gone);
	return 0;
}

// Returns 1 when the packet has been taken, by a socket or by reassembly, and 0 when it is still
// the caller's.
KAPI int ip_call_ra_chain(struct sk_buff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	struct net_device *dev = skb->dev;
	struct ve_struct *ve = dev_net(dev)->owner_env;
	struct sock *last = nullptr;
	ReadGuard g(&ip_ra_lock);
	for (struct ip_ra_chain *ra = ip_ra_list; ra; ra = ra->next) {
		struct sock *sk = ra->sk;
		if (!sk || inet_sk(sk)->num != protocol || sk->sk_owner_env != ve ||
		    (sk->sk_bound_ifindex && sk->sk_bound_ifindex != dev->ifindex))
			continue;
		// Fragments are put together once, before the first match counts, so that sockets receive
		// whole datagrams. A nonzero result means that the packet is no longer ours, so the walk
		// ends.
		if (!last && (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET))) {
			if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
				return 1;
		}
		// Delivery lags one match behind, so that the last socket can take the packet itself.
		// Three matches cost two clones, and a failed clone costs just that one socket its copy.
		if (last) {
			if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
				raw_rcv(last, clone);
		}
		last = sk;
	}
	if (!last)
		return 0;
	raw_rcv(last, skb);
	return 1;
}
