// The cryptographic framework against a fake machine: the registry's
// choice by priority and driver name, the crypto manager's template parse
// and instance building (its thread runs when woken), the replacement of
// instances by a better algorithm, transforms and their alignment rules,
// and MD5, SHA-1 and both HMACs over the published vectors.
#include <gtest/gtest.h>
#include "fake_printk.h"
#include "fake_slab.h"
#include <string>
#include <vector>

#include "hosted.h"
#include "fake_cpu.h"
#include "crypto_fakes.h"
#include <kavix/crypto.h>
#include <crypto/algapi.h>
#include <crypto/scatterwalk.h>
#include <kavix/scatterlist.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/highmem.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/hardirq.h>
#include <kavix/notifier.h>
#include <asm/thread_info.h>
#include "../../crypto/internal.h"

// ---- the fake machine ----------------------------------------------------------------

namespace {
// Drives the algorithm registry, the manager, the digests and the request queue in one process and
// checks what their calls return. The suite's set-up registers the standard algorithms once and
// they stay for every test, so a test that registers its own must unregister it or change later
// lookups. Creating a thread only queues its function; waking runs it on the caller's stack, so
// the work is finished before the waker goes on. Logs and counters start empty in each test, and
// tear-down checks that no requester had to sleep.
struct task_struct me;
std::vector<std::string> thread_names;
// A thread that was created but not yet woken.
struct pending_thread {
	int (*fn)(void *);
	void *data;
};
std::vector<pending_thread> threads;
using cryptofake::hex;
using cryptofake::module_requests;
using cryptofake::waits_not_done;
} // namespace

extern "C" {
// A page is one zeroed slab allocation, which is why free_pages can ignore the order and call
// kfree.
unsigned long get_zeroed_page(gfp_t) { return (unsigned long)kzalloc(PAGE_SIZE, 0); }
void free_pages(unsigned long addr, unsigned int) { kfree((void *)addr); }

// A thread runs to its end when it is woken.
struct task_struct *kthread_create(int (*fn)(void *), void *data, const char namefmt[], ...)
{
	// Only the format is kept, without its arguments: a name given as "x/%d" would be recorded
	// with the %d in it.
	thread_names.push_back(namefmt);
	threads.push_back({fn, data});
	// All threads share this one task, so wake_up_process can't tell which is meant and runs
	// whatever is queued.
	return &me;
}
int wake_up_process(struct task_struct *)
{
	while (!threads.empty()) {
		// The entry is copied and popped before the call, because fn may create and wake a thread
		// itself. That re-enters this loop and may move the vector's storage, and an entry still
		// queued would run twice.
		pending_thread t = threads.back();
		threads.pop_back();
		t.fn(t.data);
	}
	return 1;
}
}

namespace {

// A buffer at a chosen offset into a page of its own.
struct PageBuf {
	// Page alignment makes an offset into the array an offset into a page: at(4096 + 3000) lies
	// 3000 bytes into the second page.
	alignas(4096) u8 pages[3 * 4096];
	u8 *at(unsigned off) { return pages + off; }
};

// The digest of data through the hash interface, over one entry.
std::string hash_of(const char *alg, const std::string &data, const std::string &key = "", bool use_key = false)
{
	struct crypto_hash *tfm = crypto_alloc_hash(alg, 0, 0);
	// EXPECT and an explicit return are used because ASSERT returns no value and won't compile in
	// a function that returns a string. The return keeps the error pointer from being used as a
	// transform.
	EXPECT_FALSE(IS_ERR(tfm)) << alg << ": " << PTR_ERR(tfm);
	if (IS_ERR(tfm))
		return "";
	// A plain digest answers -ENOSYS to a key, so the key is passed on only when the caller asks
	// for it.
	if (use_key)
		EXPECT_EQ(crypto_hash_setkey(tfm, (const u8 *)key.data(), (unsigned)key.size()), 0);
	// Static to keep three pages off the stack. The data may be at most 12288 bytes long; the
	// longest used here is 5000, which already crosses a page boundary within one entry.
	static PageBuf buf;
	memcpy(buf.at(0), data.data(), data.size());
	struct scatterlist sg;
	sg_init_one(&sg, buf.at(0), (unsigned)data.size());
	struct hash_desc desc = {tfm, 0};
	// The digests asked for here are 16 or 20 bytes long.
	u8 out[64];
	EXPECT_EQ(crypto_hash_digest(&desc, &sg, (unsigned)data.size(), out), 0);
	std::string one = hex(out, crypto_hash_digestsize(tfm));
	// The same through init, update and final.
	EXPECT_EQ(crypto_hash_init(&desc), 0);
	EXPECT_EQ(crypto_hash_update(&desc, &sg, (unsigned)data.size()), 0);
	EXPECT_EQ(crypto_hash_final(&desc, out), 0);
	EXPECT_EQ(hex(out, crypto_hash_digestsize(tfm)), one) << alg << " one call against three";
	crypto_free_hash(tfm);
	return one;
}

// The fixture shared by all tests here: the registry lives as long as the suite, the logs and
// counters only as long as one test.
class Crypto : public ::testing::Test {
protected:
	long live_before = 0;
	static void SetUpTestSuite()
	{
		// Task and thread info point at each other, so that a flag set on me with
		// set_tsk_thread_flag lands in the thread info that the code under test reads.
		fakecpu::thread.task = &me;
		me.stack = &fakecpu::thread;
		fakecpu::thread.addr_limit = KERNEL_DS;
		ASSERT_EQ(crypto_algapi_init(), 0);
		ASSERT_EQ(cryptomgr_init(), 0);
		ASSERT_EQ(hmac_module_init(), 0);
		// These two supply the digests that the tests later find as md5-generic and sha1-generic.
		ASSERT_EQ(md5_mod_init(), 0);
		ASSERT_EQ(sha1_generic_mod_init(), 0);
	}
	void SetUp() override
	{
		thread_names.clear();
		module_requests.clear();
		waits_not_done = 0;
		printk_log().clear();
		// Taken anew for each test, so that what the set-up and earlier tests still hold doesn't
		// count.
		live_before = fakeslab::live();
	}
	void TearDown() override { EXPECT_EQ(waits_not_done, 0) << "a requester would have slept 60 s"; }
};

// ---- the published vectors ---------------------------------------------------------------

const std::string M56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 80 bytes fill one 64-byte block and leave 16 for the next, so a full block is processed before
// the padding.
const std::string M80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST_F(Crypto, Md5AndSha1MatchThePublishedVectors)
{
	// Both digests append at least one padding byte and an 8-byte length. "abc" needs 3 + 9 = 12
	// bytes and fits one 64-byte block; M56 needs 56 + 9 = 65 and spills into a second.
	struct Case {
		const char *alg;
		std::string data, want;
	} cases[] = {
		{"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
		{"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
		{"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		 "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"md5", M80, "57edf4a22be3c955ac49da2e2107b67a"},
		{"md5", M56, "8215ef0796a20bcaaae116d3876c664a"}, // the padding needs a block of its own
		{"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
		{"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"sha1", M56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"sha1", std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_of(c.alg, c.data), c.want) << c.alg << " of " << c.data.size() << " bytes";
	// Plain digests build no instance that could outlive its transform, so the count must return
	// exactly to where it began.
	EXPECT_EQ(fakeslab::live(), live_before) << "transforms freed";
}

TEST_F(Crypto, Sha1OfAMillionAs)
{
	struct crypto_hash *tfm = crypto_alloc_hash("sha1", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	static PageBuf buf;
	memset(buf.at(0), 'a', 1000);
	struct scatterlist sg;
	sg_init_one(&sg, buf.at(0), 1000);
	struct hash_desc desc = {tfm, 0};
	ASSERT_EQ(crypto_hash_init(&desc), 0);
	// 1000 is 15 * 64 + 40, so the updates begin at changing positions within a block, and the
	// bytes left over from one have to be carried into the next.
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(crypto_hash_update(&desc, &sg, 1000), 0);
	u8 out[20];
	ASSERT_EQ(crypto_hash_final(&desc, out), 0);
	EXPECT_EQ(hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
	crypto_free_hash(tfm);
}

TEST_F(Crypto, HmacMatchesRfc2202)
{
	// The 25 key bytes 0x01 to 0x19 in order.
	const std::string k25 = [] {
		std::string s;
		for (int i = 1; i <= 25; i++)
			s += (char)i;
		return s;
	}();
	const std::string big1 = "Test Using Larger Than Block-Size Key - Hash Key First";
	const std::string big2 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
	// The key sizes lie on both sides of the 64-byte block: keys of 4 to 25 bytes are padded with
	// zeros, those of 80 bytes are hashed first. big2 makes the data longer than a block as well.
	struct Case {
		const char *alg;
		std::string key, data, want;
	} cases[] = {
		{"hmac(md5)", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
		{"hmac(md5)", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
		{"hmac(md5)", std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
		{"hmac(md5)", k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
		{"hmac(md5)", std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
		{"hmac(md5)", std::string(80, '\xaa'), big1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
		{"hmac(md5)", std::string(80, '\xaa'), big2, "6f630fad67cda0ee1fb1f562db3aa53e"},
		{"hmac(sha1)", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
		{"hmac(sha1)", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
		{"hmac(sha1)", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
		{"hmac(sha1)", k25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
		{"hmac(sha1)", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
		{"hmac(sha1)", std::string(80, '\xaa'), big1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
		{"hmac(sha1)", std::string(80, '\xaa'), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_of(c.alg, c.data, c.key, true), c.want) << c.alg << " key " << c.key.size();
}

// A key longer than a block is its digest: both keys give one result.
TEST_F(Crypto, HmacOfALongKeyIsHmacOfItsDigest)
{
	std::string key(200, 'k');
	// The product wraps at 256, which gives varied bytes. The first one is zero, so a key handled
	// as a C string would be cut to nothing.
	for (size_t i = 0; i < key.size(); i++)
		key[i] = (char)(i * 7);
	for (const char *alg : {"md5", "sha1"}) {
		std::string digest_hex = hash_of(alg, key);
		std::string digest;
		// Two hexadecimal digits make one byte, so "d4" becomes 0xd4. The result is 16 or 20 raw
		// bytes, short enough for hmac to use as a key without hashing it.
		for (size_t i = 0; i < digest_hex.size(); i += 2)
			digest += (char)std::stoi(digest_hex.substr(i, 2), nullptr, 16);
		std::string h = std::string("hmac(") + alg + ")";
		EXPECT_EQ(hash_of(h.c_str(), "data", key, true), hash_of(h.c_str(), "data", digest, true)) << alg;
	}
}

// ---- scatter lists and alignment --------------------------------------------------------

// Data over several entries, one starting unaligned 2 bytes into a page,
// one crossing a page boundary, one in a chained array, and an unaligned
// result: the digest is the one of the flat data.
TEST_F(Crypto, UnalignedAndChainedScatterListsGiveTheFlatDigest)
{
	static PageBuf buf;
	std::string data;
	// The byte pattern repeats only every 256 bytes, so pieces read in the wrong order or a few
	// bytes off change the digest.
	for (int i = 0; i < 5000; i++)
		data += (char)(i * 31 + 7);
	// Pieces: 2 bytes into page 0 (100 bytes), then across the boundary of
	// pages 1 and 2 (4500 bytes), then 400 bytes in a chained array.
	memcpy(buf.at(2), data.data(), 100);
	// The piece starts at 7096 and page 2 at 8192, so 1096 bytes lie before the boundary and 3404
	// after it.
	memcpy(buf.at(4096 + 3000), data.data() + 100, 4500);
	static u8 tail[400];
	memcpy(tail, data.data() + 4600, 400);
	struct scatterlist first[3], second[1];
	// This clears the whole table, so it has to come before the entries are set.
	sg_init_table(first, 3);
	sg_set_buf(&first[0], buf.at(2), 100);
	sg_set_buf(&first[1], buf.at(4096 + 3000), 4500);
	sg_init_one(second, tail, 400);
	// The chain link takes up the last slot of first, so three slots hold only two pieces of data
	// and the third piece is found through second.
	sg_chain(first, 3, second);

	for (const char *alg : {"sha1", "md5", "hmac(sha1)"}) {
		// The reference value is computed over one flat entry. strncmp gives 0 on a match, hence
		// the negation: only the hmac gets a key.
		std::string want = hash_of(alg, data, "key", !strncmp(alg, "hmac", 4));
		struct crypto_hash *tfm = crypto_alloc_hash(alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		if (!strncmp(alg, "hmac", 4))
			ASSERT_EQ(crypto_hash_setkey(tfm, (const u8 *)"key", 3), 0);
		// Unlike the zero flags elsewhere, this tells the hash code that it may sleep.
		struct hash_desc desc = {tfm, CRYPTO_TFM_REQ_MAY_SLEEP};
		// With the array aligned to 4, out + 1 and out + 3 are sure to be unaligned, and 3 + 20 =
		// 23 bytes still fit.
		alignas(4) u8 out[24];
		// 5000 is 100 + 4500 + 400, so the walk has to follow the chain to its last byte.
		ASSERT_EQ(crypto_hash_digest(&desc, first, 5000, out + 1), 0);
		EXPECT_EQ(hex(out + 1, crypto_hash_digestsize(tfm)), want) << alg << " one call, output unaligned";
		ASSERT_EQ(crypto_hash_init(&desc), 0);
		ASSERT_EQ(crypto_hash_update(&desc, first, 5000), 0);
		ASSERT_EQ(crypto_hash_final(&desc, out + 3), 0);
		EXPECT_EQ(hex(out + 3, crypto_hash_digestsize(tfm)), want) << alg << " three calls";
		crypto_free_hash(tfm);
	}
}

TEST_F(Crypto, DigestCallsFromHardInterruptsAreRefusedWithOneWarning)
{
	struct crypto_hash *tfm = crypto_alloc_hash("md5", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct hash_desc desc = {tfm, 0};
	static u8 data[16];
	struct scatterlist sg;
	sg_init_one(&sg, data, 16);
	u8 out[16];
	// This makes the code believe it runs in a hard interrupt. The count must be back at zero
	// before the test ends, or hashing in later tests would be refused too; the checks up to there
	// are EXPECTs, which don't leave the function.
	fakecpu::thread.preempt_count = HARDIRQ_OFFSET;
	EXPECT_EQ(crypto_hash_update(&desc, &sg, 16), -EDEADLK);
	// The second call must be refused like the first but add no warning.
	EXPECT_EQ(crypto_hash_update(&desc, &sg, 16), -EDEADLK);
	EXPECT_EQ(crypto_hash_digest(&desc, &sg, 16, out), -EDEADLK);
	fakecpu::thread.preempt_count = 0;
	// The masked log has N in place of line numbers, so the expected text still matches when lines
	// move in digest.cpp.
	std::string log = printk_log_masked();
	const std::string warning = "WARNING: at crypto/digest.cpp:N update()";
	size_t first = log.find(warning);
	EXPECT_NE(first, std::string::npos) << log;
	EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned twice: " << log;
	EXPECT_NE(log.find("WARNING: at crypto/digest.cpp:N digest()"), std::string::npos) << log;
	// md5 has no key.
	EXPECT_EQ(crypto_hash_setkey(tfm, (const u8 *)"k", 1), -ENOSYS);
	crypto_free_hash(tfm);
}

// ---- ciphers --------------------------------------------------------------------------

// A toy 8-byte cipher with a 16..32-byte key that wants aligned buffers.
struct toy_ctx {
	u8 key[32];
	// toy_encrypt takes the byte index modulo len, so a key has to be set before the first block.
	unsigned len;
};
int toy_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int len)
{
	EXPECT_EQ((unsigned long)key & 3, 0u) << "key handed over unaligned";
	auto *c = (toy_ctx *)crypto_tfm_ctx_aligned(tfm);
	// The copy has no check of its own: it relies on the cipher layer refusing lengths outside the
	// 16 to 32 that toy_alg declares.
	memcpy(c->key, key, len);
	c->len = len;
	return 0;
}
void toy_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	// Joining the addresses with OR tests both at once, since a low bit set in either one
	// survives.
	EXPECT_EQ(((unsigned long)dst | (unsigned long)src) & 3, 0u) << "block handed over unaligned";
	auto *c = (toy_ctx *)crypto_tfm_ctx_aligned(tfm);
	for (int i = 0; i < 8; i++)
		dst[i] = src[i] ^ c->key[i % c->len] ^ (u8)i;
}
// The mask 3 asks for 4-byte alignment, and the layer has to copy buffers that lack it. XOR with
// the same bytes undoes itself, so toy_encrypt serves as both the encrypt and the decrypt
// function.
struct crypto_alg toy_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = 8,
	.cra_ctxsize = sizeof(toy_ctx),
	.cra_alignmask = 3,
	.cra_name = "toy",
	.cra_u = {.cipher = {16, 32, toy_setkey, toy_encrypt, toy_encrypt}},
};

TEST_F(Crypto, CipherKeyLengthsAndUnalignedBuffers)
{
	ASSERT_EQ(crypto_register_alg(&toy_alg), 0);
	struct crypto_cipher *tfm = crypto_alloc_cipher("toy", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	alignas(4) u8 key[40] = {};
	for (int i = 0; i < 40; i++)
		key[i] = (u8)(i + 1);
	// Both limits, the lengths just outside them, and zero.
	struct {
		unsigned len;
		int want;
	} lens[] = {{15, -EINVAL}, {16, 0}, {32, 0}, {33, -EINVAL}, {0, -EINVAL}};
	for (auto &l : lens) {
		EXPECT_EQ(crypto_cipher_setkey(tfm, key, l.len), l.want) << l.len;
		// The flag must follow the latest call: 16 comes right after the refused 15, so a flag
		// left standing would show here.
		EXPECT_EQ((crypto_tfm_get_flags(crypto_cipher_tfm(tfm)) & CRYPTO_TFM_RES_BAD_KEY_LEN) != 0, l.want != 0)
			<< l.len;
	}
	// The encryption below runs with this key, which is why the expected bytes are taken from
	// key[1 + i].
	EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0) << "an unaligned key is staged";
	alignas(4) u8 src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, a[12], b[12];
	crypto_cipher_encrypt_one(tfm, a, src);
	// Source and destination are both off the 4-byte grid here, while toy_encrypt checks that it
	// is handed aligned ones.
	crypto_cipher_encrypt_one(tfm, b + 1, src + 2);
	u8 want[8];
	// For i = 0, src[2] is 3 and key[1] is 2, so the first byte is 3 ^ 2 ^ 0 = 1. The 16-byte key
	// is longer than the block, so its index never wraps.
	for (int i = 0; i < 8; i++)
		want[i] = (u8)(src[i + 2] ^ key[1 + i] ^ i);
	EXPECT_EQ(hex(b + 1, 8), hex(want, 8));
	crypto_free_cipher(tfm);
	EXPECT_EQ(crypto_unregister_alg(&toy_alg), 0);
	EXPECT_EQ(crypto_unregister_alg(&toy_alg), -ENOENT);
}

// ---- the registry ---------------------------------------------------------------------

void fake_init(struct crypto_tfm *) {}
void fake_update(struct crypto_tfm *, const u8 *, unsigned int) {}
// The size comes from the transform's own algorithm, so this one function fits every digest size
// that make_digest is given.
void fake_final(struct crypto_tfm *tfm, u8 *out) { memset(out, 0x5a, tfm->__crt_alg->cra_digest.dia_digestsize); }

// Fills in a record that is ready to register. The registry links the caller's record itself, so
// it must stay in place until it is unregistered. With a null driver the driver name stays empty
// and registration derives it, as "xyz-generic" from "xyz".
struct crypto_alg make_digest(const char *name, const char *driver, int priority, unsigned ds = 20)
{
	struct crypto_alg a = {};
	strlcpy(a.cra_name, name, sizeof(a.cra_name));
	if (driver)
		strlcpy(a.cra_driver_name, driver, sizeof(a.cra_driver_name));
	a.cra_flags = CRYPTO_ALG_TYPE_DIGEST;
	a.cra_blocksize = 64;
	a.cra_ctxsize = 8;
	a.cra_priority = priority;
	a.cra_digest.dia_digestsize = ds;
	a.cra_digest.dia_init = fake_init;
	a.cra_digest.dia_update = fake_update;
	a.cra_digest.dia_final = fake_final;
	return a;
}

// Tells which implementation a lookup picks. A failure comes back as text such as "error -22", so
// both outcomes can be compared as strings.
std::string driver_of(const char *name)
{
	struct crypto_hash *tfm = crypto_alloc_hash(name, 0, 0);
	if (IS_ERR(tfm))
		return "error " + std::to_string(PTR_ERR(tfm));
	// Copied before the transform is freed, because the name belongs to the algorithm, and an
	// instance may go with its last user.
	std::string d = crypto_tfm_alg_driver_name(crypto_hash_tfm(tfm));
	crypto_free_hash(tfm);
	return d;
}

TEST_F(Crypto, LookupPicksByPriorityAndDriverName)
{
	static struct crypto_alg fast = make_digest("sha1", "sha1-fast", 100);
	static struct crypto_alg slow = make_digest("sha1", "sha1-slow", 0);
	// The faster one goes in first, so that being the newest can't be the reason it wins.
	ASSERT_EQ(crypto_register_alg(&fast), 0);
	ASSERT_EQ(crypto_register_alg(&slow), 0);
	EXPECT_EQ(driver_of("sha1"), "sha1-fast") << "the higher priority, though older";
	EXPECT_EQ(driver_of("sha1-generic"), "sha1-generic") << "a driver name is exact";
	EXPECT_EQ(driver_of("sha1-slow"), "sha1-slow");
	EXPECT_EQ(crypto_unregister_alg(&fast), 0);
	EXPECT_EQ(driver_of("sha1"), "sha1-slow") << "among equal priorities the newest";
	EXPECT_EQ(crypto_unregister_alg(&slow), 0);
	EXPECT_EQ(driver_of("sha1"), "sha1-generic");
	EXPECT_EQ(crypto_has_alg("md5", 0, 0), 1);
	EXPECT_EQ(crypto_has_alg("md4", 0, 0), 0);
	// Names found in the registry never reach the loader, so the lookups above leave no entry.
	EXPECT_EQ(module_requests, (std::vector<std::string>{"md4"})) << "the loader asked once, by the name";
}

TEST_F(Crypto, RegistrationChecksTheRecord)
{
	struct Case {
		const char *what;
		struct crypto_alg alg;
		int want;
		const char *driver;
	} cases[] = {
		{"no driver name", make_digest("xyz", nullptr, 0), 0, "xyz-generic"},
		{"55 characters", make_digest(std::string(55, 'n').c_str(), nullptr, 0), 0, nullptr},
		{"56 characters", make_digest(std::string(56, 'n').c_str(), nullptr, 0), -ENAMETOOLONG, nullptr},
		{"negative priority", make_digest("neg", nullptr, -1), -EINVAL, nullptr},
	};
	// The name limit comes from the derived driver name: "-generic" adds 8 characters and the
	// terminator one, so 55 gives 64 bytes, which fit, and 56 gives 65, which don't. The reference
	// isn't const because registration writes that name into the record.
	for (Case &c : cases) {
		EXPECT_EQ(crypto_register_alg(&c.alg), c.want) << c.what;
		if (c.driver)
			EXPECT_STREQ(c.alg.cra_driver_name, c.driver) << c.what;
		if (c.want == 0) {
			EXPECT_EQ(crypto_register_alg(&c.alg), -EEXIST) << c.what;
			// The records live on this test's stack, so each accepted one must leave the registry
			// before the test returns.
			EXPECT_EQ(crypto_unregister_alg(&c.alg), 0) << c.what;
		}
	}
	struct crypto_alg a = make_digest("odd", nullptr, 0);
	// A mask of the form 2^n - 1 shares no bit with its successor: 3 & 4 is 0, but 5 & 6 is 4.
	a.cra_alignmask = 5;
	EXPECT_EQ(crypto_register_alg(&a), -EINVAL) << "mask not 2^n - 1";
	// The record may be overwritten because the refused registration left it out of the registry.
	a = make_digest("big", nullptr, 0);
	a.cra_blocksize = 513;
	EXPECT_EQ(crypto_register_alg(&a), -EINVAL) << "block over 512 bytes";
	// A digest larger than its block is refused when a transform is made.
	a = make_digest("wide", nullptr, 0, 80);
	ASSERT_EQ(crypto_register_alg(&a), 0);
	// 22 is EINVAL; the digest of 80 bytes exceeds the 64-byte block set by make_digest.
	EXPECT_EQ(driver_of("wide"), "error -22");
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// ---- the crypto manager ------------------------------------------------------------------

TEST_F(Crypto, TemplateExpressionsParse)
{
	struct Case {
		const char *name;
		bool ok;
		const char *tmpl;
		std::vector<std::string> params; // "#n" for a number
	} cases[] = {
		{"hmac(sha1)", true, "hmac", {"sha1"}},
		// Numbers are digits only, in the base their prefix gives.
		{"x_y-1(a(b(c)),12,0x10,010,d-e)", true, "x_y-1", {"a(b(c))", "#12", "0x10", "#8", "d-e"}},
		{"hmac(sha1", false, nullptr, {}},
		{"hmac(a(b)", false, nullptr, {}},
		{"hmac()", false, nullptr, {}},
		{"hmac(a,)", false, nullptr, {}},
		{"hmac(a;b)", false, nullptr, {}},
		{"hmac(sha1))", false, nullptr, {}},
		{"(sha1)", false, nullptr, {}},
		{"sha1", false, nullptr, {}},
		{"t(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31)", true, nullptr,
		 {}},
		{"t(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32)", false,
		 nullptr, {}},
	};
	for (const Case &c : cases) {
		// Zeroed memory leaves the unused slots of tb null, and a null slot is what ends the loop
		// over the parameters.
		auto *param = (struct cryptomgr_param *)kzalloc(sizeof(struct cryptomgr_param), 0);
		EXPECT_EQ(cryptomgr_parse(c.name, param), c.ok) << c.name;
		// The case with 31 parameters names no template: it only shows that 31 are accepted where
		// 32 are refused.
		if (c.ok && c.tmpl) {
			EXPECT_STREQ(param->tmpl_name, c.tmpl) << c.name;
			// Slot 0 holds the requested type, so the parameters start at slot 1, hence the i + 1
			// below.
			EXPECT_EQ(param->tb[0]->rta_type, CRYPTOA_TYPE) << c.name;
			size_t i = 0;
			for (; param->tb[i + 1]; i++) {
				// ASSERT leaves the test before params is read past its end.
				ASSERT_LT(i, c.params.size()) << c.name;
				const std::string &want = c.params[i];
				// The leading zero makes 010 octal, so 8 is expected. 0x10 contains a letter and
				// is therefore taken as an algorithm name.
				if (want[0] == '#') {
					u32 n = 0;
					EXPECT_EQ(crypto_attr_u32(param->tb[i + 1], &n), 0);
					EXPECT_EQ(std::to_string(n), want.substr(1)) << c.name;
				} else {
					EXPECT_EQ(param->tb[i + 1]->rta_type, CRYPTOA_ALG) << c.name;
					// A 4-byte attribute header and a 64-byte name field.
					EXPECT_EQ(param->tb[i + 1]->rta_len, 68) << c.name;
					EXPECT_STREQ(((struct crypto_attr_alg_data *)RTA_DATA(param->tb[i + 1]))->name,
						     want.c_str())
						<< c.name;
				}
			}
			// Too many parameters stop the test inside the loop; too few show up here.
			EXPECT_EQ(i, c.params.size()) << c.name;
		}
		kfree(param);
	}
}

TEST_F(Crypto, HmacInstancesAreBuiltOnRequest)
{
	struct crypto_hash *tfm = crypto_alloc_hash("hmac(md5)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The instance is held through tfm, so everything read from alg has to be read before the
	// free.
	struct crypto_alg *alg = crypto_hash_tfm(tfm)->__crt_alg;
	EXPECT_STREQ(alg->cra_name, "hmac(md5)");
	EXPECT_STREQ(alg->cra_driver_name, "hmac(md5-generic)");
	EXPECT_EQ(crypto_hash_digestsize(tfm), 16u);
	EXPECT_EQ(crypto_hash_blocksize(tfm), 64u);
	crypto_free_hash(tfm);

	tfm = crypto_alloc_hash("hmac(sha1-generic)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The request used the driver name, yet the instance is named after the inner algorithm's
	// general name, sha1.
	EXPECT_STREQ(crypto_hash_tfm(tfm)->__crt_alg->cra_name, "hmac(sha1)");
	EXPECT_EQ(crypto_hash_digestsize(tfm), 20u);
	crypto_free_hash(tfm);
	// An instance of an instance, and the thread's name.
	EXPECT_EQ(driver_of("hmac(hmac(md5))"), "hmac(hmac(md5-generic))");
	for (const std::string &n : thread_names)
		EXPECT_EQ(n, "cryptomgr");
	// The loop above passes on an empty list, so this is what shows that a thread was started at
	// all.
	EXPECT_FALSE(thread_names.empty());
}

TEST_F(Crypto, BadTemplateRequestsFailWithoutWaiting)
{
	struct Case {
		const char *name;
		u32 type, mask;
		int want;
	} cases[] = {
		{"hmac(sha1", 3, 0xe, -ENOENT},			 // unbalanced: not a template expression
		{"hmac(sha1))", 3, 0xe, -ENOENT},		 // an instance of another name
		{"hmac(nosuch)", 3, 0xe, -ENOENT},		 // nothing to build on
		{"nosuch(sha1)", 3, 0xe, -ENOENT},		 // no such template
		{"hmac(sha1)", CRYPTO_ALG_TYPE_CIPHER, 0xf, -ENOENT}, // hmac builds hashes only
	};
	// Only the type bits in the mask are compared. 0xe leaves out the lowest bit, so 3 also
	// accepts type 2, while 0xf compares all four bits. That no request waited is checked by the
	// fixture's tear-down.
	for (const Case &c : cases) {
		struct crypto_tfm *tfm = crypto_alloc_base(c.name, c.type, c.mask);
		// PTR_ERR of a real transform would be its address, which can't equal -ENOENT, so a wrong
		// success fails here too.
		EXPECT_EQ(PTR_ERR(tfm), c.want) << c.name;
	}
	// 5 + 70 + 1 = 76 characters, more than the 64 bytes of a name field.
	std::string long_name = "hmac(" + std::string(70, 'a') + ")";
	EXPECT_EQ(PTR_ERR(crypto_alloc_hash(long_name.c_str(), 0, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(crypto_alloc_hash("", 0, 0)), -ENOENT);
}

// A better md5 takes the place of the old one's hmac instance, which goes
// with its last user; the next request builds one on the better md5.
TEST_F(Crypto, ABetterAlgorithmReplacesTheInstancesBuiltOnTheOldOne)
{
	struct crypto_hash *old = crypto_alloc_hash("hmac(md5)", 0, 0);
	ASSERT_FALSE(IS_ERR(old));
	// old keeps the instance alive, so old_inst may still be read after the better md5 arrives,
	// but not once old is freed.
	struct crypto_alg *old_inst = crypto_hash_tfm(old)->__crt_alg;
	// The digest size stays at the 16 bytes of md5; the higher priority is what makes it the
	// better one.
	static struct crypto_alg better = make_digest("md5", "md5-better", 300, 16);
	ASSERT_EQ(crypto_register_alg(&better), 0);
	EXPECT_TRUE(old_inst->cra_flags & CRYPTO_ALG_DEAD);
	// The old transform still works until it is freed.
	struct hash_desc desc = {old, 0};
	u8 out[16];
	EXPECT_EQ(crypto_hash_init(&desc), 0);
	crypto_free_hash(old);
	EXPECT_EQ(driver_of("hmac(md5)"), "hmac(md5-better)");
	// Unregistering it takes its instance along; the generic one returns.
	EXPECT_EQ(crypto_unregister_alg(&better), 0);
	EXPECT_EQ(driver_of("hmac(md5)"), "hmac(md5-generic)");
	(void)out;
}

// An algorithm whose set-up says it is going away is shot; the next lookup
// gives another answer, unless a signal is pending.
int flaky_calls;
// The answer -EAGAIN makes the allocation mark the algorithm as dying and look the name up again.
int flaky_init(struct crypto_tfm *)
{
	flaky_calls++;
	return -EAGAIN;
}

TEST_F(Crypto, AllocationRetriesPastAnAlgorithmThatIsGoing)
{
	static struct crypto_alg going = make_digest("flaky", "flaky-going", 10);
	static struct crypto_alg good = make_digest("flaky", "flaky-good", 0);
	going.cra_init = flaky_init;
	ASSERT_EQ(crypto_register_alg(&good), 0);
	ASSERT_EQ(crypto_register_alg(&going), 0);
	// The first lookup picks going for its priority of 10. Its set-up fails, it is marked as
	// dying, and the second lookup passes it over for good.
	EXPECT_EQ(driver_of("flaky"), "flaky-good");
	EXPECT_EQ(flaky_calls, 1);
	EXPECT_TRUE(going.cra_flags & CRYPTO_ALG_DYING);
	// Dying only hides it from lookups; the record is still registered and has to be removed.
	EXPECT_EQ(crypto_unregister_alg(&going), 0);

	static struct crypto_alg again = make_digest("flaky2", nullptr, 0);
	again.cra_init = flaky_init;
	ASSERT_EQ(crypto_register_alg(&again), 0);
	// With a signal pending the allocation gives up instead of looking again. All tests share me,
	// so the flag must be cleared afterwards or it would disturb their allocations.
	set_tsk_thread_flag(&me, TIF_SIGPENDING);
	EXPECT_EQ(driver_of("flaky2"), "error -4") << "-EINTR";
	clear_tsk_thread_flag(&me, TIF_SIGPENDING);
	EXPECT_EQ(crypto_unregister_alg(&again), 0);
	EXPECT_EQ(crypto_unregister_alg(&good), 0);
}

// ---- request queues -------------------------------------------------------------------

TEST_F(Crypto, QueuesRefuseBeyondTheirLengthUnlessBacklogged)
{
	struct crypto_queue q;
	crypto_init_queue(&q, 2);
	// The queue only compares these pointers and never follows them, so made-up addresses will do.
	struct crypto_tfm *t1 = (struct crypto_tfm *)0x10, *t2 = (struct crypto_tfm *)0x20;
	struct crypto_async_request r[5] = {};
	r[0].tfm = r[1].tfm = t1;
	r[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	r[4].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -EBUSY);
	EXPECT_EQ(q.qlen, 2u) << "refused, not queued";
	// The answer is the same -EBUSY that r[2] got, but the backlog flag means that this request
	// was queued. A caller has to know its own flag to tell the two apart.
	EXPECT_EQ(crypto_enqueue_request(&q, &r[3]), -EBUSY);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[4]), -EBUSY);
	EXPECT_EQ(q.backlog, &r[3].list) << "the first one queued beyond the limit";
	EXPECT_EQ(crypto_tfm_in_queue(&q, t1), 1);
	EXPECT_EQ(crypto_tfm_in_queue(&q, t2), 0);
	// The queue now holds r[0], r[1], r[3] and r[4], with the backlog point at r[3]. Taking one
	// out makes room within the limit of 2, so r[3] moves inside it and the point goes to r[4].
	EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
	EXPECT_EQ(q.backlog, &r[4].list) << "the backlog point moves on";
	EXPECT_EQ(crypto_dequeue_request(&q), &r[1]);
	// r[2] was refused, so r[3] follows r[1] directly.
	EXPECT_EQ(crypto_dequeue_request(&q), &r[3]);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[4]);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

} // namespace
