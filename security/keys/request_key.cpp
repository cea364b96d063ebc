// Construction of missing keys on request: a key found in the caller's
// keyrings is returned; otherwise a key marked under construction is made
// and linked, an authorisation key is created for it, and either the key
// type's own operation or the program "/sbin/request-key" builds it while
// requesters sleep on the construction bit. A failed construction leaves
// the key negative for 60 seconds.
#include "internal.h"
#include <kavix/kmod.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/ve.h>
#include <kavix/wait.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <asm/bug.h>

namespace {

constexpr unsigned key_negative_timeout = 60;

int key_wait_bit(void *)
{
	schedule();
	return 0;
}

int key_wait_bit_intr(void *)
{
	schedule();
	return signal_pending(current) ? -ERESTARTSYS : 0;
}

// The upcall: the program finds the authorisation key in the "_req"
// session keyring it is given, and instantiates or negates the key.
int call_sbin_request_key(struct key_construction *cons, const char *op, void *)
{
	struct task_struct *tsk = current;
	struct key *key = cons->key, *authkey = cons->authkey;
	char desc[20];
	snprintf(desc, sizeof(desc), "_req.%u", key->serial);
	struct key *keyring = keyring_alloc(desc, tsk->fsuid, tsk->fsgid, tsk, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	int ret;
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
		goto error_alloc;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto error_link;
	{
		char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
		snprintf(uid_str, sizeof(uid_str), "%d", (int)tsk->fsuid);
		snprintf(gid_str, sizeof(gid_str), "%d", (int)tsk->fsgid);
		snprintf(key_str, sizeof(key_str), "%d", key->serial);
		snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", key_serial(tsk->thread_keyring));
		snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", key_serial(tsk->signal->process_keyring));
		key_serial_t sskey;
		if (tsk->signal->session_keyring) {
			rcu_read_lock();
			sskey = rcu_dereference(tsk->signal->session_keyring)->serial;
			rcu_read_unlock();
		} else {
			struct key *session;
			ret = get_user_keyrings(tsk, nullptr, &session);
			if (ret < 0)
				goto error_link;
			sskey = session->serial;
			key_put(session);
		}
		snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", sskey);

		static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		static char program[] = "/sbin/request-key";
		char *envp[] = {home, path, nullptr};
		char *argv[] = {program,	 const_cast<char *>(op), key_str,	  uid_str, gid_str,
				keyring_str[0], keyring_str[1],		 keyring_str[2], nullptr};
		struct subprocess_info *info = call_usermodehelper_setup(program, argv, envp);
		if (!info) {
			ret = -ENOMEM;
			goto error_link;
		}
		call_usermodehelper_setkeys(info, keyring);
		ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
		// A program that ran, whatever its exit status, built the key or
		// left it to be negated.
		if (ret >= 0)
			ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0 ? -ENOKEY : 0;
	}
error_link:
	key_put(keyring);
error_alloc:
	complete_request_key(cons, ret);
	return ret;
}

int construct_key(struct key *key, const char *callout_info, void *aux)
{
	auto *cons = (struct key_construction *)kmalloc(sizeof(struct key_construction), GFP_KERNEL);
	if (!cons)
		return -ENOMEM;
	struct key *authkey = request_key_auth_new(key, callout_info);
	if (IS_ERR(authkey)) {
		kfree(cons);
		return (int)PTR_ERR(authkey);
	}
	cons->authkey = key_get(authkey);
	cons->key = key_get(key);
	int ret = key->type->request_key ? key->type->request_key(cons, "create", aux)
					 : call_sbin_request_key(cons, "create", aux);
	// An operation that fails must have completed the construction.
	WARN_ON(ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags));
	key_put(authkey);
	return ret;
}

// The keyring request_key links a new key into when the caller names
// none, by the task's setting.
struct key *construct_get_dest_keyring(void)
{
	struct task_struct *tsk = current;
	struct key *uid, *session;
	switch (tsk->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		if (tsk->thread_keyring)
			return key_get(tsk->thread_keyring);
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		if (tsk->signal->process_keyring)
			return key_get(tsk->signal->process_keyring);
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		if (tsk->signal->session_keyring) {
			rcu_read_lock();
			struct key *k = key_get(rcu_dereference(tsk->signal->session_keyring));
			rcu_read_unlock();
			return k;
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		if (get_user_keyrings(tsk, nullptr, &session) < 0)
			return nullptr;
		return session;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		if (get_user_keyrings(tsk, &uid, nullptr) < 0)
			return nullptr;
		return uid;
	default:
		BUG();
	}
}

// 0 with a new key under construction, -EINPROGRESS with the key another
// requester made meanwhile, or the allocation's error.
int construct_alloc_key(struct key_type *type, const char *description, struct key *dest_keyring,
			unsigned long flags, struct key_user *user, struct key **_key)
{
	MutexGuard cons(&user->cons_lock);
	struct key *key = key_alloc(type, description, current->fsuid, current->fsgid, current, KEY_POS_ALL, flags);
	if (IS_ERR(key)) {
		*_key = nullptr;
		return (int)PTR_ERR(key);
	}
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
	if (dest_keyring)
		down_write(&dest_keyring->sem);
	key_ref_t key_ref;
	{
		MutexGuard guard(&key_construction_mutex);
		key_ref = search_process_keyrings(type, description, type->match, current);
		if (IS_ERR(key_ref) && dest_keyring)
			(void)__key_link(dest_keyring, key);
	}
	if (dest_keyring)
		up_write(&dest_keyring->sem);
	if (!IS_ERR(key_ref)) {
		key_put(key);
		*_key = key_ref_to_ptr(key_ref);
		return -EINPROGRESS;
	}
	*_key = key;
	return 0;
}

struct key *construct_key_and_link(struct key_type *type, const char *description, const char *callout_info,
				   void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct key_user *user = key_user_lookup(current->fsuid, get_exec_env());
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);
	// The user keyrings exist before the locks below are taken: making
	// them links and instantiates.
	struct key *session;
	int ret = get_user_keyrings(current, nullptr, &session);
	if (ret < 0) {
		key_user_put(user);
		return (struct key *)ERR_PTR(ret);
	}
	key_put(session);
	if (dest_keyring)
		key_get(dest_keyring);
	else
		dest_keyring = construct_get_dest_keyring();

	struct key *key;
	ret = construct_alloc_key(type, description, dest_keyring, flags, user, &key);
	key_user_put(user);
	if (ret == 0) {
		ret = construct_key(key, callout_info, aux);
		if (ret < 0) {
			(void)key_negate_and_link(key, key_negative_timeout, nullptr, nullptr);
			key_put(key);
			key = (struct key *)ERR_PTR(ret);
		}
	} else if (ret != -EINPROGRESS) {
		key = (struct key *)ERR_PTR(ret);
	}
	key_put(dest_keyring);
	return key;
}

} // namespace

KAPI void complete_request_key(struct key_construction *cons, int error)
{
	if (error < 0)
		(void)key_negate_and_link(cons->key, key_negative_timeout, nullptr, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->key);
	key_put(cons->authkey);
	kfree(cons);
}

KAPI int wait_for_key_construction(struct key *key, bool intr)
{
	if (test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags)) {
		int ret = out_of_line_wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT,
						  intr ? key_wait_bit_intr : key_wait_bit,
						  intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
		if (ret < 0)
			return ret;
	}
	return key_validate(key);
}

KAPI struct key *request_key_and_link(struct key_type *type, const char *description, const char *callout_info,
				      void *aux, struct key *dest_keyring, unsigned long flags)
{
	// A type that cannot match ("dead") has no key to find, and one built
	// for it could never be instantiated.
	if (!type->match)
		return (struct key *)ERR_PTR(-ENOKEY);
	key_ref_t key_ref = search_process_keyrings(type, description, type->match, current);
	if (!IS_ERR(key_ref))
		return key_ref_to_ptr(key_ref);
	if (PTR_ERR(key_ref) != -EAGAIN)
		return (struct key *)key_ref;
	if (!callout_info)
		return (struct key *)ERR_PTR(-ENOKEY);
	// User-mode programs do not run for environments: refused before any
	// key is made, so no negative key is left behind.
	if (!type->request_key && !ve_is_super(get_exec_env()))
		return (struct key *)ERR_PTR(-EPERM);
	return construct_key_and_link(type, description, callout_info, aux, dest_keyring, flags);
}

namespace {

struct key *request_and_wait(struct key_type *type, const char *description, const char *callout_info, void *aux)
{
	struct key *key = request_key_and_link(type, description, callout_info, aux, nullptr, KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key)) {
		int ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

} // namespace

KAPI struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
	return request_and_wait(type, description, callout_info, nullptr);
}

KAPI struct key *request_key_with_auxdata(struct key_type *type, const char *description, const char *callout_info,
					  void *aux)
{
	return request_and_wait(type, description, callout_info, aux);
}

KAPI struct key *request_key_async(struct key_type *type, const char *description, const char *callout_info)
{
	return request_key_and_link(type, description, callout_info, nullptr, nullptr, KEY_ALLOC_IN_QUOTA);
}

KAPI struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
						const char *callout_info, void *aux)
{
	return request_key_and_link(type, description, callout_info, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}
