// The IPv4 family: its socket kinds and their creation, its
// per-environment state, and the start-up of the IPv4 layer.
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <kavix/net.h>
#include <kavix/socket.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include "internal.h"

static struct list_head inetsw[SOCK_MAX];
static DEFINE_SPINLOCK(inetsw_lock);

KAPI void inet_register_protosw(struct inet_protosw *p)
{
	if (p->type >= SOCK_MAX) {
		printk(KERN_ERR "Attempt to register invalid socket type %d.\n", p->type);
		return;
	}
	SpinGuard g(&inetsw_lock);
	struct list_head *last_perm = &inetsw[p->type];
	struct inet_protosw *answer;
	list_for_each_entry(answer, &inetsw[p->type], list) {
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (p->protocol == answer->protocol) {
			printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
			return;
		}
		last_perm = &answer->list;
	}
	list_add(&p->list, last_perm);
}

KAPI void inet_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	{
		SpinGuard g(&inetsw_lock);
		list_del(&p->list);
	}
	synchronize_net();
}

static int inet_create(struct net *net, struct socket *sock, int protocol)
{
	if (sock->type < 0 || sock->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;
	// Outside the host only some protocols may be asked for; the check
	// is on the protocol asked, not on the kind that would serve it.
	int err = qz_security_protocol_check(protocol);
	if (err)
		return err;
	sock->state = SS_UNCONNECTED;
	struct inet_protosw *answer = nullptr, *p;
	err = -ESOCKTNOSUPPORT;
	{
		SpinGuard g(&inetsw_lock);
		list_for_each_entry(p, &inetsw[sock->type], list) {
			err = 0;
			if (protocol == p->protocol) {
				if (protocol != IPPROTO_IP) {
					answer = p;
					break;
				}
			} else {
				if (protocol == IPPROTO_IP) {
					protocol = p->protocol;
					answer = p;
					break;
				}
				if (p->protocol == IPPROTO_IP) {
					answer = p;
					break;
				}
			}
			err = -EPROTONOSUPPORT;
		}
	}
	if (!answer)
		return err ? err : -ESOCKTNOSUPPORT;
	if (answer->capability > 0 && !capable(answer->capability))
		return -EPERM;
	sock->ops = answer->ops;
	struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer->prot);
	if (!sk)
		return -ENOBUFS;
	sock_init_data(sock, sk);
	sk->sk_protocol = (unsigned char)protocol;
	if (sk->sk_prot->init && (err = sk->sk_prot->init(sk)) != 0) {
		sk_common_release(sk);
		return err;
	}
	return 0;
}

static const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create,
	.owner = nullptr,
};

// ---- per environment ----

int ipv4_proc_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	int err = single_open(file, show, net);
	if (err)
		put_net(net);
	return err;
}

int ipv4_proc_release(struct inode *inode, struct file *file)
{
	put_net((struct net *)((struct seq_file *)file->private_data)->private_);
	return single_release(inode, file);
}

static int ipv4_net_init(struct net *net)
{
	auto *n = (struct netns_ipv4 *)kzalloc(sizeof(struct netns_ipv4), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->sysctl_icmp_echo_ignore_broadcasts = 1;
	n->sysctl_icmp_ratelimit = HZ;
	n->sysctl_icmp_ratemask = 0x1818;
	n->sysctl_ip_default_ttl = 64;
	net->ipv4 = n;
	devinet_net_init(net);
	int err = fib_net_init(net);
	if (err)
		goto free;
	if ((err = arp_net_init(net)) != 0)
		goto fib;
	if ((err = ipfrag_net_init(net)) != 0)
		goto arp;
	return 0;
arp:
	arp_net_exit(net);
fib:
	fib_net_exit(net);
free:
	net->ipv4 = nullptr;
	kfree(n);
	return err;
}

static void ipv4_net_exit(struct net *net)
{
	rt_cache_flush(net, 0);
	ipfrag_net_exit(net);
	fib_net_exit(net);
	arp_net_exit(net);
	kfree(net->ipv4);
	net->ipv4 = nullptr;
}

static struct pernet_operations ipv4_net_ops = {
	.list = {},
	.init = ipv4_net_init,
	.exit = ipv4_net_exit,
};

static struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.dev = nullptr,
	.func = ip_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// Stand-ins for the parts of start-up that other units bring: IGMP and
// its /proc files, multicast routing, the statistics files and the
// transform framework. Each does nothing until its unit fills it.
static void igmp_mc_proc_init(void) {}
static void ip_mr_init(void) {}
static int init_ipv4_mibs(void) { return 0; }
static int ipv4_proc_init(void) { return 0; }

KAPI void ip_init(void)
{
	ip_rt_init();
	igmp_mc_proc_init();
}

KAPI int inet_init(void)
{
	for (auto &l : inetsw)
		INIT_LIST_HEAD(&l);
	if (register_pernet_subsys(&ipv4_net_ops)) {
		printk(KERN_CRIT "inet_init: Cannot set up the environments' IPv4\n");
		return -ENOMEM;
	}
	if (sock_register(&inet_family_ops))
		printk(KERN_CRIT "inet_init: Cannot register the family\n");
	icmp_init();
	arp_init();
	ip_init();
	ip_mr_init();
	if (init_ipv4_mibs())
		printk(KERN_CRIT "inet_init: Cannot init ipv4 mibs\n");
	ipv4_proc_init();
	dev_add_pack(&ip_packet_type);
	return 0;
}
fs_initcall(inet_init);

