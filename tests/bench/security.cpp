// The security services' costs, in guest instructions, each with its
// target: SHA-1 and MD5 of 4 KB through the framework (SHA-1 against the
// library's compression function alone), hmac(sha1) of 64 bytes against
// SHA-1 of 64 bytes, keyctl read of a key in the session keyring behind a
// thread and a process keyring, and what file capabilities add to exec.
#include <kavix/bench.h>
#include <kavix/crypto.h>
#include <kavix/cryptohash.h>
#include <kavix/scatterlist.h>
#include <kavix/key.h>
#include <kavix/security.h>
#include <kavix/binfmts.h>
#include <kavix/syscalls.h>
#include <kavix/namei.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/div64.h>
#include <asm/processor.h>
#include "../selftest/fcap_handler.h"

namespace {

void target(const char *what, u64 got_milli, u64 bound_milli, bool at_most)
{
	bench_target("security", what, got_milli, bound_milli, at_most);
}

u64 milli_instructions(u64 cycles, unsigned ops) { return bench_milli_instructions(cycles, ops); }

u64 digest_cycles(struct crypto_hash *tfm, const void *data, unsigned len, unsigned n)
{
	struct scatterlist sg;
	sg_init_one(&sg, data, len);
	struct hash_desc desc = {tfm, 0};
	u8 out[20];
	(void)crypto_hash_digest(&desc, &sg, len, out); // warm
	u64 t = bench_cycles();
	for (unsigned i = 0; i < n; i++)
		(void)crypto_hash_digest(&desc, &sg, len, out);
	return bench_cycles() - t;
}

void digests(void)
{
	constexpr unsigned N = 256, LEN = 4096;
	u8 *data = (u8 *)kmalloc(LEN, GFP_KERNEL);
	struct crypto_hash *sha1 = crypto_alloc_hash("sha1", 0, 0);
	struct crypto_hash *md5 = crypto_alloc_hash("md5", 0, 0);
	struct crypto_hash *hmac = crypto_alloc_hash("hmac(sha1)", 0, 0);
	if (!data || IS_ERR(sha1) || IS_ERR(md5) || IS_ERR(hmac)) {
		printk(KERN_ERR "bench security: no digests\n");
		return;
	}
	for (unsigned i = 0; i < LEN; i++)
		data[i] = (u8)(i * 7);

	u64 sha1_cycles = digest_cycles(sha1, data, LEN, N);
	(void)bench_report_rate("security", "sha1 4KB", N * LEN, sha1_cycles);
	(void)bench_report_rate("security", "md5 4KB", N * LEN, digest_cycles(md5, data, LEN, N));

	// The library's compression function alone over the same bytes.
	u32 state[SHA_DIGEST_WORDS], work[SHA_WORKSPACE_WORDS];
	u64 t = bench_cycles();
	for (unsigned i = 0; i < N; i++) {
		sha_init(state);
		for (unsigned off = 0; off < LEN; off += 64)
			sha_transform(state, (const char *)data + off, work);
	}
	u64 lib_cycles = bench_cycles() - t;
	(void)bench_report_rate("security", "sha_transform 4KB", N * LEN, lib_cycles);
	// Bytes per instruction of the framework over those of the transform.
	target("sha1 4KB over the library transform", sha1_cycles ? div64_64(lib_cycles * 1000, sha1_cycles) : 0, 950,
	       false);

	constexpr unsigned M = 2000;
	u64 sha1_64 = digest_cycles(sha1, data, 64, M);
	bench_report("security", "sha1 64 bytes", M, sha1_64);
	(void)crypto_hash_setkey(hmac, (const u8 *)"key of twenty bytes!", 20);
	u64 hmac_64 = digest_cycles(hmac, data, 64, M);
	bench_report("security", "hmac(sha1) 64 bytes", M, hmac_64);
	target("hmac(sha1) over sha1 of 64 bytes", sha1_64 ? div64_64(hmac_64 * 1000, sha1_64) : 0, 4000, true);

	crypto_free_hash(sha1);
	crypto_free_hash(md5);
	crypto_free_hash(hmac);
	kfree(data);
}

// A thread of its own: it gets a thread, a process and a session keyring,
// so the read of a key in the last searches all three.
int keyctl_read_thread(void *)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
	(void)sys_keyctl(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
	(void)sys_keyctl(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_PROCESS_KEYRING, 1, 0, 0);
	long id = sys_add_key("user", "bench", "sixteen bytes ok", 16, KEY_SPEC_SESSION_KEYRING);
	if (id < 0) {
		printk(KERN_ERR "bench security: add_key %ld\n", id);
		return 1;
	}
	char buf[16];
	constexpr unsigned N = 2000;
	(void)sys_keyctl(KEYCTL_READ, (unsigned long)id, (unsigned long)buf, sizeof(buf), 0);
	u64 t = bench_cycles();
	for (unsigned i = 0; i < N; i++)
		(void)sys_keyctl(KEYCTL_READ, (unsigned long)id, (unsigned long)buf, sizeof(buf), 0);
	u64 cycles = bench_cycles() - t;
	bench_report("security", "keyctl read session key", N, cycles);
	target("keyctl read session key, instructions", milli_instructions(cycles, N), 3000 * 1000, true);
	set_fs(old_fs);
	return 0;
}

void keyctl_read(void)
{
	allow_signal(SIGCHLD);
	long pid = kernel_thread(keyctl_read_thread, nullptr, SIGCHLD);
	if (pid > 0)
		(void)sys_wait4(pid, nullptr, 0, nullptr);
	disallow_signal(SIGCHLD);
}

// The capability part of exec preparation for a program whose inode has a
// 12-byte "security.capability": what file capabilities add to exec.
void file_capabilities(void)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	const char path[] = "/bench-fcaps";
	long fd = sys_open(path, O_WRONLY | O_CREAT, 0755);
	if (fd < 0) {
		set_fs(old_fs);
		return;
	}
	sys_close((unsigned)fd);
	struct file *file = filp_open(path, O_RDONLY, 0);
	if (!IS_ERR(file)) {
		static struct fcap_attr attr;
		fcap_attach(&attr, file->f_path.dentry->d_inode);
		const u32 words[] = {0x01000001, 1u << CAP_NET_RAW, 0};
		fcap_set(&attr, words, 3);
		struct linux_binprm bprm = {};
		bprm.file = file;
		bprm.filename = path;
		constexpr unsigned N = 2000;
		u64 t = bench_cycles();
		for (unsigned i = 0; i < N; i++) {
			bprm.e_uid = bprm.e_gid = 1000;
			(void)cap_bprm_set_security(&bprm);
		}
		u64 cycles = bench_cycles() - t;
		bench_report("security", "file capabilities at exec", N, cycles);
		target("file capabilities at exec, instructions", milli_instructions(cycles, N), 500 * 1000, true);
		fcap_detach(&attr);
		filp_close(file, nullptr);
	}
	(void)sys_unlink(path);
	set_fs(old_fs);
}

} // namespace

KBENCH_THREADS(security)
{
	digests();
	keyctl_read();
	file_capabilities();
}
