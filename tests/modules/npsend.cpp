// Test module for netpoll on an NE2000 card whose other end is the host
// script: at load it sets netpoll up from target= (the option string),
// sends one UDP datagram, then traps and polls the card, so that the
// host's ARP request for the local address is answered by netpoll alone
// (the card has no IPv4 address) and a datagram to the local port reaches
// the receive hook.
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/init.h>
#include <kavix/netpoll.h>
#include <kavix/netdevice.h>
#include <kavix/delay.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>

MODULE_DESCRIPTION("test: netpoll over an NE2000 card");

namespace {

char target[128];
struct netpoll np;
volatile int heard_port;
char heard[32];

void np_hook(struct netpoll *, int port, char *msg, int len)
{
	if (len > (int)sizeof(heard) - 1)
		len = (int)sizeof(heard) - 1;
	memcpy(heard, msg, (size_t)len);
	heard[len] = 0;
	heard_port = port;
}

int npsend_init(void)
{
	np.name = "npsend";
	np.rx_hook = np_hook;
	strcpy(np.dev_name, "eth0");
	if (netpoll_parse_options(&np, target))
		return -EINVAL;
	int err = netpoll_setup(&np);
	if (err) {
		printk(KERN_INFO "np: setup failed %d\n", err);
		return err;
	}
	printk(KERN_INFO "np: set up on %s\n", np.dev->name);
	static const char hello[] = "netpoll hello\n";
	netpoll_send_udp(&np, hello, sizeof(hello) - 1);
	netpoll_set_trap(1);
	for (int i = 0; i < 3000 && !heard_port; i++) {
		netpoll_poll(&np);
		mdelay(10);
	}
	netpoll_set_trap(0);
	if (heard_port)
		printk(KERN_INFO "np: heard \"%s\" from port %d\n", heard, heard_port);
	else
		printk(KERN_INFO "np: heard nothing\n");
	netpoll_cleanup(&np);
	return 0;
}

void npsend_exit(void) {}

} // namespace

module_param_string(target, target, sizeof(target), 0);
module_init(npsend_init);
module_exit(npsend_exit);
