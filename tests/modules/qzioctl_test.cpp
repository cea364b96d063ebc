// The control device's handler registry: dispatch by type byte to the
// newest record, the older one again after the newer goes, removal twice,
// a handler whose module is going, the compat path's own "no handler"
// answer, and the owner's reference held exactly for the call.
#include <gtest/gtest.h>
#include <map>

#include "hosted.h"
#include "../kernel/lock_fakes.h"
#include <qzdev/qzioctl.h>
#include <kavix/module.h>
#include <kavix/errno.h>

namespace {
std::map<struct module *, int> refs;
int refs_during_call;
struct module *called_owner;
} // namespace

extern "C" {
bool try_module_get(struct module *mod)
{
	if (mod && mod->state == MODULE_STATE_GOING)
		return false;
	refs[mod]++;
	return true;
}
void module_put(struct module *mod) { refs[mod]--; }
}

namespace {

long answer(struct file *, unsigned int cmd, unsigned long arg)
{
	refs_during_call = refs[called_owner];
	EXPECT_EQ(fakes::spin_depth, 0) << "handlers run without the registry lock";
	return 100 + (long)arg;
}
long other(struct file *, unsigned int, unsigned long arg) { return 200 + (long)arg; }
long compat(struct file *, unsigned int, unsigned long arg) { return 300 + (long)arg; }

struct qzioctlinfo make(u8 type, long (*fn)(struct file *, unsigned int, unsigned long), struct module *owner)
{
	struct qzioctlinfo r{};
	r.type = type;
	r.ioctl = fn;
	r.owner = owner;
	INIT_LIST_HEAD(&r.list);
	return r;
}

constexpr unsigned int cmd(u8 type, u8 nr) { return (unsigned int)type << 8 | nr; }

TEST(Qzioctl, DispatchesByTypeToTheNewestRecord)
{
	static struct module owner{};
	called_owner = &owner;
	struct qzioctlinfo a = make('Q', answer, &owner), b = make('Q', other, nullptr), c = make('R', other, nullptr);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), -ENOTTY);
	qzioctl_register(&a);
	qzioctl_register(&c);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), 105);
	EXPECT_EQ(refs_during_call, 1) << "the owner is pinned for the call";
	EXPECT_EQ(refs[&owner], 0) << "and let go after it";
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('R', 9), 5), 205);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('S', 1), 5), -ENOTTY);
	// A newer record for the type hides the older until it goes.
	qzioctl_register(&b);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), 205);
	qzioctl_unregister(&b);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), 105);
	// Removing twice leaves the others in place.
	qzioctl_unregister(&b);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), 105);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('R', 1), 5), 205);
	qzioctl_unregister(&a);
	qzioctl_unregister(&c);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('Q', 1), 5), -ENOTTY);
	EXPECT_EQ(fakes::spin_depth, 0);
}

TEST(Qzioctl, GoingModulesAndMissingFunctionsAreNoHandler)
{
	static struct module going{};
	going.state = MODULE_STATE_GOING;
	struct qzioctlinfo g = make('G', answer, &going), n = make('N', nullptr, nullptr);
	n.compat_ioctl = compat;
	qzioctl_register(&g);
	qzioctl_register(&n);
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('G', 1), 0), -ENOTTY);
	EXPECT_EQ(compat_qzctl_ioctl(nullptr, cmd('G', 1), 0), -ENOIOCTLCMD);
	EXPECT_EQ(refs[&going], 0);
	// No native function: -ENOTTY; the compat one still serves.
	EXPECT_EQ(qzctl_ioctl(nullptr, cmd('N', 1), 1), -ENOTTY);
	EXPECT_EQ(compat_qzctl_ioctl(nullptr, cmd('N', 1), 1), 301);
	EXPECT_EQ(compat_qzctl_ioctl(nullptr, cmd('Z', 1), 1), -ENOIOCTLCMD);
	qzioctl_unregister(&n);
	qzioctl_unregister(&g);
}

} // namespace
