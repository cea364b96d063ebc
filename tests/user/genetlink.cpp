// Generic netlink's controller "nlctrl" from a user process: the family
// found by name, by id, and by name when both are given; what it reports
// of itself (version, commands with their flags, the "notify" group);
// unknown families, short requests and over-long names; a dump of every
// family; and the notify group open to a process without privileges.
#include "runtime/genl.h"

namespace {

constexpr int CAP_NET_ADMIN_ = 12, CAP_VE_ADMIN_ = 30;

unsigned char buf[16384];

struct genl_req request(u16 flags, u32 seq) { return genl_request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, flags, seq); }
long ask(long fd, const struct genl_req *r) { return genl_ask(fd, r, buf, sizeof(buf)); }
long error_of(long n) { return genl_error(buf, n); }

// The family a reply names, or "" when it is none.
const char *family_name(const struct nlmsghdr *nlh)
{
	int len;
	const u8 *name = genl_msg_attr(nlh, CTRL_ATTR_FAMILY_NAME, &len);
	return name ? (const char *)name : "";
}

u32 u32_attr(const u8 *p, long len, u16 type)
{
	int alen;
	const u8 *a = genl_find_attr(p, len, type, &alen);
	return a && alen >= 4 ? *(const u32 *)a : 0xffffffff;
}

void test_getfamily(long fd)
{
	group("get family");
	u16 ctrl_id = GENL_ID_CTRL, no_id = 999;
	struct {
		const char *name; // null: no name attribute
		const u16 *id;    // null: no id attribute
		long expect;      // 0: a reply for nlctrl
	} cases[] = {
		{"nlctrl", nullptr, 0},
		{nullptr, &ctrl_id, 0},
		{"nlctrl", &no_id, 0},      // the name wins
		{"nosuch", &ctrl_id, -ENOENT}, // also when it names nothing
		{nullptr, &no_id, -ENOENT},
		{nullptr, nullptr, -ENOENT},
		{"abcdefghijklmnopq", nullptr, -EINVAL}, // longer than a name can be
	};
	u32 seq = 100;
	for (auto &c : cases) {
		struct genl_req r = request(0, ++seq);
		if (c.id)
			genl_add_attr(&r, CTRL_ATTR_FAMILY_ID, c.id, 2);
		if (c.name)
			genl_add_attr(&r, CTRL_ATTR_FAMILY_NAME, c.name, (u16)(ustrlen(c.name) + 1));
		long n = ask(fd, &r);
		auto *nlh = (struct nlmsghdr *)buf;
		if (c.expect) {
			CHECK_EQ(error_of(n), c.expect);
			continue;
		}
		bool reply = n > 0 && nlh->nlmsg_type == GENL_ID_CTRL && nlh->nlmsg_seq == seq;
		CHECK(reply);
		if (!reply)
			uprintf("  case %s: %ld bytes, error %ld\n", c.name ? c.name : "(id)", n, error_of(n));
		CHECK(!umemcmp(family_name(nlh), "nlctrl", 7));
	}
	// What the controller says of itself.
	struct genl_req r = request(0, 200);
	genl_add_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
	long n = ask(fd, &r);
	auto *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && (long)nlh->nlmsg_len == n);
	auto *genl = (struct genlmsghdr *)NLMSG_DATA(nlh);
	CHECK_EQ(genl->cmd, CTRL_CMD_NEWFAMILY);
	CHECK_EQ(genl->version, GENL_CTRL_VERSION);
	const u8 *body = (const u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN;
	long blen = (long)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
	int alen;
	const u8 *id = genl_msg_attr(nlh, CTRL_ATTR_FAMILY_ID, &alen);
	CHECK(id && alen == 2 && *(const u16 *)id == GENL_ID_CTRL);
	CHECK_EQ(u32_attr(body, blen, CTRL_ATTR_VERSION), 2u);
	CHECK_EQ(u32_attr(body, blen, CTRL_ATTR_HDRSIZE), 0u);
	CHECK_EQ(u32_attr(body, blen, CTRL_ATTR_MAXATTR), (u32)CTRL_ATTR_MAX);
	const u8 *ops = genl_msg_attr(nlh, CTRL_ATTR_OPS, &alen);
	int elen = 0;
	const u8 *op1 = ops ? genl_find_attr(ops, alen, 1, &elen) : nullptr;
	CHECK(op1 && !genl_find_attr(ops, alen, 2, &alen));
	if (op1) {
		CHECK_EQ(u32_attr(op1, elen, CTRL_ATTR_OP_ID), (u32)CTRL_CMD_GETFAMILY);
		CHECK_EQ(u32_attr(op1, elen, CTRL_ATTR_OP_FLAGS),
			 (u32)(GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP | GENL_CMD_CAP_HASPOL));
	}
	const u8 *groups = genl_msg_attr(nlh, CTRL_ATTR_MCAST_GROUPS, &alen);
	const u8 *g1 = groups ? genl_find_attr(groups, alen, 1, &elen) : nullptr;
	CHECK(g1 != nullptr);
	if (g1) {
		CHECK_EQ(u32_attr(g1, elen, CTRL_ATTR_MCAST_GRP_ID), (u32)GENL_CTRL_NOTIFY_GROUP);
		int nlen;
		const u8 *gname = genl_find_attr(g1, elen, CTRL_ATTR_MCAST_GRP_NAME, &nlen);
		CHECK(gname && nlen == 7 && !umemcmp(gname, "notify", 7));
	}
	// Too short for the generic header; of a family nobody registered.
	struct genl_req shortr = request(0, 300);
	shortr.nlh.nlmsg_len = NLMSG_HDRLEN + 2;
	CHECK_EQ(error_of(ask(fd, &shortr)), -EINVAL);
	struct genl_req other = request(0, 301);
	other.nlh.nlmsg_type = 1000;
	CHECK_EQ(error_of(ask(fd, &other)), -ENOENT);
	struct genl_req badcmd = request(0, 302);
	badcmd.genl.cmd = CTRL_CMD_NEWFAMILY;
	CHECK_EQ(error_of(ask(fd, &badcmd)), -EOPNOTSUPP);
}

void test_dump(long fd)
{
	group("dump");
	struct genl_req r = request(NLM_F_DUMP | NLM_F_ACK, 400);
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)&r, r.nlh.nlmsg_len, 0, (long)&genl_kernel, sizeof(genl_kernel)),
		 (long)r.nlh.nlmsg_len);
	bool done = false, saw_ctrl = false;
	int families = 0, bad = 0;
	while (!done) {
		long n = usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n <= 0)
			break;
		for (auto *nlh = (struct nlmsghdr *)buf; n >= NLMSG_HDRLEN && (long)nlh->nlmsg_len <= n;) {
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			if (nlh->nlmsg_type != GENL_ID_CTRL || !(nlh->nlmsg_flags & NLM_F_MULTI) || nlh->nlmsg_seq != 400)
				bad++;
			families++;
			saw_ctrl |= !umemcmp(family_name(nlh), "nlctrl", 7);
			long step = NLMSG_ALIGN(nlh->nlmsg_len);
			n -= step;
			nlh = (struct nlmsghdr *)((char *)nlh + step);
		}
	}
	CHECK(done);
	CHECK(saw_ctrl);
	CHECK(families >= 1);
	CHECK_EQ(bad, 0);
	// A started dump is not acknowledged.
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
}

// Without privileges: the notify group may be joined, not sent to.
int unprivileged_child(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_VE_ADMIN_);
	long fd = genl_socket(1u << (GENL_CTRL_NOTIFY_GROUP - 1));
	if (fd < 0)
		return 1;
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 1u << (GENL_CTRL_NOTIFY_GROUP - 1)};
	struct genl_req r = request(0, 1);
	if (usock(SYS_SENDTO, fd, (long)&r, r.nlh.nlmsg_len, 0, (long)&to, sizeof(to)) != -EPERM)
		return 2;
	return 0;
}

} // namespace

int test_main(int, char **)
{
	long fd = genl_socket();
	CHECK(fd >= 0);
	test_getfamily(fd);
	test_dump(fd);
	group("rights");
	int st = run_child(unprivileged_child, nullptr);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	sc(__NR_close, fd);
	return 0;
}
