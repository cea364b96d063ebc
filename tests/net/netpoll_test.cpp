// Netpoll's option string "[lport]@[lip]/[dev],[rport]@rip/[rmac]": every
// empty field keeps what the client had, a missing separator or a short
// hardware address is refused with the place it stopped at, and a parsed
// configuration is printed back.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "fake_printk.h"
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/netpoll.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/workqueue.h>
#include <kavix/timer.h>
#include <kavix/delay.h>
#include <kavix/rcupdate.h>
#include <kavix/jiffies.h>
#include <net/net_namespace.h>
#include <kavix/sprintf.h>

// The parser touches none of the device, timer or queue machinery netpoll
// links against; each is here only to satisfy the link and fails if called.
extern "C" {
unsigned long __per_cpu_offset[NR_CPUS_PERCPU];
volatile unsigned long jiffies;
__typeof__(struct softnet_data) per_cpu__softnet_data;
struct net init_net;
int __printk_ratelimit(int, int) { return 1; }
char *print_mac(char *buf, const u8 *a)
{
	sprintf(buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
	return buf;
}
void __udelay(unsigned long) { ADD_FAILURE(); }
void msleep(unsigned int) { ADD_FAILURE(); }
void synchronize_rcu(void) { ADD_FAILURE(); }
void rtnl_lock(void) { ADD_FAILURE(); }
void rtnl_unlock(void) { ADD_FAILURE(); }
int dev_open(struct net_device *) { return ADD_FAILURE(), -ENODEV; }
struct net_device *dev_get_by_name(struct net *, const char *) { return ADD_FAILURE(), nullptr; }
void dev_kfree_skb_any(struct sk_buff *) { ADD_FAILURE(); }
int schedule_delayed_work(struct delayed_work *, unsigned long) { return ADD_FAILURE(), 0; }
int cancel_delayed_work_sync(struct delayed_work *) { return ADD_FAILURE(), 0; }
}

namespace {

struct netpoll defaults()
{
	struct netpoll np = {};
	np.name = "nc";
	strcpy(np.dev_name, "eth0");
	np.local_port = 6665;
	np.remote_port = 6666;
	memset(np.remote_mac, 0xff, ETH_ALEN);
	return np;
}

TEST(NetpollOptions, Table)
{
	struct row {
		const char *opt;
		int result;
		u16 lport, rport;
		u32 lip, rip;
		const char *dev;
		u8 mac0, mac5;
		const char *stopped; // where a refusal stopped
	} rows[] = {
		{"4444@10.0.0.1/eth1,9353@10.0.0.2/00:11:22:33:44:55", 0, 4444, 9353, 0x0a000001, 0x0a000002, "eth1", 0x00,
		 0x55},
		{"@/,@192.168.1.9/", 0, 6665, 6666, 0, 0xc0a80109, "eth0", 0xff, 0xff},
		{"@/wlan0,@1.2.3.4/", 0, 6665, 6666, 0, 0x01020304, "wlan0", 0xff, 0xff},
		{"@/,@1.2.3.4/0a:0b:0c:0d:0e:0f", 0, 6665, 6666, 0, 0x01020304, "eth0", 0x0a, 0x0f},
		{"4444", -1, 0, 0, 0, 0, nullptr, 0, 0, "4444"},
		{"@10.0.0.1", -1, 0, 0, 0, 0, nullptr, 0, 0, "10.0.0.1"},
		{"@/eth1", -1, 0, 0, 0, 0, nullptr, 0, 0, "eth1"},
		{"@/,9353", -1, 0, 0, 0, 0, nullptr, 0, 0, "9353"},
		{"@/,@1.2.3.4", -1, 0, 0, 0, 0, nullptr, 0, 0, "1.2.3.4"},
		{"@/,@1.2.3.4/00:11:22", -1, 0, 0, 0, 0, nullptr, 0, 0, "22"},
		{"@/,@1.2.3.4/00-11-22-33-44-55", -1, 0, 0, 0, 0, nullptr, 0, 0, "00-11-22-33-44-55"},
	};
	for (const row &r : rows) {
		struct netpoll np = defaults();
		std::string opt = r.opt;
		printk_log().clear();
		EXPECT_EQ(netpoll_parse_options(&np, opt.data()), r.result) << r.opt;
		if (r.result < 0) {
			EXPECT_EQ(printk_log(), std::string("<6>nc: couldn't parse config at ") + r.stopped + "!\n") << r.opt;
			continue;
		}
		EXPECT_EQ(np.local_port, r.lport) << r.opt;
		EXPECT_EQ(np.remote_port, r.rport) << r.opt;
		EXPECT_EQ(np.local_ip, r.lip) << r.opt;
		EXPECT_EQ(np.remote_ip, r.rip) << r.opt;
		EXPECT_STREQ(np.dev_name, r.dev) << r.opt;
		EXPECT_EQ(np.remote_mac[0], r.mac0) << r.opt;
		EXPECT_EQ(np.remote_mac[5], r.mac5) << r.opt;
	}
}

TEST(NetpollOptions, PrintedBack)
{
	struct netpoll np = defaults();
	char opt[] = "4444@10.0.0.1/eth1,9353@10.0.0.2/00:11:22:33:44:55";
	printk_log().clear();
	ASSERT_EQ(netpoll_parse_options(&np, opt), 0);
	EXPECT_EQ(printk_log(), "<6>nc: local port 4444\n"
				"<6>nc: local IP 10.0.0.1\n"
				"<6>nc: interface eth1\n"
				"<6>nc: remote port 9353\n"
				"<6>nc: remote IP 10.0.0.2\n"
				"<6>nc: remote ethernet address 00:11:22:33:44:55\n");
}

} // namespace
