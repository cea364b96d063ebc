// Wireless extensions: the framework between the wireless ioctls
// (0x8b00-0x8bff) and a driver's handler table. Each request's user data
// is checked and copied by a fixed descriptor of its command; successful
// sets raise events, queued from any context and sent to the link group
// from a tasklet; the spy handlers drivers may install; and the
// per-namespace /proc/net/wireless. Requests run under RTNL.
#include <net/iw_handler.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/if_link.h>
#include <kavix/if_arp.h>
#include <kavix/interrupt.h>
#include <kavix/capability.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/sockios.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/atomic.h>
#include "../core/dev_internal.h"

// A handler's answer asking for the driver's commit handler to run.
#define EIWCOMMIT EINPROGRESS

// ---- the descriptor tables ---------------------------------------------------------------

namespace {

// An index at or past this count has no descriptor: event_descr answers null for it and
// ioctl_standard_call answers -EOPNOTSUPP, so the tables are not read beyond their end.
constexpr unsigned kStandardCount = 0x37; // commands 0x8b00..0x8b36
constexpr unsigned kEventCount = 10;      // events 0x8c00..0x8c09

// One row covers the commands first to last, both included; make_table copies d to each of them.
struct descr_row {
	u16 first, last;
	struct iw_ioctl_description d;
};

constexpr u8 H_NULL = IW_HEADER_TYPE_NULL, H_CHAR = IW_HEADER_TYPE_CHAR, H_UINT = IW_HEADER_TYPE_UINT,
	     H_FREQ = IW_HEADER_TYPE_FREQ, H_ADDR = IW_HEADER_TYPE_ADDR, H_POINT = IW_HEADER_TYPE_POINT,
	     H_PARAM = IW_HEADER_TYPE_PARAM, H_QUAL = IW_HEADER_TYPE_QUAL;
constexpr u32 F_DUMP = IW_DESCR_FLAG_DUMP, F_EVENT = IW_DESCR_FLAG_EVENT, F_RESTRICT = IW_DESCR_FLAG_RESTRICT,
	      F_NOMAX = IW_DESCR_FLAG_NOMAX;

// For commands whose value travels in the request itself. The initialisers here and in point are
// positional, so they depend on the member order of iw_ioctl_description.
constexpr iw_ioctl_description none(u8 header, u32 flags = 0) { return {header, 0, 0, 0, 0, flags}; }
// min and max count tokens, not bytes. With a token of sizeof(struct sockaddr), 16 bytes, and a
// max of IW_MAX_SPY, the request buffer is 16 * IW_MAX_SPY bytes.
constexpr iw_ioctl_description point(u16 token, u16 min, u16 max, u32 flags = 0)
{
	return {H_POINT, 0, token, min, max, flags};
}

// Commands not listed have all-zero descriptors.
constexpr descr_row standard_rows[] = {
	{0x8b00, 0x8b00, none(H_NULL)},
	{0x8b01, 0x8b01, none(H_CHAR, F_DUMP)},
	{0x8b02, 0x8b02, none(H_PARAM, F_EVENT)},
	{0x8b03, 0x8b03, none(H_PARAM, F_DUMP)},
	{0x8b04, 0x8b04, none(H_FREQ, F_EVENT)},
	{0x8b05, 0x8b05, none(H_FREQ, F_DUMP)},
	{0x8b06, 0x8b06, none(H_UINT, F_EVENT)},
	{0x8b07, 0x8b07, none(H_UINT, F_DUMP)},
	{0x8b08, 0x8b09, none(H_PARAM)},
	{0x8b0b, 0x8b0b, point(1, 0, 568, F_DUMP)},
	{0x8b0d, 0x8b0d, point(sizeof(struct iw_priv_args), 0, 16, F_NOMAX)},
	{0x8b0f, 0x8b0f, point(1, 0, sizeof(struct iw_statistics), F_DUMP)},
	{0x8b10, 0x8b10, point(sizeof(struct sockaddr), 0, IW_MAX_SPY)},
	{0x8b11, 0x8b11, point(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, IW_MAX_SPY)},
	{0x8b12, 0x8b13, point(sizeof(struct iw_thrspy), 1, 1)},
	{0x8b14, 0x8b14, none(H_ADDR)},
	{0x8b15, 0x8b15, none(H_ADDR, F_DUMP)},
	{0x8b16, 0x8b16, point(1, 20, 20)},
	{0x8b17, 0x8b17, point(20, 0, 64, F_NOMAX)},
	{0x8b18, 0x8b18, point(1, 0, 316)},
	{0x8b19, 0x8b19, point(1, 0, 4096, F_NOMAX)},
	{0x8b1a, 0x8b1a, point(1, 0, IW_ESSID_MAX_SIZE, F_EVENT)},
	{0x8b1b, 0x8b1b, point(1, 0, IW_ESSID_MAX_SIZE, F_DUMP)},
	{0x8b1c, 0x8b1d, point(1, 0, IW_ESSID_MAX_SIZE)},
	{0x8b20, 0x8b29, none(H_PARAM)},
	{0x8b2a, 0x8b2a, point(1, 0, 64, F_EVENT | F_RESTRICT)},
	{0x8b2b, 0x8b2b, point(1, 0, 64, F_DUMP | F_RESTRICT)},
	{0x8b2c, 0x8b2d, none(H_PARAM)},
	{0x8b30, 0x8b31, point(1, 0, 1024)},
	{0x8b32, 0x8b33, none(H_PARAM)},
	{0x8b34, 0x8b35, point(1, 40, 104)},
	{0x8b36, 0x8b36, point(1, 36, 36)},
};

// Transmit drop, quality, custom text, peer registered and expired,
// information elements, a MIC failure (28 bytes), association request and
// response elements, a PMKID candidate (24 bytes).
constexpr descr_row event_rows[] = {
	{0x8c00, 0x8c00, none(H_ADDR)},
	{0x8c01, 0x8c01, none(H_QUAL)},
	{0x8c02, 0x8c02, point(1, 0, 256)},
	{0x8c03, 0x8c04, none(H_ADDR)},
	{0x8c05, 0x8c05, point(1, 0, 256)},
	{0x8c06, 0x8c06, point(1, 0, 28)},
	{0x8c07, 0x8c08, point(1, 0, 256)},
	{0x8c09, 0x8c09, point(1, 0, 24)},
};

// The array sits in a struct because a function cannot return a bare array.
template <unsigned N> struct descr_table {
	struct iw_ioctl_description e[N];
};

// Expands the rows into an array indexed by command minus base: the row 0x8b20 to 0x8b29 fills
// e[0x20] to e[0x29]. If rows overlap, the later one wins. The results are constexpr, so a row
// outside the table indexes past e and stops the build.
template <unsigned N, unsigned R> constexpr descr_table<N> make_table(const descr_row (&rows)[R], u16 base)
{
	descr_table<N> t{};
	for (const descr_row &r : rows)
		for (unsigned c = r.first; c <= r.last; c++)
			t.e[c - base] = r.d;
	return t;
}

constexpr auto standard_ioctl = make_table<kStandardCount>(standard_rows, SIOCIWFIRST);
constexpr auto standard_event = make_table<kEventCount>(event_rows, IWEVFIRST);
// Checks one command that has a row, the last one, and one that has none and must have stayed
// zero.
static_assert(standard_ioctl.e[0x36].min_tokens == 36 && standard_ioctl.e[0x2e].header_type == 0);

// An event's length and command and the payload of its header type; a
// pointer's payload is its length and flags only.
constexpr u8 event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};

// Bytes per token of a private argument word's type.
constexpr u8 priv_type_size[] = {0, 1, 1, 0, 4, 8, sizeof(struct sockaddr), 0};

} // namespace

// ---- events ------------------------------------------------------------------------------

static struct sk_buff_head wireless_nlevent_queue;

// Empties the whole queue on each run, because scheduling a tasklet that is already pending does
// not make it run twice. It runs in softirq context and may not sleep, hence GFP_ATOMIC.
static void wireless_nlevent_process(unsigned long)
{
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&wireless_nlevent_queue)))
		rtnl_notify(skb, &init_net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
}

static DECLARE_TASKLET(wireless_nlevent_tasklet, wireless_nlevent_process, 0);

// Wraps the event in an RTM_NEWLINK message as a single IFLA_WIRELESS attribute behind the usual
// link header. If the attribute does not fit, the begun message is cancelled and the skb stays the
// caller's to free.
static int rtnetlink_fill_iwinfo(struct sk_buff *skb, struct net_device *dev, const char *event, int event_len)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfomsg), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *r = (struct ifinfomsg *)nlmsg_data(nlh);
	r->ifi_family = AF_UNSPEC;
	r->__ifi_pad = 0;
	r->ifi_type = dev->type;
	r->ifi_index = dev->ifindex;
	r->ifi_flags = dev_get_flags(dev);
	r->ifi_change = 0;
	if (nla_put(skb, IFLA_WIRELESS, event_len, event) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// May run in interrupt context: the message waits in a queue for the
// tasklet, which sends it.
static void rtmsg_iwinfo(struct net_device *dev, const char *event, int event_len)
{
	// The tasklet notifies init_net alone, so an event of a device in another namespace is dropped
	// here; otherwise it would be announced to listeners who cannot see that device.
	if (dev_net(dev) != &init_net)
		return;
	struct sk_buff *skb = alloc_skb(3840, GFP_ATOMIC);
	if (!skb)
		return;
	int err = rtnetlink_fill_iwinfo(skb, dev, event, event_len);
	if (err < 0) {
		// -EMSGSIZE means the buffer allocated above was too small for this event. The skb is not
		// queued yet, so it is freed here.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return;
	}
	// Set before queueing: once the skb is in the queue, a tasklet already running on another CPU
	// may take it.
	NETLINK_CB(skb).dst_group = RTNLGRP_LINK;
	skb_queue_tail(&wireless_nlevent_queue, skb);
	tasklet_schedule(&wireless_nlevent_tasklet);
}

// Finds the descriptor of a standard command or of a pure event; 0x8c04 gives index 4 of the event
// table. Private commands and indexes past either table give null, which wireless_send_event logs
// and drops.
static const struct iw_ioctl_description *event_descr(unsigned int cmd)
{
	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST)
		return IW_IOCTL_IDX(cmd) < kStandardCount ? &standard_ioctl.e[IW_IOCTL_IDX(cmd)] : nullptr;
	if (cmd >= IWEVFIRST && IW_EVENT_IDX(cmd) < kEventCount)
		return &standard_event.e[IW_EVENT_IDX(cmd)];
	return nullptr;
}

// Flattens a request into one event: length and command, then the fixed payload, then the
// pointed-to data. A name of 5 one-byte tokens has a fixed part of 8 bytes and makes an event of
// 13. Nothing is returned, so a caller does not learn of a dropped event. Allocations are atomic
// because drivers may call this from interrupt context.
KAPI void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, char *extra)
{
	const struct iw_ioctl_description *descr = event_descr(cmd);
	if (!descr) {
		printk(KERN_ERR "%s (WE) : Invalid/Unknown Wireless Event (0x%04X)\n", dev->name, cmd);
		return;
	}
	int extra_len = 0;
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		if (wrqu->data.length > descr->max_tokens) {
			printk(KERN_ERR "%s (WE) : Wireless Event too big (%d)\n", dev->name, wrqu->data.length);
			return;
		}
		if (wrqu->data.length < descr->min_tokens) {
			printk(KERN_ERR "%s (WE) : Wireless Event too small (%d)\n", dev->name, wrqu->data.length);
			return;
		}
		// With a null extra the length and flags still go out, without the data.
		// ioctl_standard_iw_point relies on this for restricted commands, whose contents must not
		// reach the listeners.
		if (extra)
			extra_len = wrqu->data.length * descr->token_size;
	}
	int hdr_len = event_type_size[descr->header_type];
	int event_len = hdr_len + extra_len;
	auto *event = (char *)kmalloc((size_t)event_len, GFP_ATOMIC);
	if (!event)
		return;
	auto *head = (struct iw_event *)event;
	head->len = (u16)event_len;
	head->cmd = (u16)cmd;
	const char *payload = (const char *)wrqu;
	// An iw_point starts with the user-space pointer, which means nothing to a listener; the copy
	// starts behind it, at the length.
	if (descr->header_type == IW_HEADER_TYPE_POINT)
		payload += IW_EV_POINT_OFF;
	memcpy(event + IW_EV_LCP_LEN, payload, (size_t)(hdr_len - IW_EV_LCP_LEN));
	if (extra_len)
		memcpy(event + hdr_len, extra, (size_t)extra_len);
	// The event is copied into the skb, so the buffer can be freed at once although the message is
	// sent later.
	rtmsg_iwinfo(dev, event, event_len);
	kfree(event);
}

// ---- the two framework handlers ----------------------------------------------------------

static struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
	const struct iw_handler_def *def = dev->wireless_handlers;
	return def && def->get_wireless_stats ? def->get_wireless_stats(dev) : nullptr;
}

// The descriptor of this command has one-byte tokens and a max of sizeof(struct iw_statistics), so
// extra has room for exactly one structure and the length is in bytes.
static int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
				  char *extra)
{
	struct iw_statistics *stats = get_wireless_stats(dev);
	if (!stats)
		return -EOPNOTSUPP;
	memcpy(extra, stats, sizeof(*stats));
	wrqu->data.length = sizeof(*stats);
	// A reader asking so has seen these values: later readers know them stale.
	if (wrqu->data.flags)
		stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
	return 0;
}

// The caller has checked that wireless_handlers is set. The length counts iw_priv_args entries,
// not bytes.
static int iw_handler_get_private(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
				  char *extra)
{
	const struct iw_handler_def *def = dev->wireless_handlers;
	if (!def->num_private_args || !def->private_args)
		return -EOPNOTSUPP;
	// Reports the needed count along with the error. With 20 entries and room for 10, the program
	// gets -E2BIG and a length of 20, because gets are copied back even on failure. Its retry with
	// 20 exceeds the descriptor's max of 16, and the NOMAX flag then enlarges extra to 20 entries,
	// so the copy below fits.
	if (wrqu->data.length < def->num_private_args) {
		wrqu->data.length = def->num_private_args;
		return -E2BIG;
	}
	wrqu->data.length = def->num_private_args;
	memcpy(extra, def->private_args, sizeof(struct iw_priv_args) * def->num_private_args);
	return 0;
}

// ---- the standard and private paths ------------------------------------------------------

static iw_handler get_handler(struct net_device *dev, unsigned int cmd)
{
	const struct iw_handler_def *def = dev->wireless_handlers;
	if (!def)
		return nullptr;
	// Standard and private commands index separate driver tables, either of which may be short or
	// have holes. Null sends wireless_process_ioctl on to the driver's do_ioctl.
	if (cmd < SIOCIWFIRSTPRIV) {
		unsigned idx = IW_IOCTL_IDX(cmd);
		return idx < def->num_standard ? def->standard[idx] : nullptr;
	}
	unsigned idx = cmd - SIOCIWFIRSTPRIV;
	return idx < def->num_private ? def->private_[idx] : nullptr;
}

// Slot 0 is the commit command, 0x8b00. It is called without request, info or buffer, so a
// driver's commit handler may not look at them. If the device is down or has no such handler, the
// answer is 0, and the set that asked for the commit succeeds.
static int call_commit_handler(struct net_device *dev)
{
	const struct iw_handler_def *def = dev->wireless_handlers;
	if (netif_running(dev) && def && def->num_standard && def->standard[0])
		return def->standard[0](dev, nullptr, nullptr, nullptr);
	return 0;
}

static bool is_name_command(unsigned int cmd)
{
	return cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == SIOCSIWNICKN || cmd == SIOCGIWNICKN;
}

// A command whose data lies in user memory behind the request's pointer.
static int ioctl_standard_iw_point(struct net_device *dev, struct iw_point *iwp, unsigned int cmd,
				   const struct iw_ioctl_description *descr, iw_handler handler,
				   struct iw_request_info *info)
{
	// The buffer has room for max_tokens even when the user passes less, and it is zeroed: after a
	// 5-byte name a handler finds zeros in the remaining bytes.
	unsigned extra_size = descr->max_tokens * descr->token_size;
	unsigned user_length = 0;

	if (IW_IS_SET(cmd)) {
		// A null pointer is accepted with a length of 0, a set without data, provided the
		// descriptor's minimum is 0 too.
		if (!iwp->pointer && iwp->length)
			return -EFAULT;
		if (iwp->length > descr->max_tokens)
			return -E2BIG;
		if (iwp->length < descr->min_tokens)
			return -EINVAL;
	} else {
		if (!iwp->pointer)
			return -EFAULT;
		// Kept aside because the handler overwrites iwp->length with the count it produced.
		user_length = iwp->length;
		// For NOMAX commands a caller's larger room enlarges the buffer, while a smaller one does
		// not shrink it. For command 0x8b19, room for 10000 bytes gives a buffer of 10000, and
		// room for 100 still gives 4096. The length is 16 bits wide, which bounds the allocation.
		if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
			extra_size = user_length * descr->token_size;
	}

	// Zeroed so that bytes a get handler leaves unfilled reach the user as zeros and not as old
	// kernel memory.
	auto *extra = (char *)kzalloc(extra_size, GFP_KERNEL);
	if (!extra)
		return -ENOMEM;
	if (IW_IS_SET(cmd) && iwp->length &&
	    copy_from_user(extra, iwp->pointer, (unsigned long)iwp->length * descr->token_size)) {
		kfree(extra);
		return -EFAULT;
	}

	int ret = handler(dev, info, (union iwreq_data *)iwp, extra);
	if (!ret && IW_IS_GET(cmd)) {
		// The result does not fit in the user's room: nothing is copied, but iwp->length keeps the
		// needed count for the program to see.
		if (user_length < iwp->length) {
			kfree(extra);
			return -E2BIG;
		}
		if (copy_to_user(iwp->pointer, extra, (unsigned long)iwp->length * descr->token_size))
			ret = -EFAULT;
	}
	// -EIWCOMMIT counts as success here: the handler has taken the value and only the commit is
	// outstanding. The event therefore goes out before ioctl_standard_call runs the commit
	// handler.
	if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
		wireless_send_event(dev, cmd, (union iwreq_data *)iwp,
				    (descr->flags & IW_DESCR_FLAG_RESTRICT) ? nullptr : extra);
	kfree(extra);
	return ret;
}

static int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, iw_handler handler)
{
	if (IW_IOCTL_IDX(cmd) >= kStandardCount)
		return -EOPNOTSUPP;
	const struct iw_ioctl_description *descr = &standard_ioctl.e[IW_IOCTL_IDX(cmd)];
	struct iw_request_info info = {(u16)cmd, 0};
	int ret;

	// The value lies in the request's union, so there is nothing to copy and the handler gets a
	// null extra.
	if (descr->header_type != IW_HEADER_TYPE_POINT) {
		ret = handler(dev, &info, &iwr->u, nullptr);
		if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
			wireless_send_event(dev, cmd, &iwr->u, nullptr);
	} else {
		// Older programs count the name's trailing NUL: 33 bytes ending
		// in NUL is a 32-character name.
		struct iw_point *iwp = &iwr->u.data;
		// One if the caller's length includes a NUL. For a set of "home" with length 5 the handler
		// sees 4. For a get with room for 33 the handler is offered 32, and a 4-character name is
		// reported as 5.
		u16 essid_compat = 0;
		if (is_name_command(cmd)) {
			if (iwp->length == descr->max_tokens + 1) {
				essid_compat = 1;
			} else if (IW_IS_SET(cmd) && iwp->length && iwp->length <= IW_ESSID_MAX_SIZE + 1) {
				// The condition above keeps the length within 1 to 33: the copy fits in this
				// array, and the index of the last byte cannot go below zero.
				char essid[IW_ESSID_MAX_SIZE + 1];
				if (copy_from_user(essid, iwp->pointer, iwp->length))
					return -EFAULT;
				if (essid[iwp->length - 1] == '\0')
					essid_compat = 1;
			}
		}
		iwp->length = (u16)(iwp->length - essid_compat);
		ret = ioctl_standard_iw_point(dev, iwp, cmd, descr, handler, &info);
		// Undone on failure as well, so the length a program reads back is in its own way of
		// counting.
		iwp->length = (u16)(iwp->length + essid_compat);
	}
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

// Private commands have no fixed descriptor; the driver's private_args give the type, count and
// fixed flag packed in one word. Small fixed arguments travel inside the request, the others
// through a user pointer. Unlike the standard path, this one raises no event.
static int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, iw_handler handler)
{
	const struct iw_handler_def *def = dev->wireless_handlers;
	const struct iw_priv_args *descr = nullptr;
	for (unsigned i = 0; i < def->num_private_args; i++) {
		if (def->private_args[i].cmd == cmd) {
			descr = &def->private_args[i];
			break;
		}
	}
	u16 args = descr ? (IW_IS_SET(cmd) ? descr->set_args : descr->get_args) : 0;
	unsigned count = args & IW_PRIV_SIZE_MASK;
	// The type is in the bits from 12 up and selects the bytes per element: type 4 has 4 bytes, so
	// a count of 8 makes 32.
	unsigned type_size = priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
	unsigned extra_size = count * type_size;
	bool fixed = args & IW_PRIV_SIZE_FIXED;
	// A set under an unnamed descriptor is a sub-command: the first int of
	// the union selects it.
	unsigned offset = IW_IS_SET(cmd) && descr && descr->name[0] == '\0' ? sizeof(u32) : 0;
	struct iw_request_info info = {(u16)cmd, 0};
	int ret;

	// IFNAMSIZ, 16 bytes, is the room in the request's union. Four fixed 4-byte ints fit exactly;
	// with a sub-command in front they would take 20, so they go through the pointer instead.
	if (fixed && extra_size + offset <= IFNAMSIZ) {
		ret = handler(dev, &info, &iwr->u, (char *)&iwr->u);
	} else {
		struct iw_point *iwp = &iwr->u.data;
		if (IW_IS_SET(cmd)) {
			if (!iwp->pointer && iwp->length)
				return -EFAULT;
			if (iwp->length > count)
				return -E2BIG;
		} else if (!iwp->pointer) {
			return -EFAULT;
		}
		auto *extra = (char *)kzalloc(extra_size, GFP_KERNEL);
		if (!extra)
			return -ENOMEM;
		if (IW_IS_SET(cmd) && iwp->length && copy_from_user(extra, iwp->pointer, extra_size)) {
			kfree(extra);
			return -EFAULT;
		}
		ret = handler(dev, &info, &iwr->u, extra);
		if (!ret && IW_IS_GET(cmd)) {
			// A fixed get returns its full size whatever length the handler set. Otherwise the
			// handler's length is capped at the declared count, which keeps the copy inside extra:
			// 200 reported of 128 declared copies 128 elements.
			unsigned size = fixed ? extra_size : min_t(unsigned, iwp->length, count) * type_size;
			if (copy_to_user(iwp->pointer, extra, size))
				ret = -EFAULT;
		}
		kfree(extra);
	}
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

// Must run under RTNL, which keeps the device found by name from going away during the handler.
// Statistics and the private command list are answered before the presence check, so they also
// work for a detached device; the driver's own handlers come after it.
static int wireless_process_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, iwr->ifr_ifrn.ifrn_name);
	if (!dev)
		return -ENODEV;
	if (cmd == SIOCGIWSTATS)
		return ioctl_standard_call(dev, iwr, cmd, iw_handler_get_iwstats);
	if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
		return ioctl_standard_call(dev, iwr, cmd, iw_handler_get_private);
	if (!netif_device_present(dev))
		return -ENODEV;
	iw_handler handler = get_handler(dev, cmd);
	if (handler)
		return cmd < SIOCIWFIRSTPRIV ? ioctl_standard_call(dev, iwr, cmd, handler)
					     : ioctl_private_call(dev, iwr, cmd, handler);
	// Drivers without a handler for the command get the raw request, with no descriptor checks,
	// copying or events from this layer.
	if (dev->do_ioctl)
		return dev->do_ioctl(dev, (struct ifreq *)iwr, (int)cmd);
	return -EOPNOTSUPP;
}

// ifr is the kernel's copy of the request and arg the user's original. The copy is used in place
// as an iwreq, hence the size assertion.
KAPI int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void *arg)
{
	static_assert(sizeof(struct iwreq) <= sizeof(struct ifreq));
	auto *iwr = (struct iwreq *)ifr;
	// Reading encryption settings can reveal keys, so these two gets need the same privilege as a
	// set.
	if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	// Called before RTNL is taken, since loading a driver may register a device, which needs RTNL
	// itself.
	dev_load(net, ifr->ifr_name);
	int ret;
	{
		RtnlGuard guard;
		ret = wireless_process_ioctl(net, iwr, cmd);
	}
	// Copied back even when ret is an error, so that after -E2BIG the program finds the length it
	// needs. A failed copy replaces the handler's result.
	if (IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(struct iwreq)))
		return -EFAULT;
	return ret;
}

// ---- spying on peers ---------------------------------------------------------------------

static struct iw_spy_data *get_spydata(struct net_device *dev)
{
	return dev->wireless_data ? dev->wireless_data->spy_data : nullptr;
}

// The receive path reads the list without a lock: the count goes to 0
// before the addresses change and to its new value only after.
KAPI int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *address = (struct sockaddr *)extra;
	spydata->spy_number = 0;
	wmb();
	// The descriptor of the set command limits the length to IW_MAX_SPY before this handler runs.
	// A length of 0 leaves the list empty, which ends the spying.
	for (unsigned i = 0; i < wrqu->data.length; i++)
		memcpy(spydata->spy_address[i], address[i].sa_data, ETH_ALEN);
	// The old measurements belong to the old addresses and would otherwise be reported for
	// whichever peers took their slots.
	memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
	wmb();
	spydata->spy_number = wrqu->data.length;
	return 0;
}

// The answer is n addresses followed by n qualities, not pairs. For two peers the addresses are at
// bytes 0 and 16 and the qualities start at 32. The descriptor's token is the sum of both sizes,
// so a length of n covers the two arrays.
KAPI int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *address = (struct sockaddr *)extra;
	int n = spydata->spy_number;
	wrqu->data.length = (u16)n;
	for (int i = 0; i < n; i++) {
		memcpy(address[i].sa_data, spydata->spy_address[i], ETH_ALEN);
		address[i].sa_family = ARPHRD_ETHER;
	}
	memcpy(extra + sizeof(struct sockaddr) * n, spydata->spy_stat, sizeof(struct iw_quality) * n);
	// Marks the values as read; a slot shows as updated again once wireless_spy_update stores a
	// new measurement.
	for (int i = 0; i < n; i++)
		spydata->spy_stat[i].updated &= (u8)~IW_QUAL_ALL_UPDATED;
	return 0;
}

KAPI int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *threshold = (struct iw_thrspy *)extra;
	spydata->spy_thr_low = threshold->low;
	spydata->spy_thr_high = threshold->high;
	// Each peer starts over as not under, so its next event can only be a fall below the new low
	// threshold.
	memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
	return 0;
}

KAPI int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	auto *threshold = (struct iw_thrspy *)extra;
	threshold->low = spydata->spy_thr_low;
	threshold->high = spydata->spy_thr_high;
	wrqu->data.length = 1;
	return 0;
}

// The event carries the number of the get command, whose descriptor demands exactly one token,
// hence the length of 1. Both structures start zeroed, so fields not set here go out as zeros.
static void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const u8 *address,
				 const struct iw_quality *wstats)
{
	union iwreq_data wrqu = {};
	wrqu.data.length = 1;
	struct iw_thrspy threshold = {};
	threshold.addr.sa_family = ARPHRD_ETHER;
	memcpy(threshold.addr.sa_data, address, ETH_ALEN);
	threshold.qual = *wstats;
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (char *)&threshold);
}

// Records a peer's new measurement and raises an event when its level crosses a threshold.
// Addresses that are not on the list are ignored.
KAPI void wireless_spy_update(struct net_device *dev, unsigned char *address, struct iw_quality *wstats)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return;
	int match = -1;
	for (int j = 0; j < spydata->spy_number; j++) {
		if (!compare_ether_addr(address, spydata->spy_address[j])) {
			spydata->spy_stat[j] = *wstats;
			// If an address is listed twice, both slots get the measurement, but the threshold
			// state is kept in the last one.
			match = j;
		}
	}
	if (match < 0)
		return;
	u8 &under = spydata->spy_thr_under[match];
	// Two thresholds keep a level that wavers around one value from raising a stream of events.
	// With low 30 and high 40, the levels 35, 25, 35, 45 raise two: at 25, when the peer goes
	// under, and at 45, when it comes back.
	if (under ? wstats->level > spydata->spy_thr_high.level : wstats->level < spydata->spy_thr_low.level) {
		under = !under;
		iw_send_thrspy_event(dev, spydata, address, wstats);
	}
}

// ---- /proc/net/wireless ------------------------------------------------------------------

static void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct iw_statistics *stats = get_wireless_stats(dev);
	if (!stats)
		return;
	const struct iw_quality &q = stats->qual;
	// Level and noise are stored as unsigned bytes; for values in dBm, subtracting 256 recovers
	// the negative number, so 200 prints as -56.
	int dbm = q.updated & IW_QUAL_DBM ? 256 : 0;
	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status, q.qual,
		   q.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ', q.level - dbm,
		   q.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ', q.noise - dbm,
		   q.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', stats->discard.nwid, stats->discard.code,
		   stats->discard.fragment, stats->discard.retries, stats->discard.misc, stats->miss.beacon);
	// Reading the file uses up the update marks, which are shared with the statistics ioctl: a
	// second read without a new measurement prints no dots.
	stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
}

// The start token yields the two header lines; the other positions are devices, and those without
// wireless statistics print nothing.
static int wireless_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_printf(seq,
			   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
			   WIRELESS_EXT);
	else
		wireless_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations wireless_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = wireless_seq_show,
};

static int wireless_seq_open(struct inode *inode, struct file *file)
{
	return dev_seq_open(inode, file, &wireless_seq_ops);
}

// seq_release_net is the counterpart of dev_seq_open, which ties the open file to its network
// namespace.
static const struct file_operations wireless_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = wireless_seq_open,
	.release = seq_release_net,
};

KAPI int wext_proc_init(struct net *net)
{
	return proc_net_fops_create(net, "wireless", 0444, &wireless_seq_fops) ? 0 : -ENOMEM;
}

KAPI void wext_proc_exit(struct net *net) { proc_net_remove(net, "wireless"); }

static int __init wireless_nlevent_init(void)
{
	skb_queue_head_init(&wireless_nlevent_queue);
	return 0;
}
// Runs ahead of the ordinary device initcalls, so the queue is ready before built-in drivers at
// that level can send an event.
subsys_initcall(wireless_nlevent_init);
