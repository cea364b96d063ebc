// The keyrings of tasks: thread, process and session keyrings and the two
// user keyrings of each (environment, uid); the search of a task's
// keyrings with possession, the resolution of the identifiers user space
// passes (lookup_user_key), joining a session keyring, and the hooks that
// fork, exec, exit and identity changes call.
#include "internal.h"
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/ve.h>
#include <kavix/workqueue.h>
#include <kavix/user_namespace.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>

namespace {

DEFINE_MUTEX(key_session_mutex);

char root_user_keyring_name[] = "_uid.0";
char root_session_keyring_name[] = "_uid_ses.0";

} // namespace

// The host root's two keyrings exist from boot (key_init enters them).
#define BOOT_KEYRING(var, nr, name)                                                 \
	struct key var = {                                                          \
		.usage = ATOMIC_INIT(1),                                             \
		.serial = nr,                                                        \
		.serial_link = {},                                                   \
		.type = &key_type_keyring,                                           \
		.sem = __RWSEM_INITIALIZER(var.sem),                                 \
		.owner = &root_key_user,                                             \
		.security = nullptr,                                                 \
		.expiry = 0,                                                         \
		.uid = 0,                                                            \
		.gid = 0,                                                            \
		.perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,              \
		.quota_len = 0,                                                      \
		.data_len = 16,                                                      \
		.flags = 1UL << KEY_FLAG_INSTANTIATED,                               \
		.description = name,                                                 \
		.type_data = {},                                                     \
		.payload = {},                                                       \
	}
BOOT_KEYRING(root_user_keyring, 2, root_user_keyring_name);
BOOT_KEYRING(root_session_keyring, 1, root_session_keyring_name);
#undef BOOT_KEYRING

// ---- user keyrings ----------------------------------------------------------------

namespace {

// The pair of user keyrings of uid in the record's environment, made once
// (key_user_keyring_mutex held): "_uid.%u" is linked into "_uid_ses.%u",
// both owned by the uid and counted in its quota.
int make_user_keyrings(struct key_user *user, uid_t uid, struct task_struct *ctx)
{
	if (user->uid_keyring)
		return 0;
	char buf[20];
	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	struct key *ses = keyring_alloc(buf, uid, (gid_t)-1, ctx, KEY_ALLOC_IN_QUOTA, nullptr);
	if (IS_ERR(ses))
		return (int)PTR_ERR(ses);
	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	struct key *uid_ring = keyring_alloc(buf, uid, (gid_t)-1, ctx, KEY_ALLOC_IN_QUOTA, ses);
	if (IS_ERR(uid_ring)) {
		key_put(ses);
		return (int)PTR_ERR(uid_ring);
	}
	user->session_keyring = ses;
	user->uid_keyring = uid_ring;
	return 0;
}

} // namespace

// A new user record gets its keyrings in the creating task's environment
// at once; in another environment they are made on first use there.
KAPI int alloc_uid_keyring(struct user_struct *up, struct task_struct *ctx)
{
	struct key_user *user = key_user_lookup(up->uid, ctx->ve_task_info.exec_env);
	if (!user)
		return -ENOMEM;
	int ret;
	{
		MutexGuard guard(&key_user_keyring_mutex);
		ret = make_user_keyrings(user, up->uid, ctx);
	}
	key_user_put(user);
	return ret;
}

KAPI int get_user_keyrings(struct task_struct *tsk, struct key **uid_keyring, struct key **session_keyring)
{
	struct key_user *user = key_user_lookup(tsk->uid, tsk->ve_task_info.exec_env);
	if (!user)
		return -ENOMEM;
	int ret;
	{
		MutexGuard guard(&key_user_keyring_mutex);
		ret = make_user_keyrings(user, tsk->uid, tsk);
		if (!ret) {
			if (uid_keyring)
				*uid_keyring = key_get(user->uid_keyring);
			if (session_keyring)
				*session_keyring = key_get(user->session_keyring);
		}
	}
	key_user_put(user);
	return ret;
}

namespace {

// The user keyrings of uids no process has any more, in every
// environment: they and their record would otherwise hold each other.
void key_user_reap(struct work_struct *)
{
	MutexGuard guard(&key_user_keyring_mutex);
	for (;;) {
		struct key *drop[2] = {nullptr, nullptr};
		{
			SpinGuard lock(&key_user_lock);
			for (struct rb_node *n = rb_first(&key_user_tree); n; n = rb_next(n)) {
				struct key_user *user = rb_entry(n, struct key_user, node);
				if (user == &root_key_user || !user->uid_keyring)
					continue;
				struct user_struct *up = find_user(user->uid);
				if (up) {
					free_uid(up);
					continue;
				}
				drop[0] = user->uid_keyring;
				drop[1] = user->session_keyring;
				user->uid_keyring = user->session_keyring = nullptr;
				break;
			}
		}
		if (!drop[0])
			return;
		// Dropped outside the tree's lock: the last put of a record takes it.
		key_put(drop[0]);
		key_put(drop[1]);
	}
}

DECLARE_WORK(key_user_reap_work, key_user_reap);

} // namespace

// Called from anywhere free_uid is, interrupts included: the reaping is
// left to the shared workqueue.
KAPI void key_uid_gone(uid_t) { schedule_work(&key_user_reap_work); }

// ---- task keyrings ----------------------------------------------------------------

KAPI int install_thread_keyring(struct task_struct *tsk)
{
	char buf[20];
	snprintf(buf, sizeof(buf), "_tid.%u", tsk->pid);
	struct key *keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	struct key *old;
	{
		SpinGuard guard(&tsk->alloc_lock);
		old = tsk->thread_keyring;
		tsk->thread_keyring = keyring;
	}
	key_put(old);
	return 0;
}

KAPI int install_process_keyring(struct task_struct *tsk)
{
	if (tsk->signal->process_keyring)
		return 0;
	char buf[20];
	snprintf(buf, sizeof(buf), "_pid.%u", tsk->tgid);
	struct key *keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	{
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		// Another thread may have won meanwhile.
		if (!tsk->signal->process_keyring) {
			tsk->signal->process_keyring = keyring;
			keyring = nullptr;
		}
	}
	key_put(keyring);
	return 0;
}

KAPI int install_session_keyring(struct task_struct *tsk, struct key *keyring)
{
	if (!keyring) {
		char buf[20];
		snprintf(buf, sizeof(buf), "_ses.%u", tsk->tgid);
		unsigned long flags = tsk->signal->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc(buf, tsk->uid, tsk->gid, tsk, flags, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	struct key *old;
	{
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		old = tsk->signal->session_keyring;
		rcu_assign_pointer(tsk->signal->session_keyring, keyring);
	}
	// Readers found the old one under RCU.
	if (old) {
		synchronize_rcu();
		key_put(old);
	}
	return 0;
}

// ---- hooks --------------------------------------------------------------------------

KAPI int copy_thread_group_keys(struct task_struct *tsk)
{
	tsk->signal->process_keyring = nullptr;
	rcu_read_lock();
	tsk->signal->session_keyring = key_get(rcu_dereference(current->signal->session_keyring));
	rcu_read_unlock();
	return 0;
}

KAPI int copy_keys(unsigned long, struct task_struct *tsk)
{
	tsk->thread_keyring = nullptr;
	key_get(tsk->request_key_auth);
	return 0;
}

KAPI void exit_thread_group_keys(struct signal_struct *tg)
{
	key_put(tg->session_keyring);
	key_put(tg->process_keyring);
}

// Most tasks hold neither key: the tests spare the calls.
KAPI void exit_keys(struct task_struct *tsk)
{
	if (tsk->thread_keyring)
		key_put(tsk->thread_keyring);
	if (tsk->request_key_auth)
		key_put(tsk->request_key_auth);
}

KAPI int exec_keys(struct task_struct *tsk)
{
	struct key *old;
	{
		SpinGuard guard(&tsk->alloc_lock);
		old = tsk->thread_keyring;
		tsk->thread_keyring = nullptr;
	}
	key_put(old);
	{
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		old = tsk->signal->process_keyring;
		tsk->signal->process_keyring = nullptr;
	}
	key_put(old);
	return 0;
}

KAPI int suid_keys(struct task_struct *) { return 0; }

KAPI void key_fsuid_changed(struct task_struct *tsk)
{
	if (struct key *keyring = tsk->thread_keyring) {
		WriteSemGuard guard(&keyring->sem);
		keyring->uid = tsk->fsuid;
	}
}

KAPI void key_fsgid_changed(struct task_struct *tsk)
{
	if (struct key *keyring = tsk->thread_keyring) {
		WriteSemGuard guard(&keyring->sem);
		keyring->gid = tsk->fsgid;
	}
}

// ---- searching a task's keyrings -------------------------------------------------------

namespace {

// Folds one search's answer into the overall one: a negative key beats
// nothing found, which beats any other error.
struct search_answer {
	key_ref_t ret = nullptr;
	key_ref_t err = (key_ref_t)ERR_PTR(-EAGAIN);
	void fold(key_ref_t key_ref)
	{
		switch (PTR_ERR(key_ref)) {
		case -EAGAIN:
			if (!ret)
				ret = key_ref;
			break;
		case -ENOKEY:
			ret = key_ref;
			break;
		default:
			err = key_ref;
			break;
		}
	}
	key_ref_t result() const { return ret ? ret : err; }
};

} // namespace

KAPI key_ref_t search_process_keyrings(struct key_type *type, const void *description, key_match_func_t match,
				       struct task_struct *context)
{
	search_answer answer;
	key_ref_t key_ref;
	// True when keyring holds the key: key_ref is the answer then.
	auto found_in = [&](struct key *keyring) {
		key_ref = keyring_search_aux(make_key_ref(keyring, 1), context, type, description, match);
		if (IS_ERR(key_ref))
			answer.fold(key_ref);
		return !IS_ERR(key_ref);
	};
	if (context->thread_keyring && found_in(context->thread_keyring))
		return key_ref;
	if (context->signal->process_keyring && found_in(context->signal->process_keyring))
		return key_ref;
	// The session keyring, or the user session keyring for a task with none.
	struct key *session = nullptr;
	if (context->signal->session_keyring) {
		rcu_read_lock();
		session = key_get(rcu_dereference(context->signal->session_keyring));
		rcu_read_unlock();
	} else if (int ret = get_user_keyrings(context, nullptr, &session)) {
		answer.fold((key_ref_t)ERR_PTR(ret));
	}
	if (session) {
		bool found = found_in(session);
		key_put(session);
		if (found)
			return key_ref;
	}
	// An upcall program searches the keyrings of the task it builds a key
	// for too, but authorisation keys are not reached that way.
	struct key *authkey = context->request_key_auth;
	if (authkey && context == current && type != &key_type_request_key_auth) {
		ReadSemGuard guard(&authkey->sem);
		if (key_validate(authkey) == 0) {
			auto *rka = (struct request_key_auth *)authkey->payload.data;
			key_ref = search_process_keyrings(type, description, match, rka->context);
			if (!IS_ERR(key_ref))
				return key_ref;
			answer.fold(key_ref);
		}
	}
	return answer.result();
}

namespace {

int lookup_user_key_possessed(const struct key *key, const void *target) { return key == target; }

} // namespace

KAPI key_ref_t lookup_user_key(struct task_struct *context, key_serial_t id, int create, int partial,
			       key_perm_t perm)
{
	if (!context)
		context = current;
	key_ref_t key_ref = (key_ref_t)ERR_PTR(-ENOKEY);
	struct key *key;
	int ret;
	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
		if (!context->thread_keyring) {
			if (!create || install_thread_keyring(context) < 0)
				return key_ref;
		}
		key = key_get(context->thread_keyring);
		key_ref = make_key_ref(key, 1);
		break;
	case KEY_SPEC_PROCESS_KEYRING:
		if (!context->signal->process_keyring) {
			if (!create || install_process_keyring(context) < 0)
				return key_ref;
		}
		key = key_get(context->signal->process_keyring);
		key_ref = make_key_ref(key, 1);
		break;
	case KEY_SPEC_SESSION_KEYRING:
		// A task without a session keyring gets the user session
		// keyring as its own, whatever create says.
		if (!context->signal->session_keyring) {
			struct key *session;
			if (get_user_keyrings(context, nullptr, &session) < 0)
				return key_ref;
			ret = install_session_keyring(context, session);
			key_put(session);
			if (ret < 0)
				return key_ref;
		}
		rcu_read_lock();
		key = key_get(rcu_dereference(context->signal->session_keyring));
		rcu_read_unlock();
		key_ref = make_key_ref(key, 1);
		break;
	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING: {
		struct key *uid, *session;
		if (get_user_keyrings(context, &uid, &session) < 0)
			return key_ref;
		key = id == KEY_SPEC_USER_KEYRING ? uid : session;
		key_put(id == KEY_SPEC_USER_KEYRING ? session : uid);
		key_ref = make_key_ref(key, 1);
		break;
	}
	case KEY_SPEC_GROUP_KEYRING:
		return key_ref;
	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = context->request_key_auth;
		if (!key)
			return key_ref;
		key_get(key);
		key_ref = make_key_ref(key, 1);
		break;
	default:
		if (id < 1)
			return (key_ref_t)ERR_PTR(-EINVAL);
		key = key_lookup(id);
		if (IS_ERR(key))
			return (key_ref_t)key;
		key_ref = make_key_ref(key, 0);
		// Possessed when the task's own keyrings reach this very key.
		{
			key_ref_t skey_ref = search_process_keyrings(key->type, key, lookup_user_key_possessed, context);
			if (!IS_ERR(skey_ref)) {
				key_put(key);
				key_ref = skey_ref;
			}
		}
		break;
	}

	if (!partial) {
		ret = wait_for_key_construction(key, true);
		if (ret == -ERESTARTSYS || (ret < 0 && perm))
			goto invalid_key;
	} else if (perm) {
		ret = key_validate(key);
		if (ret < 0)
			goto invalid_key;
	}
	ret = -EIO;
	if (!partial && !test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
		goto invalid_key;
	ret = key_task_permission(key_ref, context, perm);
	if (ret < 0)
		goto invalid_key;
	return key_ref;

invalid_key:
	key_ref_put(key_ref);
	return (key_ref_t)ERR_PTR(ret);
}

KAPI long join_session_keyring(const char *name)
{
	struct task_struct *tsk = current;
	long ret;
	if (!name) {
		ret = install_session_keyring(tsk, nullptr);
		if (ret < 0)
			return ret;
		rcu_read_lock();
		ret = rcu_dereference(tsk->signal->session_keyring)->serial;
		rcu_read_unlock();
		return ret;
	}
	MutexGuard guard(&key_session_mutex);
	struct key *keyring = find_keyring_by_name(name, 0);
	if (PTR_ERR(keyring) == -ENOKEY)
		keyring = keyring_alloc(name, tsk->uid, tsk->gid, tsk, KEY_ALLOC_IN_QUOTA, nullptr);
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	ret = install_session_keyring(tsk, keyring);
	if (ret == 0)
		ret = keyring->serial;
	key_put(keyring);
	return ret;
}
