// Keyrings: keys whose payload is a list of other keys, replaced as a whole
// under the keyring's semaphore and read under RCU. Linking (with cycle
// detection and the size limit), unlinking, clearing, the depth-limited
// search, and the registry of named keyrings.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/seq_file.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// The linked keys: replaced as a whole, the old list freed after a grace
// period with the reference of the entry at drop_index, or of all entries.
struct keyring_list {
	// Embedded so that call_rcu needs no allocation; the disposal callbacks get back to the list
	// from it with container_of.
	struct rcu_head rcu;
	unsigned short capacity;
	// Readers look only at slots below count, so a slot between count and capacity can be filled
	// while they walk the list.
	unsigned short count;
	// Read only by keyring_unlink_rcu_disposal; it is set on the old list after the replacement
	// has been published.
	unsigned short drop_index;
	struct key *keys[];
};
// The header is 16 bytes, so with 4-byte pointers 16 + 1020 * 4 = 4096. __key_link relies on this
// when it compares the list size with PAGE_SIZE.
static_assert(sizeof(struct keyring_list) == 16, "a list of 1020 keys fills a page");

namespace {

// Bounds the explicit stacks of the search and of the cycle check: the starting keyring plus six
// nested levels are examined.
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
constexpr unsigned KEYRING_NAME_HASH_SIZE = 32;
// Charged for each entry added and returned for each one unlinked; displacing an entry leaves the
// charge as it is.
constexpr unsigned KEYQUOTA_LINK_BYTES = 4;

struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
DEFINE_RWLOCK(keyring_name_lock);
// Serialises every link, so that cycle detection sees a stable graph.
DECLARE_RWSEM(keyring_serialise_link_sem);

// Sums the bytes and masks the sum, which needs a power of two as table size. "abc" gives 97 + 98
// + 99 = 294, and 294 & 31 is bucket 6. Names made of the same letters share a bucket, so lookups
// still have to compare the strings.
unsigned keyring_hash(const char *desc)
{
	unsigned bucket = 0;
	for (; *desc; desc++)
		bucket += (unsigned char)*desc;
	return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

struct keyring_list *keyring_list_of(const struct key *keyring)
{
	return rcu_dereference(keyring->payload.subscriptions);
}

// ---- old lists, after their grace period ----

void keyring_link_rcu_disposal(struct rcu_head *rcu) { kfree(container_of(rcu, struct keyring_list, rcu)); }

// Only the entry at drop_index loses its reference here. The references of all the other entries
// passed to the replacement list along with their pointers.
void keyring_unlink_rcu_disposal(struct rcu_head *rcu)
{
	struct keyring_list *klist = container_of(rcu, struct keyring_list, rcu);
	key_put(klist->keys[klist->drop_index]);
	kfree(klist);
}

// For a list that was taken away without a replacement: no other list inherited the references, so
// every entry is put.
void keyring_clear_rcu_disposal(struct rcu_head *rcu)
{
	struct keyring_list *klist = container_of(rcu, struct keyring_list, rcu);
	for (int i = klist->count - 1; i >= 0; i--)
		key_put(klist->keys[i]);
	kfree(klist);
}

// ---- the type ----

int keyring_instantiate(struct key *keyring, const void *, size_t datalen)
{
	// A keyring starts empty and takes its entries through linking only, so any payload is
	// refused.
	if (datalen != 0)
		return -EINVAL;
	keyring_publish_name(keyring);
	return 0;
}

// An unnamed keyring matches nothing; the test also keeps strcmp away from a null description.
int keyring_match(const struct key *keyring, const void *description)
{
	return keyring->description && !strcmp(keyring->description, (const char *)description);
}

// Called with the keyring's semaphore held for writing.
void keyring_revoke(struct key *keyring)
{
	struct keyring_list *klist = keyring->payload.subscriptions;
	(void)key_payload_reserve(keyring, 0);
	if (klist) {
		// The list is unpublished before it is queued, so that no reader arriving later can pick
		// it up while the callback waits to free it.
		rcu_assign_pointer(keyring->payload.subscriptions, (struct keyring_list *)nullptr);
		call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
	}
}

void keyring_destroy(struct key *keyring)
{
	if (keyring->description) {
		WriteGuard guard(&keyring_name_lock);
		// A null next means the link was never put on a name list; list_del on it would follow
		// null pointers.
		if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
			list_del(&keyring->type_data.link);
	}
	struct keyring_list *klist = keyring->payload.subscriptions;
	if (klist) {
		for (int i = klist->count - 1; i >= 0; i--)
			key_put(klist->keys[i]);
		kfree(klist);
	}
}

void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	// Keeps the list from being freed between loading the pointer and printing its two counters.
	rcu_read_lock();
	struct keyring_list *klist = keyring_list_of(keyring);
	if (klist)
		seq_printf(m, ": %u/%u", klist->count, klist->capacity);
	else
		seq_puts(m, ": empty");
	rcu_read_unlock();
}

// The serials of the entries, 4 bytes each, as far as the buffer goes
// (the last one may be cut); the result is always the whole size.
long keyring_read(const struct key *keyring, char *buffer, size_t buflen)
{
	struct keyring_list *klist = keyring->payload.subscriptions;
	if (!klist)
		return 0;
	// With three entries qty is 12. A buffer of 6 bytes gets one whole serial and two bytes of the
	// second, and the caller still learns that 12 are needed.
	size_t qty = klist->count * sizeof(key_serial_t);
	if (buffer && buflen > 0) {
		if (buflen > qty)
			buflen = qty;
		for (int i = 0; i < klist->count; i++) {
			size_t tmp = sizeof(key_serial_t) < buflen ? sizeof(key_serial_t) : buflen;
			if (copy_to_user(buffer, &klist->keys[i]->serial, tmp))
				return -EFAULT;
			buflen -= tmp;
			if (buflen == 0)
				break;
			buffer += tmp;
		}
	}
	return (long)qty;
}

// A keeps B from being linked into it when B's tree reaches A, or is
// deeper than a search can go.
int keyring_detect_cycle(struct key *A, struct key *B)
{
	struct {
		struct keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	// The walk compares A with entries only, so linking a keyring to itself has to be caught here.
	if (A == B)
		return -EDEADLK;
	rcu_read_lock();
	int sp = 0, kix = 0, ret = 0;
	struct key *subtree = B;
	struct keyring_list *keylist = nullptr;
descend:
	// The contents of a revoked keyring are not followed, nor does the search follow them.
	if (test_bit(KEY_FLAG_REVOKED, &subtree->flags))
		goto not_this_keyring;
	keylist = keyring_list_of(subtree);
	if (!keylist)
		goto not_this_keyring;
	kix = 0;
ascend:
	for (; kix < keylist->count; kix++) {
		struct key *key = keylist->keys[kix];
		if (key == A) {
			ret = -EDEADLK;
			goto out;
		}
		if (key->type == &key_type_keyring) {
			// A seventh nested level is an error here, whereas keyring_search_aux just passes over
			// keyrings that deep.
			if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
				ret = -ELOOP;
				goto out;
			}
			stack[sp].keylist = keylist;
			stack[sp].kix = kix;
			sp++;
			subtree = key;
			goto descend;
		}
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		// One past the saved index, since the entry there is the keyring just finished; without
		// the increment the walk would enter it again for ever.
		kix = stack[sp].kix + 1;
		goto ascend;
	}
out:
	rcu_read_unlock();
	return ret;
}

} // namespace

struct key_type key_type_keyring = {
	.name = "keyring",
	.default_data_len = sizeof(struct keyring_list),
	.instantiate = keyring_instantiate,
	.update = nullptr,
	.match = keyring_match,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
	.request_key = nullptr,
	.link = LIST_HEAD_INIT(key_type_keyring.link),
};

// Appends, and accepts duplicate names; find_keyring_by_name therefore meets the keyring published
// earliest first. Unnamed keyrings are not entered.
KAPI void keyring_publish_name(struct key *keyring)
{
	if (!keyring->description)
		return;
	unsigned bucket = keyring_hash(keyring->description);
	WriteGuard guard(&keyring_name_lock);
	// Buckets start zeroed and become list heads on first use. The write lock makes sure that this
	// happens once; the lookup checks next for the same reason.
	if (!keyring_name_hash[bucket].next)
		INIT_LIST_HEAD(&keyring_name_hash[bucket]);
	list_add_tail(&keyring->type_data.link, &keyring_name_hash[bucket]);
}

// Returns a keyring with a reference for the caller, or an error pointer. Instantiation also
// publishes the name and, when dest is given, links the new keyring there; if that step fails the
// reference is dropped here.
KAPI struct key *keyring_alloc(const char *description, uid_t uid, gid_t gid, struct task_struct *ctx,
			       unsigned long flags, struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, ctx,
					(KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL, flags);
	if (!IS_ERR(keyring)) {
		int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		if (ret < 0) {
			key_put(keyring);
			keyring = (struct key *)ERR_PTR(ret);
		}
	}
	return keyring;
}

// ---- searching ----------------------------------------------------------------------

KAPI key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct task_struct *context, struct key_type *type,
				  const void *description, key_match_func_t match)
{
	struct {
		struct keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	// Possession of the starting keyring carries over to everything found beneath it, in the
	// permission checks and in the returned reference.
	unsigned long possessed = is_key_possessed(keyring_ref);
	long err = key_task_permission(keyring_ref, context, KEY_SEARCH);
	if (err < 0)
		return (key_ref_t)ERR_PTR(err);
	if (keyring->type != &key_type_keyring)
		return (key_ref_t)ERR_PTR(-ENOTDIR);

	rcu_read_lock();
	s32 now = key_now();
	// The answer when nothing matches. A matching negative key changes it to -ENOKEY, but the walk
	// goes on, and a usable key found later still wins.
	err = -EAGAIN;
	int sp = 0, kix = 0;
	struct keyring_list *keylist = nullptr;
	struct key *key = nullptr;
descend:
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		goto not_this_keyring;
	keylist = keyring_list_of(keyring);
	if (!keylist)
		goto not_this_keyring;
	// The keys of this keyring first.
	for (kix = 0; kix < keylist->count; kix++) {
		key = keylist->keys[kix];
		// One snapshot, so that the revoked and negative tests judge the same state of the key.
		unsigned long kflags = key->flags;
		if (key->type != type)
			continue;
		if (kflags & (1UL << KEY_FLAG_REVOKED))
			continue;
		if (key->expiry && now >= key->expiry)
			continue;
		if (!match(key, description))
			continue;
		if (key_task_permission(make_key_ref(key, possessed), context, KEY_SEARCH) < 0)
			continue;
		if (kflags & (1UL << KEY_FLAG_NEGATIVE)) {
			err = -ENOKEY;
			continue;
		}
		goto found;
	}
	// Then the keyrings nested in it.
	kix = 0;
ascend:
	for (; kix < keylist->count; kix++) {
		key = keylist->keys[kix];
		if (key->type != &key_type_keyring)
			continue;
		// Too deep to enter, but not an error: the remaining entries of this keyring are still
		// tried.
		if (sp >= KEYRING_SEARCH_MAX_DEPTH)
			continue;
		if (key_task_permission(make_key_ref(key, possessed), context, KEY_SEARCH) < 0)
			continue;
		stack[sp].keylist = keylist;
		stack[sp].kix = kix;
		sp++;
		keyring = key;
		goto descend;
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		kix = stack[sp].kix + 1;
		goto ascend;
	}
	rcu_read_unlock();
	return (key_ref_t)ERR_PTR(err);

found:
	// The reference must be taken before the read lock is dropped. Until then the list, and with
	// it the key, cannot go away; afterwards only this count keeps the key.
	atomic_inc(&key->usage);
	rcu_read_unlock();
	return make_key_ref(key, possessed);
}

KAPI key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
	if (!type->match)
		return (key_ref_t)ERR_PTR(-ENOKEY);
	return keyring_search_aux(keyring, current, type, description, type->match);
}

// Looks at the direct entries only. A type without a match function accepts any key of that type.
// Expiry and the negative flag are not tested, so such keys can be returned. The payload is read
// as a list without a type check: the caller must pass a keyring.
KAPI key_ref_t __keyring_search_one(key_ref_t keyring_ref, const struct key_type *ktype, const char *description,
				    key_perm_t perm)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	unsigned long possessed = is_key_possessed(keyring_ref);
	rcu_read_lock();
	struct keyring_list *klist = keyring_list_of(keyring);
	if (klist) {
		for (int i = 0; i < klist->count; i++) {
			struct key *key = klist->keys[i];
			if (key->type == ktype && (!key->type->match || key->type->match(key, description)) &&
			    key_task_permission(make_key_ref(key, possessed), current, perm) == 0 &&
			    !test_bit(KEY_FLAG_REVOKED, &key->flags)) {
				atomic_inc(&key->usage);
				rcu_read_unlock();
				return make_key_ref(key, possessed);
			}
		}
	}
	rcu_read_unlock();
	return (key_ref_t)ERR_PTR(-ENOKEY);
}

KAPI struct key *find_keyring_by_name(const char *name, key_serial_t bound)
{
	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);
	unsigned bucket = keyring_hash(name);
	ReadGuard guard(&keyring_name_lock);
	if (keyring_name_hash[bucket].next) {
		struct key *keyring;
		list_for_each_entry(keyring, &keyring_name_hash[bucket], type_data.link) {
			// Names are per environment; a keyring on its way out is gone.
			if (keyring->owner->ve != get_exec_env())
				continue;
			if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
				continue;
			if (strcmp(keyring->description, name))
				continue;
			if (key_task_permission(make_key_ref(keyring, 0), current, KEY_SEARCH) < 0)
				continue;
			// Only serials above bound qualify; a bound of 0 admits every positive serial.
			if (keyring->serial <= bound)
				continue;
			// The last reference may be gone while the keyring still waits in keyring_destroy for
			// the name lock. Such a keyring is still listed but must not be revived.
			if (!atomic_inc_not_zero(&keyring->usage))
				continue;
			return keyring;
		}
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

// ---- linking ----------------------------------------------------------------------

KAPI int __key_link(struct key *keyring, struct key *key)
{
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		return -EKEYREVOKED;
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;

	WriteSemGuard serialise(&keyring_serialise_link_sem);
	if (key->type == &key_type_keyring) {
		int ret = keyring_detect_cycle(keyring, key);
		if (ret < 0)
			return ret;
	}
	// A key of the same type and description is displaced in place.
	struct keyring_list *klist = keyring->payload.subscriptions;
	if (klist && klist->count > 0) {
		for (int i = klist->count - 1; i >= 0; i--) {
			if (klist->keys[i]->type == key->type && !strcmp(klist->keys[i]->description, key->description)) {
				// Copied at full capacity, so that the free slots remain usable for later links.
				// The old list is left unchanged for readers still walking it.
				size_t size = sizeof(struct keyring_list) + sizeof(struct key *) * klist->capacity;
				auto *nklist = (struct keyring_list *)kmemdup(klist, size, GFP_KERNEL);
				if (!nklist)
					return -ENOMEM;
				atomic_inc(&key->usage);
				nklist->keys[i] = key;
				rcu_assign_pointer(keyring->payload.subscriptions, nklist);
				klist->drop_index = (unsigned short)i;
				call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
				return 0;
			}
		}
	}

	// Reserved before the list is touched, so a refusal leaves the keyring as it was.
	int ret = key_payload_reserve(keyring, keyring->data_len + KEYQUOTA_LINK_BYTES);
	if (ret < 0)
		return ret;
	if (klist && klist->count < klist->capacity) {
		atomic_inc(&key->usage);
		klist->keys[klist->count] = key;
		smp_wmb(); // readers see the entry before the count that covers it
		klist->count++;
		smp_wmb();
		return 0;
	}
	// Grows by four slots: 4, 8, 12 and so on up to 1020. The next step, 1024, would need 4112
	// bytes and ends in -ENFILE.
	unsigned max = 4 + (klist ? klist->capacity : 0);
	size_t size = sizeof(struct keyring_list) + sizeof(struct key *) * max;
	ret = -ENFILE;
	if (size <= PAGE_SIZE) {
		ret = -ENOMEM;
		auto *nklist = (struct keyring_list *)kmalloc(size, GFP_KERNEL);
		if (nklist) {
			nklist->capacity = (unsigned short)max;
			nklist->count = 0;
			nklist->drop_index = 0;
			if (klist) {
				nklist->count = klist->count;
				// Pointers move without new references; the old list is later freed by
				// keyring_link_rcu_disposal, which puts no key.
				memcpy(nklist->keys, klist->keys, sizeof(struct key *) * klist->count);
			}
			atomic_inc(&key->usage);
			nklist->keys[nklist->count++] = key;
			rcu_assign_pointer(keyring->payload.subscriptions, nklist);
			if (klist)
				call_rcu(&klist->rcu, keyring_link_rcu_disposal);
			return 0;
		}
	}
	// The four bytes go back.
	(void)key_payload_reserve(keyring, keyring->data_len - KEYQUOTA_LINK_BYTES);
	return ret;
}

KAPI int key_link(struct key *keyring, struct key *key)
{
	WriteSemGuard guard(&keyring->sem);
	return __key_link(keyring, key);
}

// Removes the entry that is this very key, not one that merely has the same description; -ENOENT
// when it is not linked.
KAPI int key_unlink(struct key *keyring, struct key *key)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	struct keyring_list *klist;
	int i = 0;
	{
		WriteSemGuard guard(&keyring->sem);
		klist = keyring->payload.subscriptions;
		if (!klist)
			return -ENOENT;
		for (; i < klist->count; i++)
			if (klist->keys[i] == key)
				break;
		if (i == klist->count)
			return -ENOENT;
		auto *nklist = (struct keyring_list *)kmalloc(
			sizeof(struct keyring_list) + sizeof(struct key *) * klist->capacity, GFP_KERNEL);
		if (!nklist)
			return -ENOMEM;
		nklist->capacity = klist->capacity;
		// May reach 0: the keyring then keeps an empty list with its capacity rather than a null
		// pointer.
		nklist->count = (unsigned short)(klist->count - 1);
		nklist->drop_index = 0;
		memcpy(&nklist->keys[0], &klist->keys[0], i * sizeof(struct key *));
		// Closes the gap. With five entries and i = 2, two are copied from the front and 4 - 2 = 2
		// from index 3 on.
		memcpy(&nklist->keys[i], &klist->keys[i + 1], (nklist->count - i) * sizeof(struct key *));
		(void)key_payload_reserve(keyring, keyring->data_len - KEYQUOTA_LINK_BYTES);
		rcu_assign_pointer(keyring->payload.subscriptions, nklist);
	}
	klist->drop_index = (unsigned short)i;
	call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
	return 0;
}

// Succeeds on an empty keyring too. The reservation falls back to the size of a bare list header,
// and the entries are put only after the grace period.
KAPI int keyring_clear(struct key *keyring)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	struct keyring_list *klist;
	{
		WriteSemGuard guard(&keyring->sem);
		klist = keyring->payload.subscriptions;
		if (klist) {
			(void)key_payload_reserve(keyring, sizeof(struct keyring_list));
			rcu_assign_pointer(keyring->payload.subscriptions, (struct keyring_list *)nullptr);
		}
	}
	if (klist)
		call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
	return 0;
}
