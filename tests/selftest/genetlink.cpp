// Generic netlink's registry and dispatch, from the init thread: family
// ids (refused, taken, generated in turn), commands, group numbers that
// outgrow the first bitmap word and lose their members with the family,
// the controller's announcements, and requests dispatched to a test
// family (its header and attributes, unknown commands and families,
// short messages, bad attributes).
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <asm/uaccess.h>
#include <net/genetlink.h>
#include <net/sock.h>
#include "nl_socket.h"

namespace {

// A request of the test family: netlink and generic headers, the
// family's 4-byte header, one u32 attribute of a given payload length.
struct request {
	struct nlmsghdr nlh;
	struct genlmsghdr genl;
	u32 user;
	struct nlattr attr;
	u32 value;
};

struct request make_request(u16 type, u8 cmd, u32 len, u16 attr_len)
{
	struct request r = {};
	r.nlh = {len, type, NLM_F_REQUEST | NLM_F_ACK, 7, 0};
	r.genl = {cmd, 1, 0};
	r.user = 0xabcd1234;
	r.attr = {attr_len, 1};
	r.value = 77;
	return r;
}

// The error of the acknowledgement waiting on sock, or 1 for none.
int ack_error(struct socket *sock)
{
	char buf[256];
	long n = nl_recv(sock, buf, sizeof(buf));
	auto *nlh = (struct nlmsghdr *)buf;
	if (n != 36 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

// The controller command of the announcement waiting on sock and the
// family name it carries (0 for none).
int announcement(struct socket *sock, char name[GENL_NAMSIZ])
{
	char buf[512];
	long n = nl_recv(sock, buf, sizeof(buf));
	auto *nlh = (struct nlmsghdr *)buf;
	if (n < NLMSG_HDRLEN + GENL_HDRLEN || nlh->nlmsg_type != GENL_ID_CTRL)
		return 0;
	auto *genl = (struct genlmsghdr *)nlmsg_data(nlh);
	name[0] = 0;
	auto *nla = (struct nlattr *)((char *)genl + GENL_HDRLEN);
	if (nla->nla_type == CTRL_ATTR_FAMILY_NAME)
		strlcpy(name, (const char *)nla_data(nla), GENL_NAMSIZ);
	return genl->cmd;
}

u32 seen_user, seen_value;
bool seen_attr;

int kt_doit(struct sk_buff *, struct genl_info *info)
{
	seen_user = *(u32 *)info->userhdr;
	seen_attr = info->attrs[1];
	seen_value = seen_attr ? nla_get_u32(info->attrs[1]) : 0;
	return 0;
}

const struct nla_policy kt_policy[3] = {{}, {NLA_U32, 0}, {}};

struct genl_family kt_family = {GENL_ID_GENERATE, 4, "kt_genl", 1, 2, nullptr, {}, {}, {}};
struct genl_family kt_second = {GENL_ID_GENERATE, 0, "kt_genl2", 1, 0, nullptr, {}, {}, {}};
struct genl_ops kt_op = {1, 0, kt_policy, kt_doit, nullptr, nullptr, {}};
struct genl_ops kt_op_dup = {1, 0, nullptr, kt_doit, nullptr, nullptr, {}};
struct genl_ops kt_op_none = {2, 0, nullptr, nullptr, nullptr, nullptr, {}};
constexpr int KT_GROUPS = 40;
struct genl_multicast_group kt_groups[KT_GROUPS];

void test_registration(struct selftest_ctx *__kt)
{
	struct {
		unsigned int id;
		const char *name;
		int expect;
	} refused[] = {
		{5, "kt_low", -EINVAL},
		{GENL_MAX_ID + 1, "kt_high", -EINVAL},
		{GENL_ID_GENERATE, "nlctrl", -EEXIST},
		{GENL_ID_CTRL, "kt_taken", -EEXIST},
	};
	for (auto &r : refused) {
		struct genl_family f = {r.id, 0, "", 1, 0, nullptr, {}, {}, {}};
		strlcpy(f.name, r.name, sizeof(f.name));
		KT_EXPECT_EQ(genl_register_family(&f), r.expect);
	}
	KT_EXPECT_EQ(genl_register_family(&kt_family), 0);
	KT_EXPECT_EQ(genl_register_family(&kt_second), 0);
	KT_EXPECT(kt_family.id > GENL_ID_CTRL);
	KT_EXPECT_EQ(kt_second.id, kt_family.id + 1);

	KT_EXPECT_EQ(genl_register_ops(&kt_family, &kt_op), 0);
	KT_EXPECT_EQ(kt_op.flags, (unsigned)(GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL));
	KT_EXPECT_EQ(genl_register_ops(&kt_family, &kt_op_dup), -EEXIST);
	KT_EXPECT_EQ(genl_register_ops(&kt_family, &kt_op_none), -EINVAL);
	KT_EXPECT_EQ(genl_unregister_ops(&kt_family, &kt_op_dup), -ENOENT);
}

void test_requests(struct selftest_ctx *__kt, struct socket *sock)
{
	struct {
		u16 type;
		u8 cmd;
		u32 len;
		u16 attr_len;
		int expect;
	} cases[] = {
		{(u16)kt_family.id, 1, sizeof(struct request), 8, 0},
		{(u16)kt_family.id, 9, sizeof(struct request), 8, -EOPNOTSUPP},
		{(u16)kt_family.id, 1, NLMSG_HDRLEN + GENL_HDRLEN + 2, 8, -EINVAL}, // no room for its header
		{(u16)kt_family.id, 1, sizeof(struct request), 6, -ERANGE},          // a u32 of two bytes
		{1000, 1, sizeof(struct request), 8, -ENOENT},
	};
	for (auto &c : cases) {
		seen_user = seen_value = 0;
		struct request r = make_request(c.type, c.cmd, c.len, c.attr_len);
		KT_EXPECT_EQ(nl_send(sock, &r, c.len), (long)c.len);
		KT_EXPECT_EQ(ack_error(sock), c.expect);
		if (c.expect == 0)
			KT_EXPECT(seen_user == 0xabcd1234 && seen_attr && seen_value == 77);
	}
	// No attribute: the array is cleared, not left from the last request.
	struct request r = make_request((u16)kt_family.id, 1, NLMSG_HDRLEN + GENL_HDRLEN + 4, 8);
	KT_EXPECT_EQ(nl_send(sock, &r, r.nlh.nlmsg_len), (long)r.nlh.nlmsg_len);
	KT_EXPECT_EQ(ack_error(sock), 0);
	KT_EXPECT(seen_user == 0xabcd1234 && !seen_attr);
	// A dump of a command without one.
	r = make_request((u16)kt_family.id, 1, sizeof(r), 8);
	r.nlh.nlmsg_flags |= NLM_F_DUMP;
	KT_EXPECT_EQ(nl_send(sock, &r, sizeof(r)), (long)sizeof(r));
	KT_EXPECT_EQ(ack_error(sock), -EOPNOTSUPP);
}

void test_groups(struct selftest_ctx *__kt, struct socket *member)
{
	bool distinct = true, got16 = false;
	u32 highest = 0;
	for (int i = 0; i < KT_GROUPS; i++) {
		snprintf(kt_groups[i].name, GENL_NAMSIZ, "g%d", i);
		KT_EXPECT_EQ(genl_register_mc_group(&kt_family, &kt_groups[i]), 0);
		got16 |= kt_groups[i].id == GENL_CTRL_NOTIFY_GROUP || kt_groups[i].id == 0;
		for (int j = 0; j < i; j++)
			distinct &= kt_groups[i].id != kt_groups[j].id;
		if (kt_groups[i].id > highest)
			highest = kt_groups[i].id;
	}
	KT_EXPECT(distinct);
	KT_EXPECT(!got16);
	KT_EXPECT(highest >= 32); // the bitmap grew past its first word
	KT_EXPECT(kt_groups[0].family == &kt_family);
	// Members of a low and a high group; both go with the family.
	int low = (int)kt_groups[0].id, high = (int)highest;
	KT_EXPECT(low < 32);
	KT_EXPECT_EQ(kernel_setsockopt(member, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&low, sizeof(low)), 0);
	KT_EXPECT_EQ(kernel_setsockopt(member, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&high, sizeof(high)), 0);
	KT_EXPECT(netlink_has_listeners(genl_sock, (unsigned)high));
	KT_EXPECT(netlink_has_listeners(genl_sock, (unsigned)low));
}

} // namespace

KSELFTEST_THREADS(genetlink)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct socket *watcher = nl_user_socket(NETLINK_GENERIC, SOCK_RAW, 1u << (GENL_CTRL_NOTIFY_GROUP - 1));
	struct socket *sock = nl_user_socket(NETLINK_GENERIC, SOCK_RAW, 0);
	KT_EXPECT(watcher && sock);
	if (!watcher || !sock) {
		set_fs(old_fs);
		return;
	}
	char name[GENL_NAMSIZ];
	test_registration(KT_CTX);
	KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_NEWFAMILY);
	KT_EXPECT(!strcmp(name, "kt_genl"));
	KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_NEWFAMILY);
	KT_EXPECT(!strcmp(name, "kt_genl2"));
	KT_EXPECT_EQ(announcement(watcher, name), 0); // commands are not announced
	test_requests(KT_CTX, sock);
	test_groups(KT_CTX, sock);
	for (int i = 0; i < KT_GROUPS; i++) {
		KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_NEWMCAST_GRP);
		KT_EXPECT(!strcmp(name, "kt_genl"));
	}
	u32 high = 0;
	for (auto &g : kt_groups)
		high = g.id > high ? g.id : high;
	u32 low = kt_groups[0].id;
	KT_EXPECT_EQ(genl_unregister_family(&kt_family), 0);
	KT_EXPECT_EQ(genl_unregister_family(&kt_family), -ENOENT);
	KT_EXPECT_EQ(genl_unregister_family(&kt_second), 0);
	KT_EXPECT(!netlink_has_listeners(genl_sock, high));
	KT_EXPECT(!netlink_has_listeners(genl_sock, low));
	struct sockaddr_nl a = {};
	int alen = sizeof(a);
	KT_EXPECT_EQ(kernel_getsockname(sock, (struct sockaddr *)&a, &alen), 0);
	KT_EXPECT_EQ(a.nl_groups, 0u);
	for (int i = 0; i < KT_GROUPS; i++)
		KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_DELMCAST_GRP);
	KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_DELFAMILY);
	KT_EXPECT(!strcmp(name, "kt_genl"));
	KT_EXPECT_EQ(announcement(watcher, name), CTRL_CMD_DELFAMILY);
	// The group numbers are free again: the next group takes the lowest.
	struct genl_family again = {GENL_ID_GENERATE, 0, "kt_genl3", 1, 0, nullptr, {}, {}, {}};
	struct genl_multicast_group g = {};
	strlcpy(g.name, "again", sizeof(g.name));
	KT_EXPECT_EQ(genl_register_family(&again), 0);
	KT_EXPECT_EQ(genl_register_mc_group(&again, &g), 0);
	KT_EXPECT_EQ(g.id, low);
	KT_EXPECT_EQ(genl_unregister_family(&again), 0);
	sock_release(watcher);
	sock_release(sock);
	set_fs(old_fs);
}
