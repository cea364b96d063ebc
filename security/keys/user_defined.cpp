// The "user" key type: an opaque payload of up to 32767 bytes that user
// space sets and reads, replaced whole on update and freed after an RCU
// grace period so lock-free readers never see it go.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/seq_file.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

struct user_key_payload {
	struct rcu_head rcu;
	unsigned short datalen;
	char data[];
};

void user_payload_rcu_disposal(struct rcu_head *rcu) { kfree(container_of(rcu, struct user_key_payload, rcu)); }

struct user_key_payload *user_payload_new(const void *data, size_t datalen)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return (struct user_key_payload *)ERR_PTR(-EINVAL);
	auto *upayload = (struct user_key_payload *)kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL);
	if (!upayload)
		return (struct user_key_payload *)ERR_PTR(-ENOMEM);
	upayload->datalen = (unsigned short)datalen;
	memcpy(upayload->data, data, datalen);
	return upayload;
}

int user_instantiate(struct key *key, const void *data, size_t datalen)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return -EINVAL;
	int ret = key_payload_reserve(key, datalen);
	if (ret < 0)
		return ret;
	struct user_key_payload *upayload = user_payload_new(data, datalen);
	if (IS_ERR(upayload))
		return (int)PTR_ERR(upayload);
	rcu_assign_pointer(key->payload.data, (void *)upayload);
	return 0;
}

// The new payload is built first; it replaces the old one only when the
// owner's quota takes it.
int user_update(struct key *key, const void *data, size_t datalen)
{
	struct user_key_payload *upayload = user_payload_new(data, datalen);
	if (IS_ERR(upayload))
		return (int)PTR_ERR(upayload);
	int ret = key_payload_reserve(key, datalen);
	if (ret < 0) {
		kfree(upayload);
		return ret;
	}
	auto *zap = (struct user_key_payload *)key->payload.data;
	rcu_assign_pointer(key->payload.data, (void *)upayload);
	key->expiry = 0;
	if (zap)
		call_rcu(&zap->rcu, user_payload_rcu_disposal);
	return 0;
}

int user_match(const struct key *key, const void *description)
{
	return !strcmp(key->description, (const char *)description);
}

// The key's semaphore is held for writing.
void user_revoke(struct key *key)
{
	auto *upayload = (struct user_key_payload *)key->payload.data;
	(void)key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_pointer(key->payload.data, (void *)nullptr);
		call_rcu(&upayload->rcu, user_payload_rcu_disposal);
	}
}

void user_destroy(struct key *key) { kfree(key->payload.data); }

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	seq_printf(m, ": %u", key->data_len);
}

// Under the key's semaphore (read); a negative key has no payload.
long user_read(const struct key *key, char *buffer, size_t buflen)
{
	auto *upayload = (struct user_key_payload *)rcu_dereference(key->payload.data);
	if (!upayload)
		return -ENOKEY;
	long ret = upayload->datalen;
	if (buffer && buflen > 0) {
		if (buflen > upayload->datalen)
			buflen = upayload->datalen;
		if (copy_to_user(buffer, upayload->data, buflen))
			ret = -EFAULT;
	}
	return ret;
}

} // namespace

struct key_type key_type_user = {
	.name = "user",
	.default_data_len = 0,
	.instantiate = user_instantiate,
	.update = user_update,
	.match = user_match,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
	.request_key = nullptr,
	.link = LIST_HEAD_INIT(key_type_user.link),
};
