// Single-block ciphers: key length checks, and the staging of unaligned
// keys and blocks through aligned buffers for algorithms that need them.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

// The largest alignment a block staged on the stack can be given.
constexpr unsigned MAX_STACK_ALIGNMASK = 63;

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	return crypto_setkey_aligned(tfm, key, keylen, [&](const u8 *k) { return cia->cia_setkey(tfm, k, keylen); });
}

// Either buffer unaligned: the block goes through an aligned one on the
// stack and is transformed in place there.
void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm, u8 *dst,
			    const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[512 + MAX_STACK_ALIGNMASK] __aligned(4); // a block is at most 512 bytes
	u8 *tmp = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(tmp, src, size);
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
		return;
	}
	cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
		return;
	}
	cipher->cia_decrypt(tfm, dst, src);
}

} // namespace

KAPI int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_cipher;
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	if (crypto_tfm_alg_alignmask(tfm) > MAX_STACK_ALIGNMASK)
		return -EINVAL;
	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

KAPI void crypto_exit_cipher_ops(struct crypto_tfm *) {}
