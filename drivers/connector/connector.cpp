// The connector: netlink unit 11 in the initial namespace carries
// messages between user programs and kernel callbacks registered under a
// two-word identifier. Received messages are handed to their callback on
// the "cqueue" workqueue, never in the sender's context; kernel units
// multicast to the group of an identifier. The connector's own
// identifier takes requests to hear of callbacks coming and going.
#include <kavix/connector.h>
#include <kavix/netlink_abi.h>
#include <kavix/workqueue.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/list.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#define MODULE_PARAM_PREFIX "cn."
#include <kavix/moduleparam.h>

static unsigned int cn_idx = 0xffffffff, cn_val = 0xffffffff;
module_param(cn_idx, uint, 0);
module_param(cn_val, uint, 0);

struct cn_callback_entry {
	struct list_head link; // on cbdev.list
	char name[32];
	struct cb_id id;
	void (*callback)(void *msg);
	u32 group; // the identifier's idx
};

// One received message on its way to its callback; the buffer is held
// until the callback has run.
struct cn_call {
	struct work_struct work;
	struct cn_callback_entry *entry;
	struct sk_buff *skb;
};

struct cn_queue_dev {
	char name[32];
	spinlock_t lock; // list
	struct list_head list;
	struct workqueue_struct *wq;
	struct sock *nls;
};

static struct cn_queue_dev cbdev = {"cqueue", __SPIN_LOCK_UNLOCKED(cbdev.lock), LIST_HEAD_INIT(cbdev.list),
				    nullptr, nullptr};
static bool cn_already_initialized;

// Requests to hear of callbacks: each a copy of the control message.
struct cn_ctl_entry {
	struct list_head link;
	struct cn_ctl_msg *msg;
};
static LIST_HEAD(notify_list);
static DEFINE_MUTEX(notify_lock);

static bool cn_id_equal(const struct cb_id *a, const struct cb_id *b)
{
	return a->idx == b->idx && a->val == b->val;
}

static struct cn_callback_entry *cn_find(const struct cb_id *id) __requires(cbdev.lock)
{
	for (struct cn_callback_entry *e : list_range<struct cn_callback_entry, &cn_callback_entry::link>(&cbdev.list))
		if (cn_id_equal(&e->id, id))
			return e;
	return nullptr;
}

KAPI int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp_mask)
{
	if (!group) {
		SpinIrqSaveGuard g(&cbdev.lock);
		struct cn_callback_entry *e = cn_find(&msg->id);
		if (!e)
			return -ENODEV;
		group = e->group;
	}
	if (!netlink_has_listeners(cbdev.nls, group))
		return -ESRCH;
	int size = NLMSG_SPACE((int)sizeof(*msg) + msg->len);
	struct sk_buff *skb = alloc_skb((unsigned)size, gfp_mask);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, size - NLMSG_HDRLEN, 0);
	memcpy(nlmsg_data(nlh), msg, sizeof(*msg) + msg->len);
	NETLINK_CB(skb).dst_group = group;
	return netlink_broadcast(cbdev.nls, skb, 0, group, gfp_mask);
}

static void cn_call_run(struct work_struct *work)
{
	auto *call = container_of(work, struct cn_call, work);
	call->entry->callback(nlmsg_data((struct nlmsghdr *)call->skb->data));
	kfree_skb(call->skb);
	kfree(call);
}

// The unit's input, in the sender's context: one message, handed on.
static void cn_rx_skb(struct sk_buff *skb)
{
	if (skb->len < (unsigned)NLMSG_HDRLEN)
		return;
	auto *nlh = (struct nlmsghdr *)skb->data;
	// The message must hold its connector header and the data that
	// header announces, or a callback would read past it.
	if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(struct cn_msg)) || skb->len < nlh->nlmsg_len ||
	    nlh->nlmsg_len > CONNECTOR_MAX_MSG_SIZE)
		return;
	auto *msg = (struct cn_msg *)nlmsg_data(nlh);
	if (NLMSG_LENGTH(sizeof(*msg)) + msg->len > nlh->nlmsg_len)
		return;
	auto *call = (struct cn_call *)kzalloc(sizeof(struct cn_call), GFP_ATOMIC);
	if (!call)
		return;
	SpinIrqSaveGuard g(&cbdev.lock);
	call->entry = cn_find(&msg->id);
	if (!call->entry) {
		kfree(call);
		return;
	}
	call->skb = skb_get(skb);
	INIT_WORK(&call->work, cn_call_run);
	if (!queue_work(cbdev.wq, &call->work)) {
		kfree_skb(call->skb);
		kfree(call);
	}
}

static bool cn_in_ranges(const struct cn_notify_req *req, u32 count, u32 value)
{
	for (u32 i = 0; i < count; i++)
		if (req[i].first <= value && value - req[i].first < req[i].range)
			return true;
	return false;
}

// Tells every request whose ranges hold id that it came (0) or went (1).
static void cn_notify(const struct cb_id *id, u32 notify_event)
{
	MutexGuard guard(&notify_lock);
	for (struct cn_ctl_entry *ent : list_range<struct cn_ctl_entry, &cn_ctl_entry::link>(&notify_list)) {
		const struct cn_ctl_msg *ctl = ent->msg;
		auto *req = (const struct cn_notify_req *)(ctl + 1);
		if (!cn_in_ranges(req, ctl->idx_notify_num, id->idx) ||
		    !cn_in_ranges(req + ctl->idx_notify_num, ctl->val_notify_num, id->val))
			continue;
		struct cn_msg m = {*id, 0, notify_event, 0, 0};
		(void)cn_netlink_send(&m, ctl->group, GFP_KERNEL);
	}
}

KAPI int cn_add_callback(const struct cb_id *id, const char *name, void (*callback)(void *))
{
	if (!cn_already_initialized)
		return -EAGAIN;
	auto *e = (struct cn_callback_entry *)kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL);
	if (!e) {
		printk(KERN_ERR "Failed to create new callback queue.\n");
		return -ENOMEM;
	}
	strlcpy(e->name, name, sizeof(e->name));
	e->id = *id;
	e->callback = callback;
	e->group = id->idx;
	{
		SpinIrqSaveGuard g(&cbdev.lock);
		if (cn_find(id)) {
			kfree(e);
			return -EINVAL;
		}
		list_add_tail(&e->link, &cbdev.list);
	}
	cn_notify(id, 0);
	return 0;
}

KAPI void cn_del_callback(const struct cb_id *id)
{
	struct cn_callback_entry *e;
	{
		SpinIrqSaveGuard g(&cbdev.lock);
		e = cn_find(id);
		if (e)
			list_del(&e->link);
	}
	if (!e)
		return;
	// Calls already queued still name the entry.
	flush_workqueue(cbdev.wq);
	kfree(e);
	cn_notify(id, 1);
}

static bool cn_ctl_same(const struct cn_ctl_msg *a, const struct cn_ctl_msg *b)
{
	return a->idx_notify_num == b->idx_notify_num && a->val_notify_num == b->val_notify_num && a->len == b->len &&
	       !memcmp(a + 1, b + 1, a->len);
}

// The connector's own callback: group 0 withdraws a request, any other
// group stores it.
static void cn_callback(void *data)
{
	auto *msg = (struct cn_msg *)data;
	if (msg->len < sizeof(struct cn_ctl_msg))
		return;
	auto *ctl = (struct cn_ctl_msg *)cn_msg_data(msg);
	u64 want = 8ull * ((u64)ctl->idx_notify_num + ctl->val_notify_num);
	if (msg->len != sizeof(*ctl) + want || ctl->len != want)
		return;
	MutexGuard guard(&notify_lock);
	if (!ctl->group) {
		struct cn_ctl_entry *ent, *tmp;
		list_for_each_entry_safe(ent, tmp, &notify_list, link) {
			if (cn_ctl_same(ent->msg, ctl)) {
				list_del(&ent->link);
				kfree(ent->msg);
				kfree(ent);
			}
		}
		return;
	}
	auto *ent = (struct cn_ctl_entry *)kzalloc(sizeof(struct cn_ctl_entry), GFP_KERNEL);
	if (!ent)
		return;
	ent->msg = (struct cn_ctl_msg *)kmalloc(msg->len, GFP_KERNEL);
	if (!ent->msg) {
		kfree(ent);
		return;
	}
	memcpy(ent->msg, ctl, msg->len);
	list_add(&ent->link, &notify_list);
}

static int __init cn_init(void)
{
	cbdev.nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, 20, cn_rx_skb, nullptr, nullptr);
	if (!cbdev.nls)
		return -EIO;
	cbdev.wq = create_singlethread_workqueue(cbdev.name);
	if (!cbdev.wq) {
		sock_release(cbdev.nls->sk_socket);
		return -EINVAL;
	}
	cn_already_initialized = true;
	struct cb_id own = {cn_idx, cn_val};
	if (cn_add_callback(&own, "connector", cn_callback)) {
		cn_already_initialized = false;
		destroy_workqueue(cbdev.wq);
		sock_release(cbdev.nls->sk_socket);
		return -EINVAL;
	}
	return 0;
}
subsys_initcall(cn_init);
