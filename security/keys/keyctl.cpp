// The key system calls: add_key, request_key and keyctl's commands. Every
// key or keyring named by user space is resolved by lookup_user_key with
// the permission the command needs; every reference taken is dropped on
// every path.
#include "internal.h"
#include <kavix/syscalls.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/cred.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <asm/uaccess.h>
#include <asm/page.h>

namespace {

// A type name: 1 to 31 characters, and never an internal type.
int key_get_type_from_user(char *type, const char *_type, unsigned len)
{
	long ret = strncpy_from_user(type, _type, len);
	if (ret < 0)
		return -EFAULT;
	// The result is the length without the terminator, or len when none was found. With len 32, a
	// name of 31 characters gives 31 and passes, while a longer one gives 32 and is refused.
	if (ret == 0 || ret >= (long)len)
		return -EINVAL;
	// A leading dot marks the types that user space may not name.
	if (type[0] == '.')
		return -EPERM;
	type[len - 1] = '\0';
	return 0;
}

// A copy of plen bytes from user memory (none when the pointer is null or
// the length 0), or an error pointer.
void *copy_payload(const void *_payload, size_t plen)
{
	if (!_payload || !plen)
		return nullptr;
	void *payload = kmalloc(plen, GFP_KERNEL);
	if (!payload)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(payload, _payload, plen)) {
		kfree(payload);
		return ERR_PTR(-EFAULT);
	}
	return payload;
}

// Owns a kernel copy: freed with the scope.
struct kbuf {
	// May be null, a kmalloc'd block or an error pointer; the destructor copes with all three, so
	// a failed copy can be stored first and tested afterwards.
	void *p;
	explicit kbuf(void *q) : p(q) {}
	~kbuf()
	{
		if (!IS_ERR(p))
			kfree(p);
	}
	// A copy would free the same block twice.
	kbuf(const kbuf &) = delete;
	kbuf &operator=(const kbuf &) = delete;
};

// The type name and the description from user memory: 0 or the error.
long copy_type_and_description(char *type, unsigned len, const char *_type, const char *_description, kbuf &desc)
{
	long ret = key_get_type_from_user(type, _type, len);
	if (ret < 0)
		return ret;
	// Overwrites desc.p without freeing it, so the caller must pass an empty kbuf. An error
	// pointer may stay in it.
	desc.p = strndup_user(_description, PAGE_SIZE);
	return IS_ERR(desc.p) ? PTR_ERR(desc.p) : 0;
}

// Owns a key reference: dropped with the scope.
struct kref_guard {
	// May be null for "no key given", an error pointer or a real reference. Callers test IS_ERR
	// before key(), and test for null where the key is optional.
	key_ref_t r;
	explicit kref_guard(key_ref_t ref) : r(ref) {}
	~kref_guard()
	{
		if (r && !IS_ERR(r))
			key_ref_put(r);
	}
	kref_guard(const kref_guard &) = delete;
	kref_guard &operator=(const kref_guard &) = delete;
	// Strips the possession mark from the reference. The pointer is borrowed and must not outlive
	// the guard.
	struct key *key() const { return key_ref_to_ptr(r); }
};

} // namespace

KAPI asmlinkage long sys_add_key(const char *_type, const char *_description, const void *_payload, size_t plen,
				 key_serial_t ringid)
{
	// Checked before anything is copied or allocated; the limit also keeps the length within the
	// unsigned short that key_payload_reserve stores it in.
	if (plen > 32767)
		return -EINVAL;
	char type[32];
	kbuf description(nullptr);
	long ret = copy_type_and_description(type, sizeof(type), _type, _description, description);
	if (ret < 0)
		return ret;
	// The user's data is copied in before a key reference or semaphore is taken, so a slow or
	// failing copy holds up nobody else.
	kbuf payload(copy_payload(_payload, plen));
	if (IS_ERR(payload.p))
		return PTR_ERR(payload.p);
	kref_guard keyring(lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE));
	if (IS_ERR(keyring.r))
		return PTR_ERR(keyring.r);
	kref_guard key(key_create_or_update(keyring.r, type, (const char *)description.p, payload.p, plen,
					    KEY_ALLOC_IN_QUOTA));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	// The serial is read before the guards drop their references, as destructors run after the
	// return value is computed.
	return key.key()->serial;
}

KAPI asmlinkage long sys_request_key(const char *_type, const char *_description, const char *_callout_info,
				     key_serial_t destringid)
{
	char type[32];
	kbuf description(nullptr);
	long ret = copy_type_and_description(type, sizeof(type), _type, _description, description);
	if (ret < 0)
		return ret;
	kbuf callout_info(_callout_info ? strndup_user(_callout_info, PAGE_SIZE) : nullptr);
	if (IS_ERR(callout_info.p))
		return PTR_ERR(callout_info.p);
	// A destringid of 0 means no destination; the null reference passes the IS_ERR test and is
	// passed on as a null keyring.
	kref_guard dest(destringid ? lookup_user_key(nullptr, destringid, 1, 0, KEY_WRITE) : nullptr);
	if (IS_ERR(dest.r))
		return PTR_ERR(dest.r);
	// Comes after the steps that can fail on user input, because from here to key_type_put the
	// type list is read-locked and each exit would have to release it.
	struct key_type *ktype = key_type_lookup(type);
	if (IS_ERR(ktype))
		return PTR_ERR(ktype);
	struct key *key = request_key_and_link(ktype, (const char *)description.p, (const char *)callout_info.p,
					       nullptr, dest.r ? dest.key() : nullptr, KEY_ALLOC_IN_QUOTA);
	// Put before the result is tested, so success and failure both release the type list.
	key_type_put(ktype);
	if (IS_ERR(key))
		return PTR_ERR(key);
	// Copied before the put, which may drop the last reference and let the collector free the key.
	ret = key->serial;
	key_put(key);
	return ret;
}

KAPI long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	kref_guard key(lookup_user_key(nullptr, id, create, 0, KEY_SEARCH));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	return key.key()->serial;
}

KAPI long keyctl_join_session_keyring(const char *_name)
{
	kbuf name(_name ? strndup_user(_name, PAGE_SIZE) : nullptr);
	if (IS_ERR(name.p))
		return PTR_ERR(name.p);
	return join_session_keyring((const char *)name.p);
}

KAPI long keyctl_update_key(key_serial_t id, const void *_payload, size_t plen)
{
	// A tighter limit than for add_key: with pages of 4096 bytes, a payload of 5000 is accepted
	// there and refused here.
	if (plen > PAGE_SIZE)
		return -EINVAL;
	kbuf payload(copy_payload(_payload, plen));
	if (IS_ERR(payload.p))
		return PTR_ERR(payload.p);
	kref_guard key(lookup_user_key(nullptr, id, 0, 0, KEY_WRITE));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	// Key_update does not consume the reference, not even on failure, so the guard remains its
	// owner.
	return key_update(key.r, payload.p, plen);
}

KAPI long keyctl_revoke_key(key_serial_t id)
{
	kref_guard key(lookup_user_key(nullptr, id, 0, 0, KEY_WRITE));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	// The key is marked and its type told; its serial stays in the index until the last reference
	// goes.
	key_revoke(key.key());
	return 0;
}

KAPI long keyctl_keyring_clear(key_serial_t ringid)
{
	kref_guard keyring(lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE));
	if (IS_ERR(keyring.r))
		return PTR_ERR(keyring.r);
	return keyring_clear(keyring.key());
}

KAPI long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	// The two sides need different rights: write on the keyring that changes, link on the key that
	// is added.
	kref_guard keyring(lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE));
	if (IS_ERR(keyring.r))
		return PTR_ERR(keyring.r);
	kref_guard key(lookup_user_key(nullptr, id, 1, 0, KEY_LINK));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	return key_link(keyring.key(), key.key());
}

KAPI long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	kref_guard keyring(lookup_user_key(nullptr, ringid, 0, 0, KEY_WRITE));
	if (IS_ERR(keyring.r))
		return PTR_ERR(keyring.r);
	// No right over the key itself is asked for: write permission on the keyring is enough to
	// remove something from it.
	kref_guard key(lookup_user_key(nullptr, id, 0, 0, 0));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	return key_unlink(keyring.key(), key.key());
}

KAPI long keyctl_describe_key(key_serial_t keyid, char *buffer, size_t buflen)
{
	kref_guard key(lookup_user_key(nullptr, keyid, 0, 1, KEY_VIEW));
	if (IS_ERR(key.r)) {
		// A key being built may be described by the program that
		// holds its authorisation.
		if (PTR_ERR(key.r) != -EACCES)
			return PTR_ERR(key.r);
		// The authorisation serves as proof and nothing more, so its reference is dropped at once
		// and the key is looked up again with no permission asked.
		struct key *instkey = key_get_instantiation_authkey(keyid);
		if (IS_ERR(instkey))
			return -EACCES;
		key_put(instkey);
		// Assigning over the guard's reference is fine here because it holds an error pointer,
		// which needs no put.
		key.r = lookup_user_key(nullptr, keyid, 0, 1, 0);
		if (IS_ERR(key.r))
			return PTR_ERR(key.r);
	}
	kbuf tmpbuf(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!tmpbuf.p)
		return -ENOMEM;
	struct key *k = key.key();
	char *text = (char *)tmpbuf.p;
	// The result is the length the full text would have had, even if it was cut.
	// "user;500;500;3f010000;a" gives 23.
	long ret = snprintf(text, PAGE_SIZE, "%s;%d;%d;%08x;%s", k->type->name, (int)k->uid, (int)k->gid, k->perm,
			    k->description ? k->description : "");
	// Without this a long description would put the terminator beyond the page. With a page of
	// 4096 bytes, 5000 becomes 4095 and the size returned is 4096.
	if (ret > (long)PAGE_SIZE - 1)
		ret = PAGE_SIZE - 1;
	text[ret] = 0;
	ret++;
	// The full size with its terminator is returned even when less is copied: for a text of 23
	// characters and buflen 10, the caller gets 10 bytes without a terminator and the result 24.
	// With no buffer it just learns the size.
	if (buffer && buflen > 0) {
		if (buflen > (size_t)ret)
			buflen = (size_t)ret;
		if (copy_to_user(buffer, text, buflen))
			ret = -EFAULT;
	}
	return ret;
}

KAPI long keyctl_keyring_search(key_serial_t ringid, const char *_type, const char *_description,
				key_serial_t destringid)
{
	char type[32];
	kbuf description(nullptr);
	long ret = copy_type_and_description(type, sizeof(type), _type, _description, description);
	if (ret < 0)
		return ret;
	kref_guard keyring(lookup_user_key(nullptr, ringid, 0, 0, KEY_SEARCH));
	if (IS_ERR(keyring.r))
		return PTR_ERR(keyring.r);
	kref_guard dest(destringid ? lookup_user_key(nullptr, destringid, 1, 0, KEY_WRITE) : nullptr);
	if (IS_ERR(dest.r))
		return PTR_ERR(dest.r);
	struct key_type *ktype = key_type_lookup(type);
	if (IS_ERR(ktype))
		return PTR_ERR(ktype);
	kref_guard key(keyring_search(keyring.r, ktype, (const char *)description.p));
	// The type is needed for the search alone; the key found is held by its own reference.
	key_type_put(ktype);
	if (IS_ERR(key.r)) {
		// Nothing found and a negative key found are the same to the caller.
		ret = PTR_ERR(key.r);
		return ret == -EAGAIN ? -ENOKEY : ret;
	}
	// Link permission on the key found matters just when it is to be linked; a plain search
	// returns the serial without it.
	if (dest.r) {
		ret = key_task_permission(key.r, current, KEY_LINK);
		if (ret < 0)
			return ret;
		ret = key_link(dest.key(), key.key());
		if (ret < 0)
			return ret;
	}
	return key.key()->serial;
}

KAPI long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen)
{
	// Asks for no permission yet, as the decision below depends on possession. Any failure here is
	// reported as a missing key.
	kref_guard key(lookup_user_key(nullptr, keyid, 0, 0, 0));
	if (IS_ERR(key.r))
		return -ENOKEY;
	long ret = key_task_permission(key.r, current, KEY_READ);
	// Either read permission or possession is enough; the caller is turned away when it has
	// neither.
	if (ret < 0 && !is_key_possessed(key.r))
		return ret;
	struct key *k = key.key();
	ret = key_validate(k);
	if (ret < 0)
		return ret;
	if (!k->type->read)
		return -EOPNOTSUPP;
	// Updates and revocation take this semaphore for writing, so the payload cannot change while
	// the type copies it out.
	ReadSemGuard guard(&k->sem);
	return k->type->read(k, buffer, buflen);
}

KAPI long keyctl_chown_key(key_serial_t id, uid_t uid, gid_t gid)
{
	// The value -1 leaves that id as it is. With both left alone the call succeeds without looking
	// the key up, so even an unknown serial gives 0.
	if (uid == (uid_t)-1 && gid == (gid_t)-1)
		return 0;
	kref_guard key(lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	struct key *k = key.key();
	// The accounting record to release at the end: the new owner's if its quota refuses the key,
	// the old owner's if the change went through. The put comes after the key's semaphore is
	// released.
	struct key_user *zapowner = nullptr;
	long ret = -EACCES;
	{
		WriteSemGuard guard(&k->sem);
		if (!capable(CAP_SYS_ADMIN)) {
			// Only the administrator gives a key away or to a group the
			// caller is not in.
			if (uid != (uid_t)-1 && k->uid != uid)
				goto out;
			if (gid != (gid_t)-1 && gid != k->gid && !in_group_p(gid))
				goto out;
		}
		if (uid != (uid_t)-1 && uid != k->uid) {
			ret = -ENOMEM;
			// Looked up in the key's own environment, not the caller's, so a change of owner
			// cannot move a key between environments.
			struct key_user *newowner = key_user_lookup(uid, k->owner->ve);
			if (!newowner)
				goto out;
			if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
				bool fits;
				{
					// The new owner is charged before the old one is credited, and the two locks
					// are not held together, so opposite changes between the same two users cannot
					// deadlock. For a moment the key counts for both.
					SpinGuard lock(&newowner->lock);
					fits = key_quota_fits(newowner, k->quota_len);
					if (fits) {
						newowner->quota_keys++;
						newowner->quota_bytes += k->quota_len;
					}
				}
				if (!fits) {
					zapowner = newowner;
					ret = -EDQUOT;
					goto out;
				}
				SpinGuard lock(&k->owner->lock);
				k->owner->quota_keys--;
				k->owner->quota_bytes -= k->quota_len;
			}
			// These totals cover keys outside the quota too, so they move whether or not the
			// charge above was made.
			atomic_dec(&k->owner->keys_owned);
			atomic_inc(&newowner->keys_owned);
			if (test_bit(KEY_FLAG_INSTANTIATED, &k->flags)) {
				atomic_dec(&k->owner->keys_instantiated);
				atomic_inc(&newowner->keys_instantiated);
			}
			// The references swap roles: the one from the lookup now belongs to the key, and the
			// key's old one is dropped at the end.
			zapowner = k->owner;
			k->owner = newowner;
			k->uid = uid;
		}
		// Set after the owner change has succeeded, so a refused quota leaves the group untouched
		// as well.
		if (gid != (gid_t)-1)
			k->gid = gid;
		ret = 0;
	}
out:
	if (zapowner)
		key_user_put(zapowner);
	return ret;
}

KAPI long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	if (perm & KEY_PERM_UNDEF)
		return -EINVAL;
	kref_guard key(lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	struct key *k = key.key();
	WriteSemGuard guard(&k->sem);
	// The permission to set attributes is not enough by itself: the caller must also own the key
	// or be the administrator.
	if (!capable(CAP_SYS_ADMIN) && k->uid != current->fsuid)
		return -EACCES;
	k->perm = perm;
	return 0;
}

namespace {

// The key the caller may build: that of its assumed authorisation, if it
// names id. The target and the requester come back with references; an
// authority used up elsewhere (a forked copy) has no requester any more,
// and its key is already built.
int assumed_target(key_serial_t id, struct key **instkey, struct key **target, struct task_struct **context)
{
	struct key *auth = current->request_key_auth;
	if (!auth)
		return -EPERM;
	// Keeps revocation, which takes this semaphore for writing, from running while the record is
	// read. It has to be released on return, because building the key revokes this same
	// authorisation and would otherwise deadlock.
	ReadSemGuard guard(&auth->sem);
	auto *rka = (struct request_key_auth *)auth->payload.data;
	if (!rka || rka->target_key->serial != id)
		return -EPERM;
	*instkey = key_get(auth);
	*target = key_get(rka->target_key);
	*context = rka->context;
	// The requester may be gone, so a null context is a valid result that callers have to handle.
	if (*context)
		get_task_struct(*context);
	return 0;
}

void drop_assumed(struct key *instkey, struct key *target, struct task_struct *context)
{
	key_put(instkey);
	key_put(target);
	if (context)
		put_task_struct(context);
}

// The authorisation used up: the caller no longer holds it.
void divest_authority(void)
{
	// Key_put accepts null, so this also works when no authority is held. Clearing the pointer
	// makes a later attempt to build fail with -EPERM.
	key_put(current->request_key_auth);
	current->request_key_auth = nullptr;
}

} // namespace

KAPI long keyctl_instantiate_key(key_serial_t id, const void *_payload, size_t plen, key_serial_t ringid)
{
	if (plen > 32767)
		return -EINVAL;
	struct key *instkey, *target;
	struct task_struct *context;
	long ret = assumed_target(id, &instkey, &target, &context);
	if (ret < 0)
		return ret;
	{
		// The inner scope frees the payload and drops the keyring before the requester's task is
		// released below.
		kbuf payload(copy_payload(_payload, plen));
		if (IS_ERR(payload.p)) {
			ret = PTR_ERR(payload.p);
		} else {
			// The keyring is the requester's, resolved as it would; with
			// the requester gone, the caller's own.
			kref_guard keyring(ringid ? lookup_user_key(context, ringid, 1, 0, KEY_WRITE) : nullptr);
			if (IS_ERR(keyring.r))
				ret = PTR_ERR(keyring.r);
			else
				ret = key_instantiate_and_link(target, payload.p, plen,
							       keyring.r ? keyring.key() : nullptr, instkey);
		}
	}
	// The references from assumed_target are dropped whatever the outcome; from that call on there
	// is no early return that would skip this.
	drop_assumed(instkey, target, context);
	// After a failure the authority is kept, so a bad payload address, for instance, can be
	// corrected and the call repeated.
	if (ret == 0)
		divest_authority();
	return ret;
}

KAPI long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	struct key *instkey, *target;
	struct task_struct *context;
	long ret = assumed_target(id, &instkey, &target, &context);
	if (ret < 0)
		return ret;
	{
		// A ringid of 0 negates the key without linking it anywhere.
		kref_guard keyring(ringid ? lookup_user_key(nullptr, ringid, 1, 0, KEY_WRITE) : nullptr);
		if (IS_ERR(keyring.r))
			ret = PTR_ERR(keyring.r);
		else
			ret = key_negate_and_link(target, timeout, keyring.r ? keyring.key() : nullptr, instkey);
	}
	drop_assumed(instkey, target, context);
	if (ret == 0)
		divest_authority();
	return ret;
}

KAPI long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	long ret;
	switch (reqkey_defl) {
	// A keyring that has to exist is installed before the choice is recorded, so a failure leaves
	// the old default in force.
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		if (!current->thread_keyring && (ret = install_thread_keyring(current)) < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		if ((ret = install_process_keyring(current)) < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		break;
	// A pure query: it returns the current setting and stores nothing.
	case KEY_REQKEY_DEFL_NO_CHANGE:
		return current->jit_keyring;
	default:
		return -EINVAL;
	}
	current->jit_keyring = (unsigned char)reqkey_defl;
	return reqkey_defl;
}

KAPI long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	kref_guard key(lookup_user_key(nullptr, id, 1, 1, KEY_SETATTR));
	if (IS_ERR(key.r))
		return PTR_ERR(key.r);
	struct key *k = key.key();
	WriteSemGuard guard(&k->sem);
	// Zero is what key_validate reads as no expiry, so a timeout of 0 removes an existing limit.
	s32 expiry = 0;
	if (timeout > 0) {
		// A timeout beyond what the clock word holds is the farthest it can.
		s64 when = (s64)key_now() + timeout;
		// The sum is made in 64 bits so that it cannot wrap: at second 1000000000 a timeout of
		// 2000000000 gives 3000000000, which is cut to 2147483647, while a timeout of 60 gives
		// 1000000060.
		expiry = when > 0x7fffffff ? 0x7fffffff : (s32)when;
	}
	k->expiry = expiry;
	return 0;
}

KAPI long keyctl_assume_authority(key_serial_t id)
{
	if (id < 0)
		return -EINVAL;
	// Zero gives up the assumed authority instead of naming a key.
	if (id == 0) {
		divest_authority();
		return 0;
	}
	struct key *authkey = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	// The new reference was taken before the old one is dropped, so assuming the same authority
	// again cannot free it. The task keeps that reference until divest_authority or the next
	// change.
	key_put(current->request_key_auth);
	current->request_key_auth = authkey;
	// The result is the authorisation's own serial, not that of the key to be built, which is what
	// id named.
	return authkey->serial;
}

// Narrows the register-wide arguments to the types of the chosen command and ignores the ones it
// does not use. Nothing is checked here: lengths, pointers and permissions are left to the
// handlers.
KAPI asmlinkage long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
				unsigned long arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void *)arg3, (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char *)arg3, (unsigned)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char *)arg3, (const char *)arg4,
					     (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char *)arg3, (size_t)arg4);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (const void *)arg3, (size_t)arg4,
					      (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	default:
		return -EOPNOTSUPP;
	}
}
