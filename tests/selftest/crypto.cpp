// The cryptographic framework in the running kernel: /proc/crypto lists the
// built-in algorithms, "hmac(sha1)" is built by a real crypto manager
// thread, and a better md5 takes the place of the hmac(md5) instance built
// on the old one.
#include <kavix/selftest.h>
#include <kavix/crypto.h>
#include <crypto/algapi.h>
#include <kavix/scatterlist.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

namespace {

// The whole of a /proc file (a listing may take several reads).
long read_all(const char *path, char *out, size_t size)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t len = 0;
	long n;
	while (len + 1 < size && (n = sys_read((unsigned)fd, out + len, size - 1 - len)) > 0)
		len += (size_t)n;
	sys_close((unsigned)fd);
	out[len] = 0;
	return (long)len;
}

bool has(const char *text, const char *part) { return strstr(text, part) != nullptr; }

// HMAC of "Hi There" under twenty 0x0b bytes (RFC 2202, case 1), as hex.
bool hmac_case1(const char *alg, unsigned keylen, const char *want)
{
	struct crypto_hash *tfm = crypto_alloc_hash(alg, 0, 0);
	if (IS_ERR(tfm))
		return false;
	u8 key[20];
	memset(key, 0x0b, sizeof(key));
	static char data[] = "Hi There";
	struct scatterlist sg;
	sg_init_one(&sg, data, 8);
	struct hash_desc desc = {tfm, CRYPTO_TFM_REQ_MAY_SLEEP};
	u8 out[20];
	bool ok = crypto_hash_setkey(tfm, key, keylen) == 0 && crypto_hash_digest(&desc, &sg, 8, out) == 0;
	char hex[41];
	for (unsigned i = 0; i < crypto_hash_digestsize(tfm); i++)
		snprintf(hex + 2 * i, 3, "%02x", out[i]);
	crypto_free_hash(tfm);
	return ok && !strcmp(hex, want);
}

const char *driver_of(const char *name, char *buf)
{
	struct crypto_hash *tfm = crypto_alloc_hash(name, 0, 0);
	if (IS_ERR(tfm)) {
		snprintf(buf, CRYPTO_MAX_ALG_NAME, "error %ld", PTR_ERR(tfm));
		return buf;
	}
	strlcpy(buf, crypto_tfm_alg_driver_name(crypto_hash_tfm(tfm)), CRYPTO_MAX_ALG_NAME);
	crypto_free_hash(tfm);
	return buf;
}

void proc_listing(struct selftest_ctx *__kt, char *text, size_t size)
{
	KT_EXPECT(read_all("/kt_crypto_proc/crypto", text, size) > 0);
	KT_EXPECT(has(text, "name         : md5\ndriver       : md5-generic\nmodule       : kernel\n"
			    "priority     : 0\n"));
	KT_EXPECT(has(text, "name         : sha1\ndriver       : sha1-generic\nmodule       : kernel\n"));
	KT_EXPECT(has(text, "type         : digest\nblocksize    : 64\ndigestsize   : 20\n\n"));
	KT_EXPECT(has(text, "type         : digest\nblocksize    : 64\ndigestsize   : 16\n\n"));
}

void hmac_through_the_manager(struct selftest_ctx *__kt, char *text, size_t size)
{
	KT_EXPECT(hmac_case1("hmac(sha1)", 20, "b617318655057264e28bc0b6fb378c8ef146be00"));
	KT_EXPECT(hmac_case1("hmac(md5)", 16, "9294727a3638bb1c13f48ef8158bfc9d"));
	KT_EXPECT(read_all("/kt_crypto_proc/crypto", text, size) > 0);
	KT_EXPECT(has(text, "name         : hmac(sha1)\ndriver       : hmac(sha1-generic)\n"));
	KT_EXPECT(has(text, "type         : hash\nblocksize    : 64\ndigestsize   : 20\n"));
	// A request the manager cannot parse fails at once.
	KT_EXPECT_EQ(PTR_ERR(crypto_alloc_hash("hmac(sha1", 0, 0)), -ENOENT);
}

// The better md5 runs the generic one's operations under a driver name of
// its own and a higher priority.
void better_md5_replaces_the_instance(struct selftest_ctx *__kt, char *text, size_t size)
{
	char buf[CRYPTO_MAX_ALG_NAME];
	struct crypto_hash *old = crypto_alloc_hash("hmac(md5)", 0, 0);
	KT_EXPECT(!IS_ERR(old));
	if (IS_ERR(old))
		return;
	struct crypto_alg *old_inst = crypto_hash_tfm(old)->__crt_alg;
	KT_EXPECT(!strcmp(old_inst->cra_driver_name, "hmac(md5-generic)"));
	struct crypto_alg *generic = crypto_alg_lookup("md5-generic", 0, 0);
	KT_EXPECT(generic != nullptr);
	if (!generic) {
		crypto_free_hash(old);
		return;
	}
	static struct crypto_alg better;
	better = *generic;
	crypto_mod_put(generic);
	INIT_LIST_HEAD(&better.cra_list);
	strlcpy(better.cra_driver_name, "md5-selftest", sizeof(better.cra_driver_name));
	better.cra_priority = 100;
	KT_EXPECT_EQ(crypto_register_alg(&better), 0);
	KT_EXPECT(old_inst->cra_flags & CRYPTO_ALG_DEAD);
	crypto_free_hash(old); // the old instance goes with its last user
	KT_EXPECT(!strcmp(driver_of("hmac(md5)", buf), "hmac(md5-selftest)"));
	KT_EXPECT(hmac_case1("hmac(md5)", 16, "9294727a3638bb1c13f48ef8158bfc9d"));
	KT_EXPECT(read_all("/kt_crypto_proc/crypto", text, size) > 0);
	KT_EXPECT(has(text, "driver       : hmac(md5-selftest)\n"));
	KT_EXPECT(!has(text, "driver       : hmac(md5-generic)\n"));
	KT_EXPECT_EQ(crypto_unregister_alg(&better), 0);
	KT_EXPECT(!strcmp(driver_of("hmac(md5)", buf), "hmac(md5-generic)"));
}

} // namespace

KSELFTEST_THREADS(crypto)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/kt_crypto_proc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/kt_crypto_proc", (char *)"proc", 0, nullptr), 0);
	size_t size = 16384;
	char *text = (char *)kmalloc(size, GFP_KERNEL);
	KT_EXPECT(text != nullptr);
	if (text) {
		proc_listing(__kt, text, size);
		hmac_through_the_manager(__kt, text, size);
		better_md5_replaces_the_instance(__kt, text, size);
		kfree(text);
	}
	KT_EXPECT_EQ(sys_umount((char *)"/kt_crypto_proc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kt_crypto_proc"), 0);
	set_fs(old_fs);
}
