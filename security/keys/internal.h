// What the units of the key-retention service share: the per-user
// accounting records, the serial index, the quotas, the keyring list and
// the internal searches and lookups.
#pragma once

#include <kavix/key.h>
#include <kavix/mutex.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>

struct ve_struct;

// One per (environment, uid): what the uid owns there and may own, and its
// two user keyrings there (made on first use).
struct key_user {
	struct rb_node node;
	struct mutex cons_lock; // serialises key construction by this user
	spinlock_t lock;        // the quota counters
	atomic_t usage;
	atomic_t keys_owned;
	atomic_t keys_instantiated;
	uid_t uid;
	int quota_keys;  // keys counted against the quota
	int quota_bytes; // bytes counted against the quota
	struct ve_struct *ve; // with a reference (none for the host)
	struct key *uid_keyring;     // "_uid.%u", under key_user_keyring_mutex
	struct key *session_keyring; // "_uid_ses.%u"
};

// Internal flag: the key's type was unregistered by the call in progress,
// which still has to destroy its payload.
#define KEY_FLAG_TYPE_GONE 7

// The quota per user, as /proc/key-users shows it. A new key must leave
// the counts below both figures; only a payload that grows later may
// bring the bytes up to the figure itself.
#define KEY_QUOTA_MAXKEYS 100
#define KEY_QUOTA_MAXBYTES 10000

KAPI struct rb_root key_user_tree;
KAPI spinlock_t key_user_lock;
KAPI struct key_user root_key_user;
KAPI struct rb_root key_serial_tree;
KAPI spinlock_t key_serial_lock;
KAPI struct mutex key_construction_mutex;
KAPI struct mutex key_user_keyring_mutex;
KAPI struct key root_user_keyring, root_session_keyring;
KAPI struct key_type key_type_dead;
KAPI struct key_type key_type_request_key_auth;

KAPI struct key_user *key_user_lookup(uid_t uid, struct ve_struct *ve);
KAPI void key_user_put(struct key_user *user);
// True when one more key of bytes bytes may be counted to the user (the
// user's lock held).
static inline bool key_quota_fits(const struct key_user *user, unsigned bytes)
{
	return user->quota_keys + 1 < KEY_QUOTA_MAXKEYS && (unsigned)user->quota_bytes + bytes < KEY_QUOTA_MAXBYTES;
}

KAPI struct key_type *key_type_lookup(const char *type);
KAPI void key_type_put(struct key_type *ktype);
KAPI int __key_link(struct key *keyring, struct key *key);
KAPI key_ref_t __keyring_search_one(key_ref_t keyring_ref, const struct key_type *type, const char *description,
				    key_perm_t perm);
typedef int (*key_match_func_t)(const struct key *, const void *);
KAPI key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct task_struct *tsk, struct key_type *type,
				  const void *description, key_match_func_t match);
KAPI key_ref_t search_process_keyrings(struct key_type *type, const void *description, key_match_func_t match,
				       struct task_struct *tsk);
KAPI struct key *find_keyring_by_name(const char *name, key_serial_t bound);
KAPI int install_thread_keyring(struct task_struct *tsk);
KAPI int install_process_keyring(struct task_struct *tsk);
// The caller's user keyrings in its environment, made when missing: 0 or
// an error; each pointer comes back with a reference.
KAPI int get_user_keyrings(struct task_struct *tsk, struct key **uid_keyring, struct key **session_keyring);
KAPI struct key *request_key_and_link(struct key_type *type, const char *description, const char *callout_info,
				      void *aux, struct key *dest_keyring, unsigned long flags);
KAPI key_ref_t lookup_user_key(struct task_struct *context, key_serial_t id, int create, int partial,
			       key_perm_t perm);
KAPI long join_session_keyring(const char *name);
KAPI struct key *key_lookup(key_serial_t id);
KAPI void keyring_publish_name(struct key *keyring);
KAPI int __key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
				    struct key *authkey);

// The authorisation record of a key being constructed.
struct request_key_auth {
	struct key *target_key;
	struct task_struct *context;
	char *callout_info;
	pid_t pid;
};
KAPI struct key *request_key_auth_new(struct key *target, const char *callout_info);
KAPI struct key *key_get_instantiation_authkey(key_serial_t target_id);

// The keyctl handlers.
KAPI long keyctl_get_keyring_ID(key_serial_t id, int create);
KAPI long keyctl_join_session_keyring(const char *name);
KAPI long keyctl_update_key(key_serial_t id, const void *payload, size_t plen);
KAPI long keyctl_revoke_key(key_serial_t id);
KAPI long keyctl_chown_key(key_serial_t id, uid_t uid, gid_t gid);
KAPI long keyctl_setperm_key(key_serial_t id, key_perm_t perm);
KAPI long keyctl_describe_key(key_serial_t id, char *buffer, size_t buflen);
KAPI long keyctl_keyring_clear(key_serial_t ringid);
KAPI long keyctl_keyring_link(key_serial_t id, key_serial_t ringid);
KAPI long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid);
KAPI long keyctl_keyring_search(key_serial_t ringid, const char *type, const char *description,
				key_serial_t destringid);
KAPI long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen);
KAPI long keyctl_instantiate_key(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid);
KAPI long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid);
KAPI long keyctl_set_reqkey_keyring(int reqkey_defl);
KAPI long keyctl_set_timeout(key_serial_t id, unsigned timeout);
KAPI long keyctl_assume_authority(key_serial_t id);

// Start-up of the /proc files (initcall level 6).
KAPI int key_proc_init(void);

// The wall clock, in seconds, that expiries are measured on.
KAPI s32 key_now(void);
