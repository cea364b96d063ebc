// Single-block ciphers: key length checks, and the staging of unaligned
// keys and blocks through aligned buffers for algorithms that need them.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int absize = keylen + (alignmask & ~3UL);
	u8 *buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
	// The key must not outlive its use in freed memory.
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

// Either buffer unaligned: the block goes through an aligned one on the
// stack and is transformed in place there.
void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm, u8 *dst,
			    const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[512 + 64] __aligned(4); // a block is at most 512 bytes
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
	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

KAPI void crypto_exit_cipher_ops(struct crypto_tfm *) {}
