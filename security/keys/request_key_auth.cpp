// The authorisation key of a construction (type ".request_key_auth", never
// registered, so user space can neither make nor name one): it lets
// exactly one upcall program instantiate or negate the key under
// construction, and carries the call-out string and the requester.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/seq_file.h>
#include <kavix/sched.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <asm/uaccess.h>

namespace {

int request_key_auth_instantiate(struct key *key, const void *data, size_t)
{
	key->payload.data = const_cast<void *>(data);
	return 0;
}

void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	seq_puts(m, "key:");
	seq_puts(m, key->description);
	seq_printf(m, " pid:%d ci:%zu", rka->pid, strlen(rka->callout_info));
}

// The call-out string without its terminating zero.
long request_key_auth_read(const struct key *key, char *buffer, size_t buflen)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	size_t datalen = strlen(rka->callout_info);
	long ret = (long)datalen;
	if (buffer && buflen > 0) {
		if (buflen > datalen)
			buflen = datalen;
		if (copy_to_user(buffer, rka->callout_info, buflen))
			ret = -EFAULT;
	}
	return ret;
}

void request_key_auth_revoke(struct key *key)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	if (rka && rka->context) {
		put_task_struct(rka->context);
		rka->context = nullptr;
	}
}

void request_key_auth_destroy(struct key *key)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	if (!rka)
		return;
	if (rka->context)
		put_task_struct(rka->context);
	key_put(rka->target_key);
	kfree(rka->callout_info);
	kfree(rka);
}

int key_get_instantiation_authkey_match(const struct key *key, const void *id)
{
	auto *rka = (struct request_key_auth *)key->payload.data;
	return rka && rka->target_key->serial == (key_serial_t)(unsigned long)id;
}

} // namespace

struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.default_data_len = sizeof(struct request_key_auth),
	.instantiate = request_key_auth_instantiate,
	.update = nullptr,
	.match = nullptr,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
	.request_key = nullptr,
	.link = LIST_HEAD_INIT(key_type_request_key_auth.link),
};

KAPI struct key *request_key_auth_new(struct key *target, const char *callout_info)
{
	auto *rka = (struct request_key_auth *)kmalloc(sizeof(struct request_key_auth), GFP_KERNEL);
	if (!rka)
		return (struct key *)ERR_PTR(-ENOMEM);
	rka->callout_info = (char *)kmalloc(strlen(callout_info) + 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return (struct key *)ERR_PTR(-ENOMEM);
	}
	// An upcall program asking for another key works for the task it
	// serves: that task stays the context.
	if (struct key *assumed = current->request_key_auth) {
		ReadSemGuard guard(&assumed->sem);
		if (test_bit(KEY_FLAG_REVOKED, &assumed->flags)) {
			kfree(rka->callout_info);
			kfree(rka);
			return (struct key *)ERR_PTR(-EKEYREVOKED);
		}
		auto *irka = (struct request_key_auth *)assumed->payload.data;
		rka->context = irka->context;
		rka->pid = irka->pid;
	} else {
		rka->context = current;
		rka->pid = current->pid;
	}
	get_task_struct(rka->context);
	rka->target_key = key_get(target);
	strcpy(rka->callout_info, callout_info);

	char desc[20];
	snprintf(desc, sizeof(desc), "%x", target->serial);
	struct key *authkey = key_alloc(&key_type_request_key_auth, desc, current->fsuid, current->fsgid, current,
					KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
					KEY_ALLOC_NOT_IN_QUOTA);
	int ret;
	if (IS_ERR(authkey)) {
		ret = (int)PTR_ERR(authkey);
	} else {
		ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
		if (ret == 0)
			return authkey;
		key_revoke(authkey);
		key_put(authkey);
	}
	key_put(rka->target_key);
	put_task_struct(rka->context);
	kfree(rka->callout_info);
	kfree(rka);
	return (struct key *)ERR_PTR(ret);
}

KAPI struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	key_ref_t authkey_ref = search_process_keyrings(&key_type_request_key_auth, (void *)(unsigned long)target_id,
							key_get_instantiation_authkey_match, current);
	// Nothing found is the search's own code; to the caller no
	// authorisation for the key is no key.
	if (PTR_ERR(authkey_ref) == -EAGAIN)
		return (struct key *)ERR_PTR(-ENOKEY);
	if (IS_ERR(authkey_ref))
		return (struct key *)authkey_ref;
	struct key *authkey = key_ref_to_ptr(authkey_ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}
