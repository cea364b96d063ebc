// The key-retention service: keys (named, typed data with an owner and a
// permission mask), keyrings that hold them, the task keyrings a process
// reaches them through, and construction of missing keys by an upcall.
// Keys, their owners and their quotas are per environment: a serial from
// another environment is no key at all.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/rbtree.h>
#include <kavix/rwsem.h>
#include <asm/atomic.h>

typedef s32 key_serial_t;
typedef u32 key_perm_t;

struct key;
struct key_user;
struct key_type;
struct seq_file;
struct task_struct;
struct signal_struct;
struct user_struct;

// Permission bits, one byte per class of accessor.
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000
#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000
#define KEY_GRP_ALL 0x00003f00
#define KEY_OTH_ALL 0x0000003f
// What a permission test asks for (the low byte's bits).
#define KEY_VIEW 0x01
#define KEY_READ 0x02
#define KEY_WRITE 0x04
#define KEY_SEARCH 0x08
#define KEY_LINK 0x10
#define KEY_SETATTR 0x20
#define KEY_ALL 0x3f
// Bits 6 and 7 of every byte are never valid.
#define KEY_PERM_UNDEF 0xc0c0c0c0

// Key flags (bit numbers).
#define KEY_FLAG_INSTANTIATED 0
#define KEY_FLAG_DEAD 1
#define KEY_FLAG_REVOKED 2
#define KEY_FLAG_IN_QUOTA 3
#define KEY_FLAG_USER_CONSTRUCT 4
#define KEY_FLAG_NEGATIVE 5

// key_alloc flags.
#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001 // may exceed the quota, counted anyway
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002

// The special identifiers user space names task keyrings by.
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_REQKEY_AUTH_KEY -7

// The default request-key keyring settings.
#define KEY_REQKEY_DEFL_NO_CHANGE -1
#define KEY_REQKEY_DEFL_DEFAULT 0
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1
#define KEY_REQKEY_DEFL_PROCESS_KEYRING 2
#define KEY_REQKEY_DEFL_SESSION_KEYRING 3
#define KEY_REQKEY_DEFL_USER_KEYRING 4
#define KEY_REQKEY_DEFL_USER_SESSION_KEYRING 5
#define KEY_REQKEY_DEFL_GROUP_KEYRING 6

// keyctl commands.
#define KEYCTL_GET_KEYRING_ID 0
#define KEYCTL_JOIN_SESSION_KEYRING 1
#define KEYCTL_UPDATE 2
#define KEYCTL_REVOKE 3
#define KEYCTL_CHOWN 4
#define KEYCTL_SETPERM 5
#define KEYCTL_DESCRIBE 6
#define KEYCTL_CLEAR 7
#define KEYCTL_LINK 8
#define KEYCTL_UNLINK 9
#define KEYCTL_SEARCH 10
#define KEYCTL_READ 11
#define KEYCTL_INSTANTIATE 12
#define KEYCTL_NEGATE 13
#define KEYCTL_SET_REQKEY_KEYRING 14
#define KEYCTL_SET_TIMEOUT 15
#define KEYCTL_ASSUME_AUTHORITY 16

// A key reference: the key pointer with bit 0 set when the key is possessed
// by the task concerned (reached through its own keyrings).
typedef struct __key_reference_with_attributes *key_ref_t;
static inline key_ref_t make_key_ref(const struct key *key, unsigned long possession)
{
	return (key_ref_t)((unsigned long)key | possession);
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline unsigned long is_key_possessed(const key_ref_t key_ref) { return (unsigned long)key_ref & 1UL; }

struct key {
	atomic_t usage;
	key_serial_t serial;
	struct rb_node serial_link; // in the serial index
	struct key_type *type;
	struct rw_semaphore sem; // payload, permissions, owner and links
	struct key_user *owner;
	void *security; // always null
	s32 expiry;     // wall-clock seconds; 0: none
	uid_t uid;
	gid_t gid; // 0xFFFFFFFF: no group
	key_perm_t perm;
	unsigned short quota_len; // charged to the owner's byte quota
	unsigned short data_len;  // the type's payload length
	unsigned long flags;      // KEY_FLAG_*
	char *description;
	union {
		struct list_head link; // keyrings: in the name registry
		unsigned long x[2];
		void *p[2];
	} type_data;
	union {
		unsigned long value;
		void *data;
		struct keyring_list *subscriptions; // keyrings: the linked keys
	} payload;
};

// What a construction operation is handed; it finishes with
// complete_request_key.
struct key_construction {
	struct key *key;
	struct key *authkey;
};

struct key_type {
	const char *name;
	size_t default_data_len;
	int (*instantiate)(struct key *key, const void *data, size_t datalen);
	int (*update)(struct key *key, const void *data, size_t datalen);
	int (*match)(const struct key *key, const void *desc);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *p);
	long (*read)(const struct key *key, char *buffer, size_t buflen);
	int (*request_key)(struct key_construction *cons, const char *op, void *aux);
	struct list_head link; // in the registry
};

KAPI struct key_type key_type_keyring;
KAPI struct key_type key_type_user;

// ---- keys ----
KAPI [[nodiscard]] int register_key_type(struct key_type *ktype);
KAPI void unregister_key_type(struct key_type *ktype);
KAPI struct key *key_alloc(struct key_type *type, const char *desc, uid_t uid, gid_t gid, struct task_struct *ctx,
			   key_perm_t perm, unsigned long flags);
KAPI [[nodiscard]] int key_payload_reserve(struct key *key, size_t datalen);
KAPI int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
				  struct key *authkey);
KAPI int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey);
KAPI key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description,
				    const void *payload, size_t plen, unsigned long flags);
KAPI int key_update(key_ref_t key, const void *payload, size_t plen);
KAPI void key_revoke(struct key *key);
KAPI void key_put(struct key *key);
static inline struct key *key_get(struct key *key)
{
	if (key)
		atomic_inc(&key->usage);
	return key;
}
static inline void key_ref_put(key_ref_t key_ref) { key_put(key_ref_to_ptr(key_ref)); }
KAPI int key_validate(struct key *key);
KAPI int key_task_permission(const key_ref_t key_ref, struct task_struct *context, key_perm_t perm);
static inline key_serial_t key_serial(const struct key *key) { return key ? key->serial : 0; }

// ---- keyrings ----
KAPI struct key *keyring_alloc(const char *description, uid_t uid, gid_t gid, struct task_struct *ctx,
			       unsigned long flags, struct key *dest);
KAPI int key_link(struct key *keyring, struct key *key);
KAPI int key_unlink(struct key *keyring, struct key *key);
KAPI int keyring_clear(struct key *keyring);
KAPI key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);

// ---- construction ----
KAPI struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
KAPI struct key *request_key_with_auxdata(struct key_type *type, const char *description, const char *callout_info,
					  void *aux);
KAPI struct key *request_key_async(struct key_type *type, const char *description, const char *callout_info);
KAPI struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
						const char *callout_info, void *aux);
KAPI int wait_for_key_construction(struct key *key, bool intr);
KAPI void complete_request_key(struct key_construction *cons, int error);

// ---- task hooks ----
KAPI int copy_keys(unsigned long clone_flags, struct task_struct *tsk);
KAPI int copy_thread_group_keys(struct task_struct *tsk);
KAPI void exit_keys(struct task_struct *tsk);
KAPI void exit_thread_group_keys(struct signal_struct *tg);
KAPI int exec_keys(struct task_struct *tsk);
KAPI int suid_keys(struct task_struct *tsk);
KAPI void key_fsuid_changed(struct task_struct *tsk);
KAPI void key_fsgid_changed(struct task_struct *tsk);
// Makes keyring (null: a new anonymous one) the thread group's session
// keyring; the user-mode launcher gives an upcall program its own.
KAPI int install_session_keyring(struct task_struct *tsk, struct key *keyring);
// A new user record's two keyrings, in ctx's environment: 0 or an error
// (the record is then not to be used).
struct user_struct;
KAPI [[nodiscard]] int alloc_uid_keyring(struct user_struct *up, struct task_struct *ctx);
// The uid's last user record in the host's user namespace went: its user
// keyrings in every environment go with it.
KAPI void key_uid_gone(uid_t uid);

// ---- the system calls ----
KAPI asmlinkage long sys_add_key(const char *type, const char *description, const void *payload, size_t plen,
		      key_serial_t ringid);
KAPI asmlinkage long sys_request_key(const char *type, const char *description, const char *callout_info,
			  key_serial_t destringid);
KAPI asmlinkage long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
