// The socket options of level 1 that every family shares: they read and
// change the generic fields of the sock and the flag bits of the user-side
// socket. Setting runs with the socket owned; reading takes no lock but
// for the atomic exchange of the error fields.
#include <net/sock.h>
#include <net/tcp_conn.h>
#include <kavix/filter.h>
#include <kavix/netdevice.h>
#include <kavix/net_ratelimit.h>
#include <kavix/capability.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Moves option values between user memory and the sock, checking size, privilege and range on the
// way in. Most options are one int, which the setter fetches before taking ownership; the few with
// a structure are copied again in their own case. The getter builds its answer in a union and
// leaves the copying, clipped to the caller's length, to a common tail. Values do not all read
// back as set: buffer limits are doubled, time-outs become ticks, and reading the error clears it.
#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 256
#define INT_MAX 0x7fffffff

// The obsolete-use warning: five in all, never twice in a row for one command.
static void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[sizeof(current->comm)];
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strcpy(warncomm, current->comm);
		ve_printk(VE_LOG, KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// A buffer limit is twice the size asked for, with a floor; a forced size
// may be negative or past half the range, and neither may wrap around.
static int doubled_limit(int val, int floor)
{
	// With a floor of 2048, 1000 and all negative sizes give 2048, and 5000 gives 10000. The upper
	// cut joins smoothly: 1073741823 doubles to 2147483646, which is also INT_MAX - 1.
	if (val < floor / 2)
		return floor;
	if (val > INT_MAX / 2)
		return INT_MAX - 1;
	return val * 2;
}

static int sock_set_timeout(long *timeo_p, char *optval, int optlen)
{
	struct timeval tv;
	if (optlen < (int)sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	if (tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC)
		return -EDOM;
	// A negative time is accepted and means not to wait at all, whereas {0, 0} below means to wait
	// forever.
	if (tv.tv_sec < 0) {
		static int warned;
		*timeo_p = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n", current->comm,
			       task_pid_nr(current));
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Microseconds are rounded up to whole ticks, so a short time-out does not become zero: with
	// an HZ of 1000, 1500 us give (1500 + 999) / 1000 = 2. Seconds too large to express in ticks
	// leave the time-out at forever.
	if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT / HZ - 1)
		*timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

static int sock_bindtodevice(struct sock *sk, char *optval, int optlen)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	char devname[IFNAMSIZ];
	// One byte is kept back, so the zeroed array always ends in a terminator however long the
	// user's name is.
	if (optlen > IFNAMSIZ - 1)
		optlen = IFNAMSIZ - 1;
	memset(devname, 0, sizeof(devname));
	if (copy_from_user(devname, optval, (unsigned long)optlen))
		return -EFAULT;
	int index = 0;
	if (devname[0]) {
		struct net_device *dev = dev_get_by_name(sk->sk_net, devname);
		if (!dev)
			return -ENODEV;
		// Only the index is stored, so the device reference can be dropped at once. An empty name
		// leaves index 0, which removes the binding.
		index = dev->ifindex;
		dev_put(dev);
	}
	SockGuard owned(sk);
	sk->sk_bound_ifindex = index;
	// The cached route may lead through another device, so it must be looked up afresh.
	sk_dst_reset(sk);
	return 0;
}

KAPI int sock_setsockopt(struct socket *sock, int, int optname, char *optval, int optlen)
{
	struct sock *sk = sock->sk;
	// Handled ahead of the int checks because a device name may be shorter than an int: "lo" has
	// two characters.
	if (optname == SO_BINDTODEVICE)
		return sock_bindtodevice(sk, optval, optlen);
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	int val;
	if (get_user_val(val, (int *)optval))
		return -EFAULT;
	int valbool = val ? 1 : 0;
	int ret = 0;

	// Copying from user memory below may sleep. That is allowed because ownership is a flag and no
	// spin lock is held meanwhile.
	SockGuard owned(sk);
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = (unsigned char)valbool;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
	case SO_SNDBUFFORCE:
		if (optname == SO_SNDBUFFORCE) {
			if (!capable(CAP_NET_ADMIN)) {
				ret = -EPERM;
				break;
			}
		} else if ((unsigned)val > (unsigned)sysctl_wmem_max) {
			// The unsigned comparison also catches negative values: -1 becomes the maximum, and
			// 113664 is then doubled to 227328.
			val = sysctl_wmem_max;
		}
		sk->sk_user_locks |= SOCK_SNDBUF_LOCK;
		sk->sk_send_limit = doubled_limit(val, SOCK_MIN_SNDBUF);
		// Waiters may fit the new limit.
		sk->sk_write_space(sk);
		break;
	case SO_RCVBUF:
	case SO_RCVBUFFORCE:
		if (optname == SO_RCVBUFFORCE) {
			if (!capable(CAP_NET_ADMIN)) {
				ret = -EPERM;
				break;
			}
		} else if ((unsigned)val > (unsigned)sysctl_rmem_max) {
			val = sysctl_rmem_max;
		}
		sk->sk_user_locks |= SOCK_RCVBUF_LOCK;
		sk->sk_recv_limit = doubled_limit(val, SOCK_MIN_RCVBUF);
		break;
	case SO_KEEPALIVE:
		// The timer must follow the flag on a live connection; a raw
		// socket of protocol 6 has no TCP timers to switch.
		if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
			tcp_set_keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_NO_CHECK:
		sk->sk_no_check = (unsigned char)valbool;
		break;
	case SO_PRIORITY:
		if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
			sk->sk_priority = (u32)val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER: {
		struct linger ling;
		if (optlen < (int)sizeof(ling)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_user(&ling, optval, sizeof(ling))) {
			ret = -EFAULT;
			break;
		}
		if (!ling.l_onoff) {
			// The stored time is left as it was, so SO_LINGER still reads it back, with l_onoff at
			// 0.
			sock_reset_flag(sk, SOCK_LINGER);
			break;
		}
		if ((unsigned)ling.l_linger >= MAX_SCHEDULE_TIMEOUT / HZ)
			sk->sk_linger_ticks = MAX_SCHEDULE_TIMEOUT;
		else
			sk->sk_linger_ticks = (unsigned)ling.l_linger * HZ;
		sock_set_flag(sk, SOCK_LINGER);
		break;
	}
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		break;
	case SO_PASSCRED:
		if (valbool)
			set_bit(SOCK_PASSCRED, &sock->flags);
		else
			clear_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_RCVLOWAT:
		// A negative mark becomes the largest one and 0 becomes 1, so the stored value is always
		// positive.
		if (val < 0)
			val = INT_MAX;
		sk->sk_recv_lowat = val ? val : 1;
		break;
	case SO_RCVTIMEO:
		ret = sock_set_timeout(&sk->sk_recv_timeout, optval, optlen);
		break;
	case SO_SNDTIMEO:
		ret = sock_set_timeout(&sk->sk_send_timeout, optval, optlen);
		break;
	case SO_ATTACH_FILTER: {
		struct sock_fprog fprog;
		ret = -EINVAL;
		// The size must match exactly; a longer buffer is refused too, unlike with the other
		// structures.
		if (optlen != (int)sizeof(fprog))
			break;
		ret = -EFAULT;
		if (copy_from_user(&fprog, optval, sizeof(fprog)))
			break;
		ret = sk_attach_filter(&fprog, sk);
		break;
	}
	case SO_DETACH_FILTER:
		ret = sk_detach_filter(sk);
		break;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		if (valbool) {
			// The two options share their state and the later one wins: SO_TIMESTAMP clears the
			// nanosecond flag, and a zero for either clears both. Switching off stops only the
			// delivery; the stamping itself stays on for this sock.
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_TIMESTAMPNS);
			sock_enable_timestamp(sk);
		} else {
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		break;
	case SO_PASSSEC:
		if (valbool)
			set_bit(SOCK_PASSSEC, &sock->flags);
		else
			clear_bit(SOCK_PASSSEC, &sock->flags);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	return ret;
}

// A time-out as the options read it back: forever is {0, 0}.
static struct timeval timeout_of(long ticks)
{
	if (ticks == MAX_SCHEDULE_TIMEOUT)
		return {0, 0};
	// With an HZ of 1000, 2500 ticks give {2, 500000}.
	return {ticks / HZ, (suseconds_t)(((ticks % HZ) * 1000000) / HZ)};
}

KAPI int sock_getsockopt(struct socket *sock, int, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		struct linger ling;
		struct timeval tm;
	} v;
	int len;
	if (get_user_val(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int lv = sizeof(int);
	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		// The limit in force, not the size asked for: 5000 set is 10000 read.
		v.val = sk->sk_send_limit;
		break;
	case SO_RCVBUF:
		v.val = sk->sk_recv_limit;
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_ERROR:
		// Reading takes the error away. sock_error returns it negated, hence the sign; only if
		// there was none is the soft error fetched and cleared in one atomic step.
		v.val = -sock_error(sk);
		if (!v.val)
			v.val = xchg(&sk->sk_err_soft, 0);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = sk->sk_no_check;
		break;
	case SO_PRIORITY:
		v.val = (int)sk->sk_priority;
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = (int)(sk->sk_linger_ticks / HZ);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		v.val = 0;
		break;
	case SO_TIMESTAMP:
		// SO_TIMESTAMPNS sets both flags, so the plain option counts as on only without the
		// nanosecond one.
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_RCVTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_of(sk->sk_recv_timeout);
		break;
	case SO_SNDTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_of(sk->sk_send_timeout);
		break;
	case SO_RCVLOWAT:
		v.val = sk->sk_recv_lowat;
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &sock->flags) ? 1 : 0;
		break;
	case SO_PEERCRED:
		if (len > (int)sizeof(sk->sk_peer_cred))
			len = sizeof(sk->sk_peer_cred);
		if (copy_to_user(optval, &sk->sk_peer_cred, (unsigned long)len))
			return -EFAULT;
		goto lenout;
	case SO_PEERNAME: {
		char address[MAX_SOCK_ADDR];
		if (sock->ops->getname(sock, (struct sockaddr *)address, &lv, 2))
			return -ENOTCONN;
		// A length beyond the address is refused here, not clipped as in the common tail.
		if (lv < len)
			return -EINVAL;
		if (copy_to_user(optval, address, (unsigned long)len))
			return -EFAULT;
		goto lenout;
	}
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PASSSEC:
		v.val = test_bit(SOCK_PASSSEC, &sock->flags) ? 1 : 0;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// A short buffer gets the first bytes of the value, a long one is cut to the value's size, and
	// the length really copied is written back.
	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, (unsigned long)len))
		return -EFAULT;
lenout:
	if (put_user_val(len, optlen))
		return -EFAULT;
	return 0;
}
