// Wireless requests through SIOCxIW* on a test device with a fake handler
// table: data checked against each command's limits (a 33-byte name
// ending in NUL is 32 characters, 34 bytes are too many), gets answered
// into short buffers, the capability wall, the commit handler, the
// statistics and private-descriptor answers, private calls in and out of
// the request, the events on the link group (payload kept back where
// restricted, unknown events refused, none from another namespace), spy
// lists with their thresholds, and /proc/net/wireless.
#include <kavix/selftest.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/if_link.h>
#include <kavix/if_arp.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/timer.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/iw_handler.h>
#include "nl_socket.h"
#include "klog.h"
#include "kfile.h"

namespace {

struct {
	char essid[IW_ESSID_MAX_SIZE + 1];
	u16 essid_len;
	int calls, commits;
	int commit_result;
	bool priv_in_request; // the data was handed over inside the request
	u32 priv_ints[2];
	struct iw_statistics stats;
	struct iw_spy_data spy;
	struct iw_public_data pub;
} drv;

int wl_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	drv.commits++;
	return drv.commit_result;
}

// Sets keep the name; gets give it back.
int wl_set_name(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	drv.calls++;
	drv.essid_len = wrqu->essid.length;
	memcpy(drv.essid, extra, wrqu->essid.length);
	return 0;
}

int wl_get_name(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	drv.calls++;
	wrqu->essid.length = drv.essid_len;
	memcpy(extra, drv.essid, drv.essid_len);
	return 0;
}

int wl_count(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	drv.calls++;
	return 0;
}

int wl_set_freq(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	drv.calls++;
	return -EINPROGRESS;
}

int wl_priv_set(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	drv.priv_in_request = extra == (char *)wrqu;
	memcpy(drv.priv_ints, extra, sizeof(drv.priv_ints));
	return 0;
}

int wl_priv_get(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	memcpy(extra, "hello world", 11);
	wrqu->data.length = 5; // only "hello" is the answer
	return 0;
}

iw_handler wl_standard[0x36] = {};
const iw_handler wl_private[] = {wl_priv_set, wl_priv_get};
const struct iw_priv_args wl_priv_args[] = {
	{0x8be0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 2, 0, "setpair"},
	{0x8be1, 0, IW_PRIV_TYPE_CHAR | 64, "getword"},
};

struct iw_statistics *wl_stats(struct net_device *) { return &drv.stats; }

const struct iw_handler_def wl_def = {0x36, 2, 2, wl_standard, wl_private, wl_priv_args, wl_stats};

int wl_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void wl_setup(struct net_device *dev)
{
	ether_setup(dev);
	random_ether_addr(dev->address);
	dev->hard_start_xmit = wl_xmit;
	dev->destructor = free_netdev;
	dev->wireless_handlers = &wl_def;
	drv.pub.spy_data = &drv.spy;
	dev->wireless_data = &drv.pub;
}

struct net_device *wl_dev;

// One request as a program makes it; the request comes back filled.
int wl_ioctl(unsigned cmd, struct iwreq *iwr)
{
	strcpy(iwr->ifr_ifrn.ifrn_name, wl_dev->name);
	return dev_ioctl(&init_net, cmd, iwr);
}

int wl_point(unsigned cmd, void *data, u16 length, u16 flags = 0, struct iwreq *out = nullptr)
{
	struct iwreq iwr = {};
	iwr.u.data = {data, length, flags};
	int r = wl_ioctl(cmd, &iwr);
	if (out)
		*out = iwr;
	return r;
}

// The next wireless event on the link group: its record's length, with
// the record copied out, or -1 when none came.
int next_event(struct socket *watcher, char *record, int size)
{
	for (int tries = 0; tries < 50; tries++) {
		char buf[512];
		struct msghdr msg = {};
		struct kvec v = {buf, sizeof(buf)};
		int n = kernel_recvmsg(watcher, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (n == -EAGAIN) {
			msleep(2);
			continue;
		}
		auto *nlh = (struct nlmsghdr *)buf;
		if (n < (int)NLMSG_LENGTH(sizeof(struct ifinfomsg)) || nlh->nlmsg_type != RTM_NEWLINK)
			continue;
		auto *ifi = (struct ifinfomsg *)nlmsg_data(nlh);
		auto *attrs = (struct nlattr *)((char *)ifi + NLMSG_ALIGN(sizeof(*ifi)));
		struct nlattr *w =
			nla_find(attrs, (int)nlh->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*ifi)), IFLA_WIRELESS);
		if (!w || ifi->ifi_index != wl_dev->ifindex)
			continue;
		int len = nla_len(w) < size ? nla_len(w) : size;
		memcpy(record, nla_data(w), (size_t)len);
		return nla_len(w);
	}
	return -1;
}

void test_point_limits(struct selftest_ctx *__kt)
{
	char name[40];
	memset(name, 'n', sizeof(name));
	static const struct {
		const char *what;
		u16 length;
		int nul_at; // -1 for none
		bool null_pointer;
		int err;
		int seen; // the length the handler saw, -1 when not called
	} rows[] = {
		{"33 bytes ending in NUL", 33, 32, false, 0, 32},
		{"33 bytes whatever the last", 33, -1, false, 0, 32},
		{"34 bytes", 34, 33, false, -E2BIG, -1},
		{"a short name ending in NUL", 6, 5, false, 0, 5},
		{"32 bytes", 32, -1, false, 0, 32},
		{"no pointer with a length", 5, -1, true, -EFAULT, -1},
		{"no pointer, no data", 0, -1, true, 0, 0},
	};
	for (const auto &r : rows) {
		memset(name, 'n', sizeof(name));
		if (r.nul_at >= 0)
			name[r.nul_at] = '\0';
		drv.calls = 0;
		drv.essid_len = 0xffff;
		struct iwreq out;
		KT_EXPECT_EQ(wl_point(SIOCSIWESSID, r.null_pointer ? nullptr : name, r.length, 0, &out), r.err);
		KT_EXPECT_EQ(drv.calls, r.seen >= 0 ? 1 : 0);
		if (r.seen >= 0)
			KT_EXPECT_EQ(drv.essid_len, r.seen);
	}
	// Fewer tokens than the command needs.
	char key[20] = {};
	drv.calls = 0;
	KT_EXPECT_EQ(wl_point(0x8b16, key, 19), -EINVAL);
	KT_EXPECT_EQ(wl_point(0x8b16, key, 20), 0);
	KT_EXPECT_EQ(drv.calls, 1);

	// A get into a buffer shorter than the answer, then one long enough;
	// the request comes back with the answer's length.
	KT_EXPECT_EQ(wl_point(SIOCSIWESSID, (void *)"abcde", 5), 0);
	char got[IW_ESSID_MAX_SIZE] = {};
	struct iwreq out;
	KT_EXPECT_EQ(wl_point(SIOCGIWESSID, got, 4, 0, &out), -E2BIG);
	KT_EXPECT_EQ(got[0], 0);
	KT_EXPECT_EQ(wl_point(SIOCGIWESSID, got, sizeof(got), 0, &out), 0);
	KT_EXPECT(out.u.essid.length == 5 && !memcmp(got, "abcde", 5) && got[5] == 0);
	KT_EXPECT_EQ(wl_point(SIOCGIWESSID, nullptr, sizeof(got)), -EFAULT);
}

void test_dispatch(struct selftest_ctx *__kt)
{
	// Sets and the two key reads need CAP_NET_ADMIN; other gets do not.
	kernel_cap_t saved = current->cap_effective;
	cap_lower(current->cap_effective, CAP_NET_ADMIN);
	char buf[64] = {};
	KT_EXPECT_EQ(wl_point(SIOCSIWESSID, (void *)"x", 1), -EPERM);
	KT_EXPECT_EQ(wl_point(SIOCGIWENCODE, buf, sizeof(buf)), -EPERM);
	KT_EXPECT_EQ(wl_point(SIOCGIWESSID, buf, sizeof(buf)), 0);
	// No such device (and no module asked for it).
	cap_lower(current->cap_effective, CAP_SYS_MODULE);
	struct iwreq iwr = {};
	strcpy(iwr.ifr_ifrn.ifrn_name, "nowl0");
	KT_EXPECT_EQ(dev_ioctl(&init_net, SIOCGIWNAME, &iwr), -ENODEV);
	current->cap_effective = saved;

	// A handler asking for a commit gets the commit's answer while the
	// device runs, and 0 without a commit while it is down.
	iwr = {};
	drv.commits = 0;
	drv.commit_result = -EBUSY;
	KT_EXPECT_EQ(wl_ioctl(0x8b04, &iwr), -EBUSY);
	KT_EXPECT_EQ(drv.commits, 1);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_close(wl_dev), 0);
	}
	KT_EXPECT_EQ(wl_ioctl(0x8b04, &iwr), 0);
	KT_EXPECT_EQ(drv.commits, 1);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_open(wl_dev), 0);
	}
	drv.commit_result = 0;

	// No handler and no driver ioctl.
	KT_EXPECT_EQ(wl_point(0x8b30, buf, 1), -EOPNOTSUPP);

	// Statistics: copied whole; a reader with flags marks them seen.
	drv.stats = {};
	drv.stats.status = 0x42;
	drv.stats.qual = {70, 200, 150, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM};
	struct iw_statistics st = {};
	KT_EXPECT_EQ(wl_point(SIOCGIWSTATS, &st, sizeof(st)), 0);
	KT_EXPECT(st.status == 0x42 && st.qual.level == 200 && drv.stats.qual.updated == (IW_QUAL_ALL_UPDATED | IW_QUAL_DBM));
	KT_EXPECT_EQ(wl_point(SIOCGIWSTATS, &st, sizeof(st), 1), 0);
	KT_EXPECT(st.qual.updated == (IW_QUAL_ALL_UPDATED | IW_QUAL_DBM) && drv.stats.qual.updated == IW_QUAL_DBM);

	// Private descriptors: too few slots say how many are needed.
	struct iw_priv_args args[4] = {};
	KT_EXPECT_EQ(wl_point(SIOCGIWPRIV, args, 1, 0, &iwr), -E2BIG);
	KT_EXPECT_EQ(iwr.u.data.length, 2);
	KT_EXPECT_EQ(wl_point(SIOCGIWPRIV, args, 4, 0, &iwr), 0);
	KT_EXPECT(iwr.u.data.length == 2 && args[1].cmd == 0x8be1 && !strcmp(args[1].name, "getword"));

	// Two fixed ints travel inside the request; a variable-size get copies
	// out only the tokens answered.
	iwr = {};
	u32 pair[2] = {11, 22};
	memcpy(&iwr.u, pair, sizeof(pair));
	KT_EXPECT_EQ(wl_ioctl(0x8be0, &iwr), 0);
	KT_EXPECT(drv.priv_in_request && drv.priv_ints[0] == 11 && drv.priv_ints[1] == 22);
	char word[16];
	memset(word, '.', sizeof(word));
	KT_EXPECT_EQ(wl_point(0x8be1, word, 64), 0);
	KT_EXPECT(!memcmp(word, "hello.", 6));
	KT_EXPECT_EQ(wl_point(0x8be1, nullptr, 64), -EFAULT);
}

void test_events(struct selftest_ctx *__kt, struct socket *watcher)
{
	char rec[128];
	while (next_event(watcher, rec, sizeof(rec)) >= 0)
		;
	// A name set: length and command, the pointer's length and flags,
	// then the name.
	KT_EXPECT_EQ(wl_point(SIOCSIWESSID, (void *)"homenet", 7, 1), 0);
	KT_EXPECT_EQ(next_event(watcher, rec, sizeof(rec)), 8 + 7);
	auto *ev = (struct iw_event *)rec;
	KT_EXPECT(ev->len == 15 && ev->cmd == SIOCSIWESSID);
	KT_EXPECT(*(u16 *)(rec + 4) == 7 && *(u16 *)(rec + 6) == 1 && !memcmp(rec + 8, "homenet", 7));
	// A key set announces itself without the key.
	KT_EXPECT_EQ(wl_point(0x8b2a, (void *)"secret", 6), 0);
	KT_EXPECT_EQ(next_event(watcher, rec, sizeof(rec)), 8);
	KT_EXPECT_EQ(ev->cmd, 0x8b2a);
	// A get raises nothing; an event past the table is refused.
	char buf[32];
	KT_EXPECT_EQ(wl_point(SIOCGIWESSID, buf, sizeof(buf)), 0);
	union iwreq_data wrqu = {};
	int before = kt_log_count("(WE) : Invalid/Unknown Wireless Event (0x8C0A)");
	wireless_send_event(wl_dev, 0x8c0a, &wrqu, nullptr);
	KT_EXPECT_EQ(kt_log_count("(WE) : Invalid/Unknown Wireless Event (0x8C0A)"), before + 1);
	// An oversized custom event is refused too.
	before = kt_log_count("(WE) : Wireless Event too big (257)");
	wrqu.data.length = 257;
	wireless_send_event(wl_dev, 0x8c02, &wrqu, buf);
	KT_EXPECT_EQ(kt_log_count("(WE) : Wireless Event too big (257)"), before + 1);
	// A device seen in another namespace stays silent (the namespace is
	// only compared, never entered).
	struct net *home = wl_dev->nd_net;
	wl_dev->nd_net = (struct net *)&drv;
	wrqu.data.length = 0;
	wireless_send_event(wl_dev, 0x8c02, &wrqu, nullptr);
	wl_dev->nd_net = home;
	KT_EXPECT_EQ(next_event(watcher, rec, sizeof(rec)), -1);
}

void test_spy(struct selftest_ctx *__kt, struct socket *watcher)
{
	static const u8 peer[2][ETH_ALEN] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}};
	struct sockaddr list[2] = {};
	for (int i = 0; i < 2; i++)
		memcpy(list[i].sa_data, peer[i], ETH_ALEN);
	KT_EXPECT_EQ(wl_point(SIOCSIWSPY, list, 2), 0);
	struct iw_quality q = {50, 80, 20, IW_QUAL_ALL_UPDATED};
	wireless_spy_update(wl_dev, (u8 *)peer[1], &q);

	struct {
		struct sockaddr addr[IW_MAX_SPY];
		struct iw_quality qual[IW_MAX_SPY];
	} got;
	struct iwreq out;
	memset(&got, 0, sizeof(got));
	KT_EXPECT_EQ(wl_point(SIOCGIWSPY, &got, IW_MAX_SPY, 0, &out), 0);
	// The qualities follow the two addresses.
	auto *qual = (struct iw_quality *)&got.addr[2];
	KT_EXPECT(out.u.data.length == 2 && got.addr[1].sa_family == ARPHRD_ETHER);
	KT_EXPECT(!memcmp(got.addr[1].sa_data, peer[1], ETH_ALEN));
	KT_EXPECT(qual[1].level == 80 && qual[1].updated == IW_QUAL_ALL_UPDATED && qual[0].updated == 0);
	KT_EXPECT_EQ(wl_point(SIOCGIWSPY, &got, IW_MAX_SPY), 0);
	KT_EXPECT_EQ(qual[1].updated, 0);

	// Thresholds 40..60: falling under the low one and climbing over the
	// high one each raise one event; moves between raise none.
	char rec[128];
	while (next_event(watcher, rec, sizeof(rec)) >= 0)
		;
	struct iw_thrspy thr = {};
	thr.low.level = 40;
	thr.high.level = 60;
	KT_EXPECT_EQ(wl_point(SIOCSIWTHRSPY, &thr, 1), 0);
	static const struct {
		u8 level;
		bool event;
	} steps[] = {{50, false}, {30, true}, {35, false}, {55, false}, {200, true}, {70, false}};
	for (const auto &s : steps) {
		q.level = s.level;
		wireless_spy_update(wl_dev, (u8 *)peer[0], &q);
		int n = next_event(watcher, rec, sizeof(rec));
		KT_EXPECT_EQ(n, s.event ? 8 + (int)sizeof(struct iw_thrspy) : -1);
		if (n > 0) {
			auto *t = (struct iw_thrspy *)(rec + 8);
			KT_EXPECT(((struct iw_event *)rec)->cmd == SIOCGIWTHRSPY && t->qual.level == s.level &&
				  !memcmp(t->addr.sa_data, peer[0], ETH_ALEN) && t->high.level == 60);
		}
	}
	struct iw_thrspy back = {};
	KT_EXPECT_EQ(wl_point(SIOCGIWTHRSPY, &back, 1), 0);
	KT_EXPECT(back.low.level == 40 && back.high.level == 60);
}

void test_proc(struct selftest_ctx *__kt)
{
	drv.stats = {};
	drv.stats.status = 0x1a;
	drv.stats.qual = {70, 200, 150, IW_QUAL_QUAL_UPDATED | IW_QUAL_NOISE_UPDATED | IW_QUAL_DBM};
	drv.stats.discard = {1, 2, 3, 4, 5};
	drv.stats.miss.beacon = 6;
	char text[1024];
	KT_EXPECT(kt_read_file("/wextp/net/wireless", text, sizeof(text)) > 0);
	char line[128];
	snprintf(line, sizeof(line), "%6s: 001a   70.  -56   -106.       1      2      3      4      5        6\n",
		 wl_dev->name);
	KT_EXPECT(strstr(text, "Inter-| sta-|   Quality        |") == text);
	KT_EXPECT(strstr(text, "| beacon | 22\n") != nullptr);
	KT_EXPECT(strstr(text, line) != nullptr);
	KT_EXPECT(strstr(text, "    lo:") == nullptr);
	// Shown once as fresh.
	KT_EXPECT_EQ(drv.stats.qual.updated, IW_QUAL_DBM);
}

} // namespace

KSELFTEST_THREADS(wext)
{
	wl_standard[0x00] = wl_commit;
	wl_standard[0x04] = wl_set_freq;
	wl_standard[0x16] = wl_count;
	wl_standard[0x1a] = wl_set_name;
	wl_standard[0x1b] = wl_get_name;
	wl_standard[0x2a] = wl_count;
	wl_standard[0x2b] = wl_count;
	wl_standard[0x10] = iw_handler_set_spy;
	wl_standard[0x11] = iw_handler_get_spy;
	wl_standard[0x12] = iw_handler_set_thrspy;
	wl_standard[0x13] = iw_handler_get_thrspy;
	wl_dev = alloc_netdev(0, "wlt%d", wl_setup);
	KT_EXPECT(wl_dev != nullptr);
	if (!wl_dev)
		return;
	if (register_netdev(wl_dev)) {
		free_netdev(wl_dev);
		KT_EXPECT(false);
		return;
	}
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_open(wl_dev), 0);
	}
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/wextp", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/wextp", (char *)"proc", 0, nullptr), 0);
	struct socket *watcher = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 1u << (RTNLGRP_LINK - 1));
	KT_EXPECT(watcher != nullptr);
	test_point_limits(KT_CTX);
	test_dispatch(KT_CTX);
	if (watcher) {
		test_events(KT_CTX, watcher);
		test_spy(KT_CTX, watcher);
		sock_release(watcher);
	}
	test_proc(KT_CTX);
	set_fs(old_fs);
	unregister_netdev(wl_dev);
}
