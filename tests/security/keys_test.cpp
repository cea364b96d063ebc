// The key-retention service on a fake machine (keys_fakes.h): the
// permission test, quotas, serial numbers, keyring links and searches, the
// special identifiers, the user keyrings a new user record gets,
// construction by upcall, environments kept apart, and the key calls'
// answers to bad input.
#include <gtest/gtest.h>
#include "fake_printk.h"
#include "fake_slab.h"
#include "keys_fakes.h"
#include <cstdlib>
#include <string>
#include <vector>

#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/key.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/ve.h>
#include <kavix/cred.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/start_kernel.h>
#include <kavix/user_namespace.h>
#include "../../security/keys/internal.h"

using namespace kf;

namespace {

constexpr key_perm_t USER_KEY_PERM = KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR |
				     KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;

// Each test starts as the host's root with every capability and an empty helper log. The key
// service itself is set up once for the suite, so serials, user records and registered types
// outlive a test; tests therefore use uids of their own and put back the clock and whatever else
// they change.
class Keys : public ::testing::Test {
protected:
	Task *root = nullptr;
	static void SetUpTestSuite()
	{
		// ve0 keeps id 0, so all three environments differ by id as well as by address.
		env_a.veid = 101;
		env_b.veid = 102;
		key_init();
	}
	void SetUp() override
	{
		caps = ~0u;
		helpers.clear();
		helper_program = nullptr;
		root = make_task(&ve0, 0, 0, 1);
		run_as(root);
		printk_log().clear();
	}
	void TearDown() override
	{
		// The tasks go first, so that a warning printed while their keyrings are released and
		// collected is still caught by the check below.
		destroy_all_tasks();
		EXPECT_EQ(printk_log().find("WARNING"), std::string::npos) << printk_log();
	}

	// Makes a key that has no payload yet and hands its reference to the caller, who must put it.
	// By default it stays out of the quota, so only tests that ask for counting see the numbers
	// move.
	static struct key *user_key(const char *desc, uid_t uid, unsigned long flags = KEY_ALLOC_NOT_IN_QUOTA)
	{
		struct key *k = key_alloc(&key_type_user, desc, uid, uid, current, USER_KEY_PERM, flags);
		EXPECT_FALSE(IS_ERR(k)) << desc << ": " << PTR_ERR(k);
		return k;
	}
	static struct key *keyring(const char *desc, uid_t uid = 0)
	{
		struct key *k = keyring_alloc(desc, uid, uid, current, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
		EXPECT_FALSE(IS_ERR(k)) << desc << ": " << PTR_ERR(k);
		return k;
	}
	static long add(const char *type, const char *desc, const char *payload, key_serial_t ring)
	{
		return sys_add_key(type, desc, payload, payload ? strlen(payload) : 0, ring);
	}
	static std::string read_key(key_serial_t id)
	{
		char buf[64];
		long n = keyctl_read_key(id, buf, sizeof(buf));
		if (n < 0)
			return "error " + std::to_string(n);
		// The call returns the payload's full size even when the buffer is shorter, so the length
		// is cut to the buffer before the string is built.
		return std::string(buf, n < (long)sizeof(buf) ? n : sizeof(buf));
	}
	static int count_of(struct key *ring)
	{
		// The list is read as 16-bit words: with 4-byte pointers the two-pointer RCU head fills
		// words 0 to 3, the capacity is word 4 and the count word 5. A keyring that never had a
		// link has no list at all, which counts as 0. A change to the list's layout must be
		// followed here.
		auto *klist = (const unsigned short *)ring->payload.subscriptions;
		return klist ? klist[5] : 0; // the count after the RCU head and the capacity
	}
};

// ---- the permission test ---------------------------------------------------------------

TEST_F(Keys, PermissionMasksPickOneByteAndAddPossession)
{
	// These owner records are never registered; only their environment matters to the permission
	// test, which must tell the same uid in two environments apart.
	struct key_user owner_host = {}, owner_env = {};
	owner_host.ve = &ve0;
	owner_env.ve = &env_a;
	struct Case {
		const char *what;
		// From the top, the four bytes are for the possessor, the user, the group and others. So
		// 0x00020000 gives its owner 0x02, read. With 0x08000002 a stranger gets 0x02 from the
		// last byte, and a possessor adds 0x08 for search, which makes 0x0a and covers both bits
		// asked.
		key_perm_t perm;
		uid_t key_uid;
		gid_t key_gid;
		bool env_key;           // the key belongs to environment A
		uid_t fsuid;
		gid_t fsgid, supplementary; // 0: none
		bool possessed;
		key_perm_t asked;
		int want;
	} cases[] = {
		{"owner reads with the user byte", 0x00020000, 500, 500, false, 500, 500, 0, false, KEY_READ, 0},
		{"owner lacks write", 0x00020000, 500, 500, false, 500, 500, 0, false, KEY_WRITE, -EACCES},
		{"owner does not fall back to other", 0x00000002, 500, 500, false, 500, 500, 0, false, KEY_READ, -EACCES},
		{"group byte by fsgid", 0x00000200, 500, 50, false, 600, 50, 0, false, KEY_READ, 0},
		{"group byte by supplementary group", 0x00000200, 500, 50, false, 600, 60, 50, false, KEY_READ, 0},
		{"empty group byte leaves other", 0x00000002, 500, 50, false, 600, 50, 0, false, KEY_READ, 0},
		{"no group (-1) leaves other", 0x00000202, 500, (gid_t)-1, false, 600, 70, 0, false, KEY_READ, 0},
		{"other", 0x00000008, 500, 500, false, 600, 600, 0, false, KEY_SEARCH, 0},
		{"possessor adds its byte", 0x08000002, 500, 500, false, 600, 600, 0, true, KEY_READ | KEY_SEARCH, 0},
		{"possession needed for the possessor byte", 0x08000002, 500, 500, false, 600, 600, 0, false,
		 KEY_READ | KEY_SEARCH, -EACCES},
		{"no capability overrides", 0x00000000, 500, 500, false, 0, 0, 0, false, KEY_VIEW, -EACCES},
		{"nothing asked always passes", 0x00000000, 500, 500, false, 600, 600, 0, false, 0, 0},
		{"same uid in another environment is other", 0x003f0000, 500, 500, true, 500, 500, 0, false, KEY_VIEW,
		 -EACCES},
		{"bits 6 and 7 never count", 0x00c00000, 500, 500, false, 500, 500, 0, false, 0x40, -EACCES},
	};
	for (const Case &c : cases) {
		// A bare key on the stack is enough, as the test reads only its mask, ids and owner. It is
		// never linked or counted, so it needs no put.
		struct key k = {};
		k.perm = c.perm;
		k.uid = c.key_uid;
		k.gid = c.key_gid;
		k.owner = c.env_key ? &owner_env : &owner_host;
		task_struct *t = ts(current_task());
		t->fsuid = c.fsuid;
		t->fsgid = c.fsgid;
		// The group slot is written in each case, but with ngroups 0 it is not searched, so a
		// group left from an earlier row cannot grant anything.
		t->group_info->ngroups = c.supplementary ? 1 : 0;
		t->group_info->small_block[0] = c.supplementary;
		EXPECT_EQ(key_task_permission(make_key_ref(&k, c.possessed), t, c.asked), c.want) << c.what;
	}
}

// ---- quotas --------------------------------------------------------------------------

// A new key is counted only while the uid stays below 100 keys and 10000
// bytes; a payload may then grow the charge to exactly 10000 bytes.
TEST_F(Keys, QuotasStopNewKeysShortOfAHundredKeysAndTenThousandBytes)
{
	std::vector<struct key *> keys;
	char desc[16];
	for (int i = 0; i < 99; i++) {
		snprintf(desc, sizeof(desc), "q%d", i);
		keys.push_back(user_key(desc, 700, KEY_ALLOC_IN_QUOTA));
	}
	// The lookup takes a reference, which keeps the record readable after the uid's last key is
	// gone; it is put once the counts have been seen to fall to zero.
	struct key_user *user = key_user_lookup(700, &ve0);
	EXPECT_EQ(user->quota_keys, 99);
	// With 99 counted, one more would make 100, which is no longer below the limit, so the
	// ordinary allocation fails while the overrun further down goes through and brings the count
	// to 100.
	EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, "q99", 700, 700, current, USER_KEY_PERM, 0)), -EDQUOT)
		<< "the 100th counted key";
	EXPECT_EQ(user->quota_keys, 99) << "a refused key is not counted";
	// An overrun is allowed, and counted.
	keys.push_back(user_key("over", 700, KEY_ALLOC_QUOTA_OVERRUN));
	EXPECT_EQ(user->quota_keys, 100);
	EXPECT_EQ(atomic_read(&user->keys_owned), 100);
	// A key not counted leaves the quota alone.
	keys.push_back(user_key("free", 700, KEY_ALLOC_NOT_IN_QUOTA));
	EXPECT_EQ(user->quota_keys, 100);
	for (struct key *k : keys)
		key_put(k);
	// A put only queues the collector. The counts fall when it runs, so reading them before the
	// drain would still show the old numbers.
	drain();
	EXPECT_EQ(user->quota_keys, 0);
	EXPECT_EQ(user->quota_bytes, 0);
	EXPECT_EQ(atomic_read(&user->keys_owned), 0);
	key_user_put(user);

	// Bytes: a description's quota_len is its length and one.
	std::string fits(9998, 'd'), over(9999, 'd');
	// 9999 characters and one make 10000, which a new key may not reach; 9998 and one make 9999,
	// which fits.
	EXPECT_EQ(PTR_ERR(key_alloc(&key_type_user, over.c_str(), 701, 701, current, USER_KEY_PERM, 0)), -EDQUOT)
		<< "an allocation never reaches 10000 bytes";
	struct key *k = user_key(fits.c_str(), 701, KEY_ALLOC_IN_QUOTA);
	EXPECT_EQ(k->owner->quota_bytes, 9999) << "9999 bytes fit";
	key_put(k);
	drain();
	// A payload may grow the charge up to exactly 10000 bytes.
	k = user_key("p", 701, KEY_ALLOC_IN_QUOTA);
	// The description "p" is already charged 2 bytes. 2 + 9999 = 10001 is over the limit, while 2
	// + 9998 = 10000 just meets it. A later reserve replaces the payload's share instead of adding
	// to it, so reserving 10 leaves 2 + 10 = 12.
	EXPECT_EQ(key_payload_reserve(k, 9999), -EDQUOT);
	EXPECT_EQ(key_payload_reserve(k, 9998), 0);
	EXPECT_EQ(k->owner->quota_bytes, 10000);
	EXPECT_EQ(key_payload_reserve(k, 10), 0) << "shrinking gives back";
	EXPECT_EQ(k->owner->quota_bytes, 12);
	key_put(k);
	drain();
}

TEST_F(Keys, ChownMovesTheQuotaAndRespectsTheNewOwnersLimit)
{
	Task *t = make_task(&ve0, 710, 710, 50);
	run_as(t);
	// Without capabilities the two calls below are judged by ownership alone: the uid may not
	// change at all, and the gid only to a group the caller is in. An id of -1 leaves that id as
	// it is.
	caps = 0;
	long id = add("user", "mine", "x", KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(id, 0);
	EXPECT_EQ(keyctl_chown_key((key_serial_t)id, 711, (gid_t)-1), -EACCES) << "only the administrator gives away";
	EXPECT_EQ(keyctl_chown_key((key_serial_t)id, (uid_t)-1, 99), -EACCES) << "not the caller's group";
	caps = 1u << CAP_SYS_ADMIN;
	// The new owner is at its limit: a key given to it is a new key
	// counted there.
	std::vector<struct key *> fill;
	char desc[16];
	// 99 keys bring uid 711 to the edge: the key given to it would be the 100th. Dropping one and
	// draining leaves 98, so the second attempt ends at 99.
	for (int i = 0; i < 99; i++) {
		snprintf(desc, sizeof(desc), "f%d", i);
		fill.push_back(user_key(desc, 711, KEY_ALLOC_IN_QUOTA));
	}
	EXPECT_EQ(keyctl_chown_key((key_serial_t)id, 711, (gid_t)-1), -EDQUOT);
	key_put(fill.back());
	fill.pop_back();
	drain();
	struct key_user *old = key_user_lookup(710, &ve0);
	// Compared as a difference, because the uid's own keyrings can be counted in this record
	// besides the key that moves.
	int old_keys = old->quota_keys;
	EXPECT_EQ(keyctl_chown_key((key_serial_t)id, 711, 42), 0);
	EXPECT_EQ(old->quota_keys, old_keys - 1);
	struct key *k = key_lookup((key_serial_t)id);
	EXPECT_EQ(k->uid, 711u);
	EXPECT_EQ(k->gid, 42u);
	EXPECT_EQ(k->owner->quota_keys, 99);
	key_put(k);
	key_user_put(old);
	for (struct key *f : fill)
		key_put(f);
	drain();
}

// ---- serials ----------------------------------------------------------------------------

TEST_F(Keys, SerialsAreNeverBelowThreeAndCollisionsMoveOn)
{
	// Draws are shifted right by one: 0, 1 and 2 are drawn again.
	random_script = {0, 2, 4, 5000u << 1};
	// The draws 0, 2 and 4 halve to 0, 1 and 2, all below 3, so each is thrown away; 10000 halves
	// to 5000 and is used. The empty script afterwards proves that four draws were made.
	struct key *a = user_key("s1", 0);
	EXPECT_EQ(a->serial, 5000);
	EXPECT_TRUE(random_script.empty());
	// Taken numbers move the new key to the first free one after them.
	random_script = {6000u << 1, 6001u << 1, 6002u << 1, 6000u << 1};
	// The declarations run from left to right, so b, c and d take 6000, 6001 and 6002 in that
	// order. The next key draws 6000 again and steps past all three to 6003.
	struct key *b = user_key("s2", 0), *c = user_key("s3", 0), *d = user_key("s4", 0);
	struct key *e = user_key("s5", 0);
	EXPECT_EQ(e->serial, 6003);
	// The top number wraps to 3.
	random_script = {0xffffffffu, 0xffffffffu};
	struct key *f = user_key("s6", 0);
	EXPECT_EQ(f->serial, 0x7fffffff);
	// Draws the same top number as f. One more than 0x7fffffff is not a positive serial, so the
	// walk starts again at 3, the lowest number a drawn serial may have.
	struct key *g = user_key("s7", 0);
	EXPECT_EQ(g->serial, 3);
	// A key whose last reference went is no key, before the collector runs.
	key_serial_t id = b->serial;
	// The serial was copied beforehand because b must not be touched after its last put. The
	// cleanup loop below leaves b out for the same reason.
	key_put(b);
	EXPECT_EQ(PTR_ERR(key_lookup(id)), -ENOKEY);
	for (struct key *k : {a, c, d, e, f, g})
		key_put(k);
	drain();
}

// ---- keyrings ---------------------------------------------------------------------------

TEST_F(Keys, LinkingReplacesSameNamedKeysAndStopsAtTheListSize)
{
	struct key *ring = keyring("links");
	struct key *x1 = user_key("x", 0), *x2 = user_key("x", 0), *y = user_key("y", 0);
	EXPECT_EQ(key_link(ring, x1), 0);
	EXPECT_EQ(key_link(ring, y), 0);
	// Remembers what two links are charged, so that the replacement can be shown to add nothing:
	// the new key takes the old one's slot.
	unsigned short reserved = ring->data_len;
	EXPECT_EQ(key_link(ring, x2), 0) << "replaces x1 in place";
	EXPECT_EQ(count_of(ring), 2);
	EXPECT_EQ(ring->data_len, reserved) << "a replacement charges nothing";
	drain();
	// Only this test's own reference is left. The drain above matters, since the list's reference
	// is given up by deferred work and not by key_link itself.
	EXPECT_EQ(atomic_read(&x1->usage), 1) << "the replaced key's link reference went";
	// Unlinking goes by the key and not by its name: x2 has the same description and is in the
	// ring, yet asking for x1 finds nothing.
	EXPECT_EQ(key_unlink(ring, x1), -ENOENT);
	EXPECT_EQ(key_unlink(ring, x2), 0);
	EXPECT_EQ(count_of(ring), 1);
	EXPECT_EQ(key_unlink(y, x1), -ENOTDIR);
	EXPECT_EQ(key_link(y, x1), -ENOTDIR);

	// 1020 keys fill a list of one page; the 1021st does not fit.
	struct key *big = keyring("big");
	std::vector<struct key *> many;
	char desc[16];
	for (int i = 0; i < 1021; i++) {
		snprintf(desc, sizeof(desc), "m%d", i);
		many.push_back(user_key(desc, 0));
	}
	// 1020 pointers of 4 bytes take 4080 bytes, which leaves 16 of a 4096-byte page for the list's
	// header. A failure stops the test here, as the checks below mean nothing unless the list is
	// exactly full.
	for (int i = 0; i < 1020; i++)
		ASSERT_EQ(key_link(big, many[i]), 0) << i;
	unsigned short full = big->data_len;
	EXPECT_EQ(key_link(big, many[1020]), -ENFILE);
	// Space is charged before the list is found to be full, so the failing path has to return it;
	// otherwise each refused link would eat a little more of the owner's quota.
	EXPECT_EQ(big->data_len, full) << "the failed link gave its bytes back";
	EXPECT_EQ(count_of(big), 1020);

	// A revoked keyring takes nothing.
	key_revoke(ring);
	EXPECT_EQ(key_link(ring, y), -EKEYREVOKED);
	for (struct key *k : many)
		key_put(k);
	for (struct key *k : {ring, x1, x2, y, big})
		key_put(k);
	drain();
}

TEST_F(Keys, CyclesAndDepthAreRefused)
{
	struct key *a = keyring("A"), *b = keyring("B");
	EXPECT_EQ(key_link(a, a), -EDEADLK);
	// B now holds A, so putting B into A would close a loop. The refusal keeps a walk down nested
	// keyrings finite.
	EXPECT_EQ(key_link(b, a), 0);
	EXPECT_EQ(key_link(a, b), -EDEADLK);
	// A chain of keyrings: nesting one more than six deep is refused.
	std::vector<struct key *> chain;
	char desc[8];
	for (int i = 0; i < 9; i++) {
		snprintf(desc, sizeof(desc), "C%d", i);
		chain.push_back(keyring(desc));
	}
	// The chain is built from the inside out: C0 goes into C1, and so on up to C6 into C7. C6 has
	// six keyrings below it and is still accepted; C7 has seven, so it is refused by C8.
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(key_link(chain[i + 1], chain[i]), 0) << i;
	EXPECT_EQ(key_link(chain[8], chain[7]), -ELOOP);
	// Every link holds a reference to the inner keyring, so the links have to be cleared as well
	// as the test's own references put, or the chain would stay alive.
	for (struct key *k : chain)
		keyring_clear(k);
	for (struct key *k : chain)
		key_put(k);
	keyring_clear(b);
	key_put(a);
	key_put(b);
	drain();
}

TEST_F(Keys, ReadingAKeyringGivesItsSerials)
{
	struct key *ring = keyring("readme");
	struct key *k[3] = {user_key("r1", 0), user_key("r2", 0), user_key("r3", 0)};
	char buf[16];
	EXPECT_EQ(key_type_keyring.read(ring, buf, sizeof(buf)), 0) << "an empty keyring";
	for (struct key *x : k)
		ASSERT_EQ(key_link(ring, x), 0);
	// The fill pattern shows where copying stopped: a byte that still reads 0x77 was not written.
	memset(buf, 0x77, sizeof(buf));
	// Three serials of 4 bytes make 12, which is returned although 6 bytes fit. Those 6 hold the
	// first serial whole and two bytes of the second. A null buffer of length 0 therefore serves
	// to ask for the size.
	EXPECT_EQ(key_type_keyring.read(ring, buf, 6), 12) << "the size, whatever was copied";
	EXPECT_EQ(memcmp(buf, &k[0]->serial, 4), 0);
	EXPECT_EQ(memcmp(buf + 4, &k[1]->serial, 2), 0);
	EXPECT_EQ(buf[6], 0x77) << "nothing past the buffer";
	EXPECT_EQ(key_type_keyring.read(ring, nullptr, 0), 12);
	keyring_clear(ring);
	for (struct key *x : k)
		key_put(x);
	key_put(ring);
	drain();
}

TEST_F(Keys, SearchesTellANegativeKeyFromNothing)
{
	struct key *ring = keyring("search");
	struct key *neg = user_key("neg", 0);
	// The negative key lives for 60 seconds. Within that time a search answers -ENOKEY for it, a
	// known absence, while a name never seen gives -EAGAIN.
	ASSERT_EQ(key_negate_and_link(neg, 60, ring, nullptr), 0);
	struct key *pos = user_key("pos", 0);
	ASSERT_EQ(key_instantiate_and_link(pos, "v", 1, ring, nullptr), 0);
	// The possession mark travels in the reference and not in the key, so it is set here on the
	// ring and must reappear on whatever is found through it.
	key_ref_t ref = make_key_ref(ring, 1);
	EXPECT_EQ(PTR_ERR(keyring_search(ref, &key_type_user, "neg")), -ENOKEY);
	EXPECT_EQ(PTR_ERR(keyring_search(ref, &key_type_user, "none")), -EAGAIN);
	key_ref_t found = keyring_search(ref, &key_type_user, "pos");
	ASSERT_FALSE(IS_ERR(found));
	EXPECT_EQ(key_ref_to_ptr(found), pos);
	EXPECT_TRUE(is_key_possessed(found)) << "possession comes from the top reference";
	key_ref_put(found);
	// An expired key is passed by; a negative one's time runs out too.
	now_seconds += 61;
	EXPECT_EQ(PTR_ERR(keyring_search(ref, &key_type_user, "neg")), -EAGAIN);
	// The clock is shared by all tests and is not reset by SetUp, so every step forward is taken
	// back.
	now_seconds -= 61;
	// Through the call, nothing found is -ENOKEY.
	long id = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 1);
	ASSERT_GT(id, 0);
	// The internal search would report -EAGAIN for a name it cannot find; the call turns that into
	// -ENOKEY for its user.
	EXPECT_EQ(keyctl_keyring_search((key_serial_t)id, "user", "missing", 0), -ENOKEY);
	keyring_clear(ring);
	key_put(neg);
	key_put(pos);
	key_put(ring);
	drain();
}

// ---- special identifiers -----------------------------------------------------------------

TEST_F(Keys, SpecialIdentifiersResolveToTheTasksKeyrings)
{
	Task *t = make_task(&ve0, 720, 720, 77);
	run_as(t);
	// The rows depend on their order: a thread or process keyring must be asked for without create
	// while it is still missing, and only then be made by the next row. The expected names carry
	// 77 for both because make_task gives a task the same pid and tgid.
	struct Case {
		key_serial_t id;
		int create;
		long want_err;       // 0: a keyring
		const char *name;    // its description
	} cases[] = {
		{KEY_SPEC_THREAD_KEYRING, 0, -ENOKEY, nullptr},
		{KEY_SPEC_THREAD_KEYRING, 1, 0, "_tid.77"},
		{KEY_SPEC_PROCESS_KEYRING, 0, -ENOKEY, nullptr},
		{KEY_SPEC_PROCESS_KEYRING, 1, 0, "_pid.77"},
		{KEY_SPEC_SESSION_KEYRING, 0, 0, "_uid_ses.720"}, // installed whatever create says
		{KEY_SPEC_USER_KEYRING, 0, 0, "_uid.720"},
		{KEY_SPEC_USER_SESSION_KEYRING, 0, 0, "_uid_ses.720"},
		{KEY_SPEC_GROUP_KEYRING, 1, -ENOKEY, nullptr},
		{KEY_SPEC_REQKEY_AUTH_KEY, 1, -ENOKEY, nullptr},
		{0, 1, -EINVAL, nullptr},
		{-8, 1, -EINVAL, nullptr},
		{0x12345678, 1, -ENOKEY, nullptr},
	};
	for (const Case &c : cases) {
		key_ref_t ref = lookup_user_key(nullptr, c.id, c.create, 0, KEY_SEARCH);
		if (c.want_err) {
			EXPECT_EQ(PTR_ERR(ref), c.want_err) << c.id << "/" << c.create;
			continue;
		}
		ASSERT_FALSE(IS_ERR(ref)) << c.id << ": " << PTR_ERR(ref);
		EXPECT_STREQ(key_ref_to_ptr(ref)->description, c.name) << c.id;
		EXPECT_TRUE(is_key_possessed(ref)) << c.id;
		key_ref_put(ref);
	}
	// The session row asked with create 0, and the lookup still left the uid's session keyring
	// installed in the signal record.
	EXPECT_STREQ(ts(t)->signal->session_keyring->description, "_uid_ses.720");
	// A serial reached through the task's keyrings is possessed.
	long id = add("user", "held", "v", KEY_SPEC_SESSION_KEYRING);
	// Asks for no permission at all, so what is checked is possession alone: the plain serial is
	// recognised as one the task can reach through its session keyring.
	key_ref_t ref = lookup_user_key(nullptr, (key_serial_t)id, 0, 0, 0);
	ASSERT_FALSE(IS_ERR(ref));
	EXPECT_TRUE(is_key_possessed(ref));
	key_ref_put(ref);
	// Exec drops the thread and process keyrings, not the session.
	EXPECT_EQ(exec_keys(ts(t)), 0);
	// The session keyring is kept across an exec so that programs started one after another in a
	// login share their keys.
	EXPECT_EQ(ts(t)->thread_keyring, nullptr);
	EXPECT_EQ(ts(t)->signal->process_keyring, nullptr);
	EXPECT_NE(ts(t)->signal->session_keyring, nullptr);
}

// ---- key calls ----------------------------------------------------------------------------

TEST_F(Keys, KeyCallsAnswerBadInputWithTheirErrors)
{
	std::string long_type(32, 't'), long_desc(4096, 'd'), desc_4095(4095, 'd');
	std::vector<char> big_payload(32768, 'p');
	// The range is real memory, but the copy functions refuse it before reading. It must be set
	// before the table below, whose rows make their calls as they are initialized.
	bad_user = (char *)malloc(4096);
	// Each call runs while the array is being built, from top to bottom, and only its result is
	// stored. The loop afterwards just compares, so one wrong answer does not keep the other rows
	// from being reported.
	struct Case {
		const char *what;
		long got, want;
	} cases[] = {
		{"internal type", add(".request_key_auth", "x", "v", KEY_SPEC_SESSION_KEYRING), -EPERM},
		{"empty type", add("", "x", "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"32-byte type", add(long_type.c_str(), "x", "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"unknown type", add("nosuch", "x", "v", KEY_SPEC_SESSION_KEYRING), -ENODEV},
		{"dead type", add("dead", "x", "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"description of 4096", add("user", long_desc.c_str(), "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"empty description", add("user", "", "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"unreadable description", add("user", bad_user, "v", KEY_SPEC_SESSION_KEYRING), -EFAULT},
		{"payload over 32767", sys_add_key("user", "x", big_payload.data(), 32768, KEY_SPEC_SESSION_KEYRING),
		 -EINVAL},
		{"unreadable payload", sys_add_key("user", "x", bad_user, 4, KEY_SPEC_SESSION_KEYRING), -EFAULT},
		{"no payload for a user key", add("user", "x", nullptr, KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"payload for a keyring", add("keyring", "x", "v", KEY_SPEC_SESSION_KEYRING), -EINVAL},
		{"bad serial", add("user", "x", "v", 0x7ffffff0), -ENOKEY},
		{"zero keyring", add("user", "x", "v", 0), -EINVAL},
		{"group keyring", add("user", "x", "v", KEY_SPEC_GROUP_KEYRING), -ENOKEY},
		{"command 17", sys_keyctl(17, 0, 0, 0, 0), -EOPNOTSUPP},
		{"update over a page", sys_keyctl(KEYCTL_UPDATE, KEY_SPEC_SESSION_KEYRING, (unsigned long)"v", 4097, 0),
		 -EINVAL},
		{"mask with undefined bits", sys_keyctl(KEYCTL_SETPERM, KEY_SPEC_SESSION_KEYRING, 0x40000000, 0, 0),
		 -EINVAL},
		{"default keyring 6", sys_keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), -EINVAL},
		{"negative authority", sys_keyctl(KEYCTL_ASSUME_AUTHORITY, (unsigned long)-5, 0, 0, 0), -EINVAL},
		{"authority never granted", sys_keyctl(KEYCTL_ASSUME_AUTHORITY, 5000, 0, 0, 0), -ENOKEY},
		{"instantiate without authority", sys_keyctl(KEYCTL_INSTANTIATE, 5000, (unsigned long)"v", 1, 0), -EPERM},
		{"negate without authority", sys_keyctl(KEYCTL_NEGATE, 5000, 60, 0, 0), -EPERM},
		{"read a bad serial", sys_keyctl(KEYCTL_READ, 0x7ffffff0, 0, 0, 0), -ENOKEY},
		{"request without call-out", sys_request_key("user", "absent", nullptr, 0), -ENOKEY},
		{"request of an internal type", sys_request_key(".request_key_auth", "1", "c", 0), -EPERM},
		{"search with a bad type", sys_keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)"",
						     (unsigned long)"x", 0),
		 -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	EXPECT_GT(add("user", desc_4095.c_str(), "v", KEY_SPEC_SESSION_KEYRING), 0) << "4095 characters fit";
	free(bad_user);
	// Left set, the pointer would make later tests fault on any buffer the allocator places at
	// that address.
	bad_user = nullptr;
	EXPECT_EQ(sys_keyctl(KEYCTL_SET_REQKEY_KEYRING, (unsigned long)KEY_REQKEY_DEFL_NO_CHANGE, 0, 0, 0), 0);
	// The call returns the setting now in force. The first call changes nothing and shows 0, this
	// one stores and returns 4, and the last one reads the 4 back without changing it.
	EXPECT_EQ(sys_keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_USER_KEYRING, 0, 0, 0), 4);
	EXPECT_EQ(sys_keyctl(KEYCTL_SET_REQKEY_KEYRING, (unsigned long)KEY_REQKEY_DEFL_NO_CHANGE, 0, 0, 0), 4);
}

TEST_F(Keys, UserKeysUpdateReadRevokeAndTimeOut)
{
	Task *t = make_task(&ve0, 730, 730, 60);
	run_as(t);
	caps = 0;
	long id = add("user", "u", "first", KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(id, 0);
	EXPECT_EQ(add("user", "u", "second", KEY_SPEC_SESSION_KEYRING), id) << "the same key, updated";
	EXPECT_EQ(read_key((key_serial_t)id), "second");
	EXPECT_EQ(keyctl_set_timeout((key_serial_t)id, 90), 0);
	EXPECT_EQ(add("user", "u", "third", KEY_SPEC_SESSION_KEYRING), id);
	// This reference keeps the record readable to the end of the test, also after the key is
	// revoked and its payload is gone.
	struct key *k = key_lookup((key_serial_t)id);
	EXPECT_EQ(k->expiry, 0) << "an update clears the expiry";
	EXPECT_EQ(keyctl_set_timeout((key_serial_t)id, 5), 0);
	// Six seconds pass a timeout of five. Setting the timeout to 0 afterwards removes the expiry
	// instead of ending the key at once.
	now_seconds += 6;
	EXPECT_EQ(read_key((key_serial_t)id), "error " + std::to_string(-EKEYEXPIRED));
	now_seconds -= 6;
	EXPECT_EQ(keyctl_set_timeout((key_serial_t)id, 0), 0);
	EXPECT_EQ(k->expiry, 0);
	// A possessed key reads without the read bit.
	EXPECT_EQ(keyctl_setperm_key((key_serial_t)id, KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_SETATTR), 0);
	EXPECT_EQ(read_key((key_serial_t)id), "third");
	char text[64];
	// The mask set above is view 0x01, search 0x08 and setattr 0x20 in the possessor's byte, hence
	// 29000000. The text has 23 characters, and the result counts its terminating zero too, which
	// makes 24.
	EXPECT_EQ(keyctl_describe_key((key_serial_t)id, text, sizeof(text)), (long)strlen("user;730;730;29000000;u") + 1);
	EXPECT_STREQ(text, "user;730;730;29000000;u");
	EXPECT_EQ(keyctl_describe_key(2, nullptr, 0), -EACCES) << "another user's keyring";
	// The mask 0x29 has no write bit, so even the owner who possesses the key is refused until the
	// mask is widened below.
	EXPECT_EQ(keyctl_revoke_key((key_serial_t)id), -EACCES) << "revoking needs write";
	// A revoked key is no longer reached through keyrings: its reader
	// needs the read bit.
	EXPECT_EQ(keyctl_setperm_key((key_serial_t)id, KEY_POS_ALL | KEY_USR_READ), 0);
	EXPECT_EQ(keyctl_revoke_key((key_serial_t)id), 0);
	EXPECT_EQ(keyctl_revoke_key((key_serial_t)id), -EKEYREVOKED);
	EXPECT_EQ(read_key((key_serial_t)id), "error " + std::to_string(-EKEYREVOKED));
	EXPECT_EQ(k->payload.data, nullptr) << "revoking freed the payload";
	key_put(k);
}

// ---- environments ------------------------------------------------------------------------

// The host root's keys are no keys of a container's root, and the two
// count against quotas of their own.
TEST_F(Keys, EnvironmentsDoNotSeeEachOthersKeys)
{
	long host_key = add("user", "secret", "host-only", KEY_SPEC_USER_KEYRING);
	ASSERT_GT(host_key, 0);
	Task *c = make_task(&env_a, 0, 0, 1);
	run_as(c);
	struct key_user *env_root = key_user_lookup(0, &env_a);
	// Taken before the container's root first uses a keyring, because that first use makes both of
	// its user keyrings and adds 2 to the count.
	int before = env_root->quota_keys;
	EXPECT_EQ(read_key((key_serial_t)host_key), "error " + std::to_string(-ENOKEY));
	// The answer is that no such key exists, and not that access is denied, so a container cannot
	// learn which serials are in use elsewhere.
	EXPECT_EQ(keyctl_describe_key((key_serial_t)host_key, nullptr, 0), -ENOKEY);
	EXPECT_EQ(keyctl_get_keyring_ID(2, 0), -ENOKEY) << "the host root's user keyring by serial";
	long ring = keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0);
	ASSERT_GT(ring, 0);
	// Both roots have uid 0; serial 2 is the host root's user keyring, so a user record has to be
	// found by uid and environment together.
	EXPECT_NE(ring, 2) << "the container's root has a user keyring of its own";
	EXPECT_EQ(keyctl_keyring_search((key_serial_t)ring, "user", "secret", 0), -ENOKEY);
	EXPECT_EQ(env_root->quota_keys, before + 2) << "its two user keyrings, counted to it";
	long mine = add("user", "secret", "container", KEY_SPEC_USER_KEYRING);
	ASSERT_GT(mine, 0);
	EXPECT_EQ(read_key((key_serial_t)mine), "container");
	struct key_user *host_root = key_user_lookup(0, &ve0);
	EXPECT_NE(host_root, env_root);
	key_user_put(host_root);
	// Another container cannot name it either, nor join its keyrings by name.
	Task *other = make_task(&env_b, 0, 0, 1);
	run_as(other);
	EXPECT_EQ(read_key((key_serial_t)mine), "error " + std::to_string(-ENOKEY));
	EXPECT_EQ(keyctl_keyring_link((key_serial_t)mine, KEY_SPEC_SESSION_KEYRING), -ENOKEY);
	// The host's root holds every capability here and is still told the key does not exist: no
	// capability reaches across environments.
	run_as(root);
	EXPECT_EQ(read_key((key_serial_t)mine), "error " + std::to_string(-ENOKEY)) << "nor the host";
	EXPECT_EQ(read_key((key_serial_t)host_key), "host-only");
	key_user_put(env_root);
}

// ---- user keyrings made with the user ---------------------------------------------------

// A new user record gets "_uid_ses.N" with "_uid.N" linked into it, owned by
// the record's uid without a group and counted in its quota, in the
// creating task's environment; a second call makes nothing more, a refused
// second keyring drops the first, and the pair goes when the uid's last
// record does.
TEST_F(Keys, ANewUserGetsItsKeyringsChargedAndLosesThemWithTheRecord)
{
	Task *t = make_task(&env_a, 730, 730, 88);
	run_as(t);
	struct user_struct up = {};
	up.uid = 731; // the record's uid, not the creator's
	struct key_user *ku = key_user_lookup(731, &env_a);
	ASSERT_NE(ku, nullptr);
	EXPECT_EQ(ku->quota_keys, 0);

	// Starts the count at 98. The first keyring brings it to 99, the second would be the 100th and
	// is refused, and the first must then be given back so that no half-made pair remains.
	ku->quota_keys = KEY_QUOTA_MAXKEYS - 2; // room for one keyring only
	EXPECT_EQ(alloc_uid_keyring(&up, ts(t)), -EDQUOT);
	EXPECT_EQ(ku->uid_keyring, nullptr);
	// The dropped keyring is uncounted only when the collector runs, so the drain has to come
	// before the count is compared.
	drain();
	EXPECT_EQ(ku->quota_keys, KEY_QUOTA_MAXKEYS - 2) << "the first keyring was dropped";
	ku->quota_keys = 0;

	ASSERT_EQ(alloc_uid_keyring(&up, ts(t)), 0);
	struct key *uid_ring = ku->uid_keyring, *ses = ku->session_keyring;
	ASSERT_NE(uid_ring, nullptr);
	ASSERT_NE(ses, nullptr);
	EXPECT_STREQ(uid_ring->description, "_uid.731");
	EXPECT_STREQ(ses->description, "_uid_ses.731");
	for (struct key *k : {uid_ring, ses}) {
		EXPECT_EQ(k->uid, 731u);
		EXPECT_EQ(k->gid, (gid_t)-1);
		EXPECT_EQ(k->owner, ku);
	}
	EXPECT_EQ(ku->quota_keys, 2);
	// Looks in this one keyring only, which proves that the user keyring is linked directly into
	// the session keyring and not just found somewhere below it.
	key_ref_t found = __keyring_search_one(make_key_ref(ses, 1), &key_type_keyring, "_uid.731", 0);
	ASSERT_FALSE(IS_ERR(found));
	EXPECT_EQ(key_ref_to_ptr(found), uid_ring);
	key_ref_put(found);
	struct key_user *host = key_user_lookup(731, &ve0);
	EXPECT_EQ(host->uid_keyring, nullptr) << "the host's are made on first use there";
	key_user_put(host);

	EXPECT_EQ(alloc_uid_keyring(&up, ts(t)), 0);
	EXPECT_EQ(ku->uid_keyring, uid_ring);
	EXPECT_EQ(ku->quota_keys, 2);

	// The user record held references to its two keyrings. Here they are dropped, and the drain
	// collects the keys and takes them off the quota; ku stays readable through the reference
	// taken at the start.
	key_uid_gone(731);
	drain();
	EXPECT_EQ(ku->uid_keyring, nullptr);
	EXPECT_EQ(ku->session_keyring, nullptr);
	EXPECT_EQ(ku->quota_keys, 0);
	key_user_put(ku);
}

// ---- construction -----------------------------------------------------------------------

// The helper of the fakes: assumes the authority for its key, reads the
// call-out string, and instantiates the key in the requester's session.
int building_helper(const Helper &h)
{
	// The arguments are the program, the operation, the key's serial, the uid and gid, and then
	// the requester's thread, process and session keyrings. Argument 2 is thus the key to build
	// and argument 7 the ring to link it into.
	key_serial_t target = atoi(h.argv[2].c_str());
	long auth = keyctl_assume_authority(target);
	EXPECT_GT(auth, 0);
	EXPECT_EQ(keyctl_get_keyring_ID(KEY_SPEC_REQKEY_AUTH_KEY, 0), auth);
	char buf[32];
	long n = keyctl_read_key(KEY_SPEC_REQKEY_AUTH_KEY, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "the call-out") << "without the terminating zero";
	// The key is the requester's and shows only to its possessor; the
	// authority lets the helper describe it.
	EXPECT_GT(keyctl_describe_key(target, buf, sizeof(buf)), 0);
	// Has to come last: a successful build uses up the authority, and the call-out string and the
	// description above could be read only while it was assumed.
	EXPECT_EQ(keyctl_instantiate_key(target, "built", 5, atoi(h.argv[7].c_str())), 0);
	EXPECT_EQ(current->request_key_auth, nullptr) << "the authority is given up";
	return 0;
}

TEST_F(Keys, MissingKeysAreBuiltByTheUpcallOnce)
{
	Task *t = make_task(&ve0, 740, 741, 88);
	run_as(t);
	// Joining without a name makes a fresh session keyring for this task. Its serial is the last
	// argument the helper is expected to get, and the two zeros before it stand for the thread and
	// process keyrings the task does not have.
	long session = keyctl_join_session_keyring(nullptr);
	ASSERT_GT(session, 0);
	helper_program = building_helper;
	long id = sys_request_key("user", "wanted", "the call-out", 0);
	ASSERT_GT(id, 0);
	ASSERT_EQ(helpers.size(), 1u);
	const Helper &h = helpers[0];
	// The uid 740 and the gid 741 differ on purpose here, since equal numbers would hide a swap of
	// the two arguments.
	EXPECT_EQ(h.argv, (std::vector<std::string>{"/sbin/request-key", "create", std::to_string(id), "740", "741",
						     "0", "0", std::to_string(session)}));
	EXPECT_EQ(h.envp, (std::vector<std::string>{"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));
	EXPECT_EQ(read_key((key_serial_t)id), "built");
	// Found in the session keyring now: no second upcall.
	EXPECT_EQ(sys_request_key("user", "wanted", "the call-out", 0), id);
	EXPECT_EQ(helpers.size(), 1u);
}

// The helper forks before it builds the key: the child keeps a copy of
// the authority, used up by then. It still names the key, which is no
// longer to be built.
int forking_helper(const Helper &h)
{
	key_serial_t target = atoi(h.argv[2].c_str());
	EXPECT_GT(keyctl_assume_authority(target), 0);
	Task *self = current_task(), *child = make_task(&ve0, 0, 0, 9500);
	// A fork copies the task record with its pointers; copy_keys then takes the child's own
	// reference to the authority. Both must happen before the key is built, because building
	// clears the authority of the task that does it.
	ts(child)->request_key_auth = current->request_key_auth;
	EXPECT_EQ(copy_keys(0, ts(child)), 0);
	EXPECT_EQ(keyctl_instantiate_key(target, "built", 5, 0), 0);
	run_as(child);
	// The rows run as the child while the table is initialized. The first three name the right key
	// and fail because it is already built, -EBUSY; the last names a key this authority is not
	// for, so it gets -EPERM.
	struct Case {
		const char *what;
		long got, want;
	} cases[] = {
		{"instantiate", keyctl_instantiate_key(target, "again", 5, 0), -EBUSY},
		{"instantiate into a keyring", keyctl_instantiate_key(target, "again", 5, KEY_SPEC_SESSION_KEYRING),
		 -EBUSY},
		{"negate", keyctl_negate_key(target, 60, 0), -EBUSY},
		{"another key", keyctl_instantiate_key(target + 1, "x", 1, 0), -EPERM},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// The launcher expects to carry on from the helper it started, so the helper is made current
	// again before returning.
	run_as(self);
	return 0;
}

TEST_F(Keys, AnAuthorityUsedUpLeavesTheBuiltKeyAlone)
{
	Task *t = make_task(&ve0, 745, 745, 89);
	run_as(t);
	ASSERT_GT(keyctl_join_session_keyring(nullptr), 0);
	helper_program = forking_helper;
	long id = sys_request_key("user", "forked", "c", 0);
	ASSERT_GT(id, 0);
	// The child's attempts carried the payload "again"; reading "built" shows that none of them
	// replaced it.
	EXPECT_EQ(read_key((key_serial_t)id), "built");
}

TEST_F(Keys, AFailingHelperLeavesTheKeyNegativeForAMinute)
{
	Task *t = make_task(&ve0, 750, 750, 90);
	run_as(t);
	ASSERT_GT(keyctl_join_session_keyring(nullptr), 0);
	// Nothing is built or negated by the program, so it falls to the requesting side to make the
	// key negative. That key answers for 60 seconds, and after 61 a new request starts a second
	// helper.
	helper_program = [](const Helper &) { return 256; }; // exit status 1, nothing built
	EXPECT_EQ(sys_request_key("user", "fails", "c", 0), -ENOKEY);
	EXPECT_EQ(sys_request_key("user", "fails", "c", 0), -ENOKEY);
	EXPECT_EQ(helpers.size(), 1u) << "the negative key answers the second request";
	now_seconds += 61;
	EXPECT_EQ(sys_request_key("user", "fails", "c", 0), -ENOKEY);
	EXPECT_EQ(helpers.size(), 2u) << "the minute is over";
	now_seconds -= 61;
}

TEST_F(Keys, RequestsFromAnEnvironmentAreRefusedBeforeAnyKeyIsMade)
{
	Task *c = make_task(&env_a, 500, 500, 3);
	run_as(c);
	ASSERT_GT(keyctl_join_session_keyring(nullptr), 0);
	struct key_user *user = key_user_lookup(500, &env_a);
	// Both counts are noted because a key that was made and dropped again, or one left behind as
	// negative, would show up in them even though the request's error looks the same.
	int owned = atomic_read(&user->keys_owned), counted = user->quota_keys;
	helper_program = building_helper;
	EXPECT_EQ(sys_request_key("user", "in-env", "c", 0), -EPERM);
	EXPECT_EQ(sys_request_key("user", "in-env", "c", 0), -EPERM) << "no negative key left behind";
	EXPECT_TRUE(helpers.empty());
	EXPECT_EQ(atomic_read(&user->keys_owned), owned);
	EXPECT_EQ(user->quota_keys, counted);
	key_user_put(user);
}

// The type "dead" is on the registry but can neither match nor hold a
// payload: a request for it finds nothing and starts no helper, which
// could only hand the kernel a key it cannot instantiate.
TEST_F(Keys, RequestsForTheDeadTypeBuildNothing)
{
	Task *t = make_task(&ve0, 760, 760, 91);
	run_as(t);
	ASSERT_GT(keyctl_join_session_keyring(nullptr), 0);
	// A helper that did start would negate the key, and the request would end with the same
	// -ENOKEY. The telling checks are therefore the empty helper log and the unchanged number of
	// keys owned.
	helper_program = [](const Helper &h) {
		key_serial_t target = atoi(h.argv[2].c_str());
		EXPECT_GT(keyctl_assume_authority(target), 0);
		return (int)keyctl_negate_key(target, 60, 0);
	};
	struct key_user *user = key_user_lookup(760, &ve0);
	int owned = atomic_read(&user->keys_owned);
	EXPECT_EQ(sys_request_key("dead", "d", "c", 0), -ENOKEY);
	EXPECT_TRUE(helpers.empty());
	EXPECT_EQ(atomic_read(&user->keys_owned), owned) << "no key of the dead type made";
	key_user_put(user);
}

// A key type with its own construction needs no program, in an
// environment too; a request over the quota fails before it starts.
int own_constructions;
// Stands in for the helper program: it fills the key using the authority it was handed and then
// reports the end with complete_request_key, which a constructor of its own must do on success and
// failure alike.
int own_request_key(struct key_construction *cons, const char *op, void *aux)
{
	own_constructions++;
	EXPECT_STREQ(op, "create");
	EXPECT_EQ(aux, (void *)0x1234);
	int ret = key_instantiate_and_link(cons->key, "own", 3, nullptr, cons->authkey);
	complete_request_key(cons, ret);
	return ret;
}
// The registry links this object itself through its list node, so it must last as long as it is
// registered and cannot be a local of the test.
struct key_type own_type;

TEST_F(Keys, TypesWithTheirOwnConstructionRunWithoutAProgram)
{
	own_type = key_type_user;
	own_type.name = "own";
	// The structure was copied from a registered type, so its list node still points at that
	// type's neighbours and has to be made empty before the copy is registered.
	INIT_LIST_HEAD(&own_type.link);
	own_type.request_key = own_request_key;
	ASSERT_EQ(register_key_type(&own_type), 0);
	EXPECT_EQ(register_key_type(&own_type), -EEXIST);
	Task *c = make_task(&env_b, 0, 0, 1);
	run_as(c);
	// The last argument is handed through unread to own_request_key, which checks for the same
	// value. The task belongs to a container, where a request that needs a helper program would be
	// refused.
	struct key *k = request_key_with_auxdata(&own_type, "k", "c", (void *)0x1234);
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(own_constructions, 1);
	EXPECT_TRUE(helpers.empty());
	key_put(k);
	// Over the quota: refused, nothing built.
	std::vector<struct key *> fill;
	char desc[16];
	struct key_user *user = key_user_lookup(0, &env_b);
	// Fills up from whatever the record already counts, since keyrings made earlier for this uid
	// may be included. At 99 the requested key would be the 100th, so it is refused before the
	// constructor is called.
	while (user->quota_keys < 99) {
		snprintf(desc, sizeof(desc), "f%d", user->quota_keys);
		fill.push_back(user_key(desc, 0, KEY_ALLOC_IN_QUOTA));
	}
	EXPECT_EQ(PTR_ERR(request_key_with_auxdata(&own_type, "k2", "c", (void *)0x1234)), -EDQUOT);
	EXPECT_EQ(own_constructions, 1);
	for (struct key *f : fill)
		key_put(f);
	key_user_put(user);
	unregister_key_type(&own_type);
	drain();
}

} // namespace
