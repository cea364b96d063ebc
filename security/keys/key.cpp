// Keys: the per-user accounting records and their quotas, serial numbers
// and the global serial index, the permission test, the registry of key
// types, and the life of a key from allocation through instantiation,
// update and revocation to the garbage collector. Records are per
// (environment, uid), and a key of another environment is never found.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/random.h>
#include <kavix/workqueue.h>
#include <kavix/time.h>
#include <kavix/ve.h>
#include <kavix/wait.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/start_kernel.h>
#include <kavix/cred.h>
#include <kavix/bitops.h>
#include <asm/bug.h>

namespace {

// Key_alloc charges the owner's record, fills in a key and enters it in the serial tree with one
// reference; instantiation then gives it a payload and may link it into a keyring. The last
// key_put merely schedules the collector, so a key with a count of zero can still sit in the tree
// and lookups have to test for it. A type found by name stays read-locked through key_types_sem
// until key_type_put, which makes unregister_key_type wait. Where both are taken, a keyring's
// semaphore comes before key_construction_mutex. Key_init creates the slab cache and must run
// before the first key_alloc.
struct kmem_cache *key_jar;
DECLARE_RWSEM(key_types_sem);
LIST_HEAD(key_types_list);

// The collector: frees every key whose last reference went, giving back
// its quota, on the shared workqueue.
void key_cleanup(struct work_struct *)
{
	// One key is taken per pass and the scan restarts from the first node, because the lock is
	// dropped while the key is torn down and a remembered node could be gone by then.
	for (;;) {
		struct key *key = nullptr;
		{
			SpinGuard guard(&key_serial_lock);
			for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
				struct key *k = rb_entry(n, struct key, serial_link);
				// Tested under the lock that key_lookup holds while it takes a reference, so a key
				// erased here can no longer be found and revived.
				if (atomic_read(&k->usage) == 0) {
					key = k;
					rb_erase(&k->serial_link, &key_serial_tree);
					break;
				}
			}
		}
		if (!key)
			return;
		// What goes back is quota_len as it stands now, since key_payload_reserve may have moved
		// it since allocation.
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			SpinGuard guard(&key->owner->lock);
			key->owner->quota_keys--;
			key->owner->quota_bytes -= key->quota_len;
		}
		atomic_dec(&key->owner->keys_owned);
		if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
			atomic_dec(&key->owner->keys_instantiated);
		// May free the record, so everything that uses key->owner has to come before it.
		key_user_put(key->owner);
		// A key whose type was unregistered points at key_type_dead, which has no destroy, so its
		// payload is not destroyed a second time.
		if (key->type->destroy)
			key->type->destroy(key);
		kfree(key->description);
		kmem_cache_free(key_jar, key);
	}
}

// A single work item serves every key: scheduling it while it is pending adds nothing, and one run
// loops until no key with a zero count is left.
DECLARE_WORK(key_cleanup_task, key_cleanup);

// The record order: environment, then uid, so one environment's records
// are contiguous and in uid order.
int key_user_cmp(const struct ve_struct *ve, uid_t uid, const struct key_user *user)
{
	// Environments are ordered by address. The order means nothing beyond being stable, which
	// holds because a record keeps a reference on its environment.
	if (ve != user->ve)
		return (unsigned long)ve < (unsigned long)user->ve ? -1 : 1;
	if (uid != user->uid)
		return uid < user->uid ? -1 : 1;
	return 0;
}

} // namespace

struct rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
DEFINE_MUTEX(key_user_keyring_mutex);

// The host root's record: its two boot keyrings are counted from the start.
struct key_user root_key_user = {
	.node = {},
	.cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
	.usage = ATOMIC_INIT(3),
	.keys_owned = ATOMIC_INIT(2),
	.keys_instantiated = ATOMIC_INIT(2),
	.uid = 0,
	.quota_keys = 0,
	.quota_bytes = 0,
	.ve = &ve0,
	.uid_keyring = &root_user_keyring,
	.session_keyring = &root_session_keyring,
};

KAPI s32 key_now(void) { return (s32)current_kernel_time().tv_sec; }

// ---- accounting records ----------------------------------------------------------------

KAPI struct key_user *key_user_lookup(uid_t uid, struct ve_struct *ve)
{
	struct key_user *candidate = nullptr;
	for (;;) {
		struct rb_node **p = &key_user_tree.rb_node, *parent = nullptr;
		spin_lock(&key_user_lock);
		while (*p) {
			parent = *p;
			struct key_user *user = rb_entry(parent, struct key_user, node);
			int c = key_user_cmp(ve, uid, user);
			if (c < 0) {
				p = &(*p)->rb_left;
			} else if (c > 0) {
				p = &(*p)->rb_right;
			} else {
				atomic_inc(&user->usage);
				spin_unlock(&key_user_lock);
				kfree(candidate);
				return user;
			}
		}
		// Reached on a later pass, after the search failed again; parent and p were found under
		// this same hold of the lock, so the position is still right.
		if (candidate) {
			rb_link_node(&candidate->node, parent, p);
			rb_insert_color(&candidate->node, &key_user_tree);
			spin_unlock(&key_user_lock);
			return candidate;
		}
		// Allocated outside the lock; the search is then repeated.
		spin_unlock(&key_user_lock);
		// Zeroed memory matters here: the counters start at 0 and both keyring pointers at null
		// without being set below.
		candidate = (struct key_user *)kzalloc(sizeof(struct key_user), GFP_KERNEL);
		if (unlikely(!candidate))
			return nullptr;
		// This one reference is the caller's. The tree holds none of its own, so a record lasts as
		// long as its keys and callers do.
		atomic_set(&candidate->usage, 1);
		mutex_init(&candidate->cons_lock);
		spin_lock_init(&candidate->lock);
		candidate->uid = uid;
		candidate->ve = get_ve(ve);
	}
}

KAPI void key_user_put(struct key_user *user)
{
	// The lock is taken just when the count reaches zero, so key_user_lookup cannot raise the
	// count of a record that is about to be erased.
	if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
		rb_erase(&user->node, &key_user_tree);
		spin_unlock(&key_user_lock);
		put_ve(user->ve);
		kfree(user);
	}
}

// ---- serials ---------------------------------------------------------------------------

namespace {

// A random serial of 3 or more; a taken one is moved on to the first free
// number after it, wrapping back to 3.
void key_alloc_serial(struct key *key)
{
	do {
		get_random_bytes(&key->serial, sizeof(key->serial));
		// The unsigned shift clears the sign bit, leaving a value from 0 to 0x7fffffff; 0, 1 and 2
		// are then drawn again.
		key->serial = (key_serial_t)((u32)key->serial >> 1);
	} while (key->serial < 3);

	SpinGuard guard(&key_serial_lock);
// The descent is repeated even when a gap is already known, because linking needs the parent and
// child slot for the new number. The lock is held throughout, so the gap cannot be taken in
// between.
attempt_insertion:
	struct rb_node *parent = nullptr, **p = &key_serial_tree.rb_node;
	struct key *xkey;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_link);
		if (key->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (key->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	rb_link_node(&key->serial_link, parent, p);
	rb_insert_color(&key->serial_link, &key_serial_tree);
	return;

serial_exists:
	// Walk on from the collision to the first gap.
	for (;;) {
		// With 7, 8 and 10 in the tree, a new 7 becomes 8, which the next node holds, then 9,
		// which is below 10 and is therefore free.
		key->serial++;
		if (key->serial < 3) {
			key->serial = 3;
			goto attempt_insertion;
		}
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_link);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

} // namespace

// ---- allocation and payload --------------------------------------------------------------

KAPI struct key *key_alloc(struct key_type *type, const char *desc, uid_t uid, gid_t gid, struct task_struct *ctx,
			   key_perm_t perm, unsigned long flags)
{
	if (!desc || !*desc)
		return (struct key *)ERR_PTR(-EINVAL);
	// The terminating zero is counted too: "_uid.0" takes 7 bytes, plus whatever the type declares
	// as its default payload.
	size_t desclen = strlen(desc) + 1;
	size_t quotalen = desclen + type->default_data_len;

	struct key_user *user = key_user_lookup(uid, get_exec_env());
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		bool fits;
		{
			SpinGuard guard(&user->lock);
			// Test and charge share one hold of the lock, so two allocations cannot both take the
			// last place. With 98 keys counted, 98 + 1 is below 100 and passes; with 99 it fails.
			// An overrun skips the test but is still charged.
			fits = (flags & KEY_ALLOC_QUOTA_OVERRUN) || key_quota_fits(user, (unsigned)quotalen);
			if (fits) {
				user->quota_keys++;
				user->quota_bytes += (int)quotalen;
			}
		}
		if (!fits) {
			key_user_put(user);
			return (struct key *)ERR_PTR(-EDQUOT);
		}
	}

	{
		auto *key = (struct key *)kmem_cache_alloc(key_jar, GFP_KERNEL);
		char *description = key ? (char *)kmalloc(desclen, GFP_KERNEL) : nullptr;
		if (!key || !description) {
			if (key)
				kmem_cache_free(key_jar, key);
			// The charge was made before the memory was obtained, so it is undone here by the same
			// amount.
			if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
				SpinGuard guard(&user->lock);
				user->quota_keys--;
				user->quota_bytes -= (int)quotalen;
			}
			key_user_put(user);
			return (struct key *)ERR_PTR(-ENOMEM);
		}
		memcpy(description, desc, desclen);
		atomic_set(&key->usage, 1);
		init_rwsem(&key->sem);
		key->type = type;
		// The reference from key_user_lookup passes to the key; key_cleanup gives it back.
		key->owner = user;
		key->security = nullptr;
		key->quota_len = (unsigned short)quotalen;
		key->data_len = (unsigned short)type->default_data_len;
		key->uid = uid;
		key->gid = gid;
		key->perm = perm;
		// The slab cache does not clear its objects, so fields are set by hand. Zero flags mean
		// not yet instantiated.
		key->flags = 0;
		key->expiry = 0;
		key->description = description;
		key->payload.data = nullptr;
		key->type_data.p[0] = key->type_data.p[1] = nullptr;
		if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
			key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
		atomic_inc(&user->keys_owned);
		// Comes last because the key can be found by its serial as soon as it is in the tree, so
		// its fields must be complete.
		key_alloc_serial(key);
		return key;
	}
}

KAPI int key_payload_reserve(struct key *key, size_t datalen)
{
	// The difference from the length already charged; it is negative when the payload shrinks, and
	// shrinking is not refused.
	int delta = (int)datalen - key->data_len;
	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		struct key_user *user = key->owner;
		SpinGuard guard(&user->lock);
		// With 9990 bytes counted, growing by 10 reaches exactly 10000 and passes, while growing
		// by 11 returns -EDQUOT with nothing changed.
		if (delta > 0 && (unsigned)user->quota_bytes + (unsigned)delta > KEY_QUOTA_MAXBYTES)
			return -EDQUOT;
		user->quota_bytes += delta;
		// Kept in step with the user's counter, so that the collector or a change of owner later
		// moves the exact amount.
		key->quota_len = (unsigned short)(key->quota_len + delta);
	}
	key->data_len = (unsigned short)datalen;
	return 0;
}

// ---- instantiation ---------------------------------------------------------------------

namespace {

// The construction mutex held: the key counts as instantiated from now;
// true when its construction is over for waiters to see.
bool mark_instantiated(struct key *key)
{
	atomic_inc(&key->owner->keys_instantiated);
	set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
	return test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
}

// The construction mutex held: the new key joins keyring and the
// authorisation that allowed it is used up; the link's error stands.
int link_and_revoke(struct key *key, struct key *keyring, struct key *authkey)
{
	// The caller must hold keyring->sem for writing. A failed link does not undo the
	// instantiation, and the authorisation is revoked all the same.
	int ret = keyring ? __key_link(keyring, key) : 0;
	if (authkey)
		key_revoke(authkey);
	return ret;
}

} // namespace

KAPI int __key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
				    struct key *authkey)
{
	// Stands when the key was instantiated already: the first one to get here wins, and a later
	// payload is not looked at.
	int ret = -EBUSY;
	bool awaken = false;
	{
		MutexGuard guard(&key_construction_mutex);
		if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			// If the type refuses the payload, the key stays uninstantiated and the authorisation
			// unrevoked, so another attempt is possible.
			ret = key->type->instantiate(key, data, datalen);
			if (ret == 0) {
				awaken = mark_instantiated(key);
				ret = link_and_revoke(key, keyring, authkey);
			}
		}
	}
	// Done after the mutex is released, so a woken waiter does not run straight into it.
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}

KAPI int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
				  struct key *authkey)
{
	if (!keyring)
		return __key_instantiate_and_link(key, data, datalen, nullptr, authkey);
	WriteSemGuard guard(&keyring->sem);
	return __key_instantiate_and_link(key, data, datalen, keyring, authkey);
}

KAPI int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey)
{
	int ret = 0;
	bool awaken = false;
	if (keyring)
		down_write(&keyring->sem);
	{
		MutexGuard guard(&key_construction_mutex);
		if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			// Set before the instantiated flag in the same word, so nobody sees the key as built
			// without also seeing that it is negative.
			set_bit(KEY_FLAG_NEGATIVE, &key->flags);
			key->expiry = key_now() + (s32)timeout;
			awaken = mark_instantiated(key);
			ret = link_and_revoke(key, keyring, authkey);
		} else {
			ret = -EBUSY;
		}
	}
	if (keyring)
		up_write(&keyring->sem);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}

// ---- references and the collector ---------------------------------------------------------


KAPI void key_put(struct key *key)
{
	// The teardown is left to the work item, so dropping a reference does not run the type's
	// destroy in the caller's context. A null key is accepted.
	if (key && atomic_dec_and_test(&key->usage))
		schedule_work(&key_cleanup_task);
}

KAPI struct key *key_lookup(key_serial_t id)
{
	SpinGuard guard(&key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node;
	while (n) {
		struct key *key = rb_entry(n, struct key, serial_link);
		if (id < key->serial) {
			n = n->rb_left;
		} else if (id > key->serial) {
			n = n->rb_right;
		} else {
			// A key of another environment, or one on its way out, is
			// no key.
			if (atomic_read(&key->usage) == 0 || test_bit(KEY_FLAG_DEAD, &key->flags) ||
			    key->type == &key_type_dead || key->owner->ve != get_exec_env())
				break;
			// Revoked and expired keys are returned as well; telling them apart is the job of
			// key_validate.
			atomic_inc(&key->usage);
			return key;
		}
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

KAPI int key_validate(struct key *key)
{
	if (!key)
		return 0;
	if (test_bit(KEY_FLAG_REVOKED, &key->flags) || test_bit(KEY_FLAG_DEAD, &key->flags))
		return -EKEYREVOKED;
	// An expiry of 0 means none. A key with expiry 1060 is still valid at second 1059 and expired
	// at 1060.
	if (key->expiry && key_now() >= key->expiry)
		return -EKEYEXPIRED;
	return 0;
}

KAPI void key_revoke(struct key *key)
{
	WriteSemGuard guard(&key->sem);
	// The test-and-set lets the type's revoke run once, however often the key is revoked.
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
		key->type->revoke(key);
}

// ---- permissions ----------------------------------------------------------------------

KAPI int key_task_permission(const key_ref_t key_ref, struct task_struct *context, key_perm_t perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm;
	// Ownership is within the key's environment: a uid elsewhere is
	// someone else.
	bool same_env = key->owner->ve == context->ve_task_info.exec_env;
	// The first class that matches decides alone: an owner whose user bits lack a right is refused
	// even if the group or other bits grant it.
	if (same_env && key->uid == context->fsuid) {
		kperm = key->perm >> 16;
	} else if (same_env && key->gid != (gid_t)-1 && (key->perm & KEY_GRP_ALL) &&
		   (key->gid == context->fsgid || [&] {
			   // The context may be another task, so its group list is held still while it is
			   // searched.
			   task_lock(context);
			   bool in = groups_search(context->group_info, key->gid);
			   task_unlock(context);
			   return in;
		   }())) {
		kperm = key->perm >> 8;
	} else {
		kperm = key->perm;
	}
	// Possession adds its top byte to whichever class was chosen and takes nothing away.
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;
	// The mask also drops bits of higher classes left by the shift. With key->perm 0x03010000 and
	// perm 0x03, the owner has 0x01 and is refused, but with possession has 0x03 and passes. A
	// perm of 0 is granted to anyone.
	kperm = kperm & perm & KEY_ALL;
	return kperm == perm ? 0 : -EACCES;
}

// ---- types --------------------------------------------------------------------------

KAPI struct key_type *key_type_lookup(const char *type)
{
	// On success the semaphore stays read-locked and the caller must call key_type_put; on failure
	// it is released here and there is nothing to put.
	down_read(&key_types_sem);
	for (struct key_type *ktype : list_range<key_type, &key_type::link>(&key_types_list))
		if (!strcmp(ktype->name, type))
			return ktype;
	up_read(&key_types_sem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

KAPI void key_type_put(struct key_type *) { up_read(&key_types_sem); }

KAPI int register_key_type(struct key_type *ktype)
{
	WriteSemGuard guard(&key_types_sem);
	// Names must be unique, since key_type_lookup returns the first match.
	for (struct key_type *p : list_range<key_type, &key_type::link>(&key_types_list))
		if (!strcmp(p->name, ktype->name))
			return -EEXIST;
	list_add(&ktype->link, &key_types_list);
	return 0;
}

KAPI void unregister_key_type(struct key_type *ktype)
{
	WriteSemGuard guard(&key_types_sem);
	list_del_init(&ktype->link);
	// Its keys become dead: lookups and searches pass them by.
	{
		// This pass just relabels the keys. Once the type pointer is replaced, KEY_FLAG_TYPE_GONE
		// is what still tells which keys belonged to ktype.
		SpinGuard sguard(&key_serial_lock);
		for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
			struct key *key = rb_entry(n, struct key, serial_link);
			if (key->type == ktype) {
				key->type = &key_type_dead;
				set_bit(KEY_FLAG_TYPE_GONE, &key->flags);
			}
		}
	}
	// Waits for RCU readers that may have picked up a payload before the relabelling.
	synchronize_rcu();
	// Nobody reads their payloads now: the type cleans them up.
	SpinGuard sguard(&key_serial_lock);
	for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
		struct key *key = rb_entry(n, struct key, serial_link);
		if (test_and_clear_bit(KEY_FLAG_TYPE_GONE, &key->flags)) {
			// Runs under a spinlock, so a type's destroy must not sleep.
			if (ktype->destroy)
				ktype->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
		}
	}
}

// ---- create or update -------------------------------------------------------------------

namespace {

key_ref_t __key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret = key_task_permission(key_ref, current, KEY_WRITE);
	if (ret < 0)
		goto error;
	ret = -EEXIST;
	// Checked again although the caller saw an update hook: the type was released in between, and
	// an unregistered one leaves the key with key_type_dead, which has none.
	if (!key->type->update)
		goto error;
	{
		WriteSemGuard guard(&key->sem);
		ret = key->type->update(key, payload, plen);
		if (ret == 0)
			clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	}
	if (ret < 0)
		goto error;
	return key_ref;
error:
	// The reference passed in is consumed on failure and handed back on success, so the caller
	// must not put it after an error.
	key_put(key);
	return (key_ref_t)ERR_PTR(ret);
}

} // namespace

KAPI key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
				    const void *payload, size_t plen, unsigned long flags)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	struct key_type *ktype = key_type_lookup(type);
	if (IS_ERR(ktype))
		return (key_ref_t)ERR_PTR(-ENODEV);
	key_ref_t key_ref = (key_ref_t)ERR_PTR(-EINVAL);
	if (!ktype->match || !ktype->instantiate) {
		key_type_put(ktype);
		return key_ref;
	}
	if (keyring->type != &key_type_keyring) {
		key_type_put(ktype);
		return (key_ref_t)ERR_PTR(-ENOTDIR);
	}

	// Held for writing from the search to the link, so two callers cannot both miss the same
	// description and add it twice.
	down_write(&keyring->sem);
	int ret = key_task_permission(keyring_ref, current, KEY_WRITE);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_3;
	}
	// A matching key the caller may write is updated instead.
	if (ktype->update) {
		key_ref = __keyring_search_one(keyring_ref, ktype, description, KEY_WRITE);
		if (!IS_ERR(key_ref)) {
			up_write(&keyring->sem);
			key_type_put(ktype);
			return __key_update(key_ref, payload, plen);
		}
	}
	{
		key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW |
				  KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;
		if (ktype->read)
			perm |= KEY_POS_READ | KEY_USR_READ;
		// Write goes to the owning user and not to the possessor.
		if (ktype == &key_type_keyring || ktype->update)
			perm |= KEY_USR_WRITE;
		struct key *key =
			key_alloc(ktype, description, current->fsuid, current->fsgid, current, perm, flags);
		if (IS_ERR(key)) {
			key_ref = (key_ref_t)key;
			goto error_3;
		}
		// The variant without locking is needed, because keyring->sem is already held and taking
		// it again would deadlock.
		ret = __key_instantiate_and_link(key, payload, plen, keyring, nullptr);
		if (ret < 0) {
			key_put(key);
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_3;
		}
		// The new key counts as possessed exactly when the keyring it went into was.
		key_ref = make_key_ref(key, is_key_possessed(keyring_ref));
	}
error_3:
	up_write(&keyring->sem);
	key_type_put(ktype);
	return key_ref;
}

KAPI int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret = key_task_permission(key_ref, current, KEY_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EOPNOTSUPP;
	// Unlike __key_update, this leaves the caller's reference alone whatever the result.
	WriteSemGuard guard(&key->sem);
	ret = key->type->update(key, payload, plen);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	return ret;
}

// ---- the dead type and start-up ---------------------------------------------------------

struct key_type key_type_dead = {
	.name = "dead",
	.default_data_len = 0,
	.instantiate = nullptr,
	.update = nullptr,
	.match = nullptr,
	.revoke = nullptr,
	.destroy = nullptr,
	.describe = nullptr,
	.read = nullptr,
	.request_key = nullptr,
	.link = LIST_HEAD_INIT(key_type_dead.link),
};

KAPI void __init key_init(void)
{
	// SLAB_PANIC stops the boot on failure, so the result needs no test.
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// The registry at boot, in this order: "keyring", "dead", "user".
	list_add_tail(&key_type_keyring.link, &key_types_list);
	// Being listed reserves the name, yet key_create_or_update refuses the type with -EINVAL
	// because it has no match or instantiate.
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);

	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);

	// The host root's boot keyrings: serial 2 "_uid.0" and 1 "_uid_ses.0".
	struct key *const boot[] = {&root_session_keyring, &root_user_keyring};
	for (struct key *key : boot) {
		// Inserted by hand because these serials are fixed; being below 3, they cannot collide
		// with what key_alloc_serial hands out.
		struct rb_node **p = &key_serial_tree.rb_node, *parent = nullptr;
		while (*p) {
			parent = *p;
			p = key->serial < rb_entry(parent, struct key, serial_link)->serial ? &(*p)->rb_left
											     : &(*p)->rb_right;
		}
		rb_link_node(&key->serial_link, parent, p);
		rb_insert_color(&key->serial_link, &key_serial_tree);
		keyring_publish_name(key);
	}
	// The call inside the check is what makes the link, so the expression has to be evaluated.
	BUG_ON(__key_link(&root_session_keyring, &root_user_keyring) < 0);
}
