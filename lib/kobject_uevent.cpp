// uevents: the KEY=value announcement of a kobject's change, handed to the
// hotplug helper program (and to netlink listeners once sockets exist).
#include <kavix/kobject.h>
#include <kavix/kmod.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/bug.h>
#include <stdarg.h>

// Turns a kobject's change into KEY=value strings and starts the helper program with them as its
// environment. kobject_uevent_env climbs from the object to the nearest one that has a kset, whose
// ops may filter, name and extend the event. add_uevent_var packs the strings into one zeroed
// kobj_uevent_env, which is freed after the helper call has returned. uevent_seqnum is shared by
// all events and raised under sequence_lock.
u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
const char *const kobject_actions[KOBJ_MAX] = {"add", "remove", "change", "move",
						  "start", "stop", "online", "offline"};

namespace {
DEFINE_SPINLOCK(sequence_lock);
} // namespace

KAPI int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	// One trailing newline or NUL is dropped, so "add\n" with count 4 is matched as three
	// characters.
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	for (int a = 0; a < KOBJ_MAX; a++) {
		if (strncmp(kobject_actions[a], buf, count) != 0)
			continue;
		// The prefix compare alone would take "on" for "online"; the table's word has to end
		// exactly at count.
		if (kobject_actions[a][count] != '\0')
			continue;
		*type = (enum kobject_action)a;
		return 0;
	}
	return -EINVAL;
}

KAPI int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		printk(KERN_ERR "add_uevent_var: too many keys\n");
		WARN_ON(1);
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
	va_end(args);
	// vsnprintf returns the full length without the NUL: with 10 bytes left, 9 characters fit and
	// 10 are refused. Neither envp_idx nor buflen has moved by then, so the earlier strings stay
	// intact.
	if (len >= (int)sizeof(env->buf) - env->buflen) {
		printk(KERN_ERR "add_uevent_var: buffer size too small\n");
		WARN_ON(1);
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

KAPI int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_actions[action];
	struct kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;
	struct kset *kset = top_kobj->kset;
	const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

	// A filtered event counts as success.
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;
	const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
							       : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	int retval = -ENOENT;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto exit;
	// The chain stops at the first failure and leaves its error in retval for the exit path.
	if ((retval = add_uevent_var(env, "ACTION=%s", action_string)) ||
	    (retval = add_uevent_var(env, "DEVPATH=%s", devpath)) ||
	    (retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem)))
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval)
			goto exit;
	}
	{
		u64 seq;
		spin_lock(&sequence_lock);
		// The number is used up even if a later step fails, so the sequence can have gaps.
		seq = ++uevent_seqnum;
		spin_unlock(&sequence_lock);
		retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)seq);
		if (retval)
			goto exit;
	}
	// Netlink delivery joins here once the kernel has sockets.

	if (uevent_helper[0]) {
		char *argv[3];
		argv[0] = uevent_helper;
		argv[1] = (char *)subsystem;
		argv[2] = nullptr;
		if ((retval = add_uevent_var(env, "HOME=/")) ||
		    (retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin")))
			goto exit;
		env->envp[env->envp_idx] = nullptr;
		// The helper's own failure is its business, not the event's.
		(void)call_usermodehelper(argv[0], argv, env->envp, UMH_WAIT_EXEC);
	}
exit:
	// Success comes through here as well; devpath is null if no path could be built, which kfree
	// accepts.
	kfree(devpath);
	kfree(env);
	return retval;
}

KAPI int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

// Netlink sockets do not exist yet: events reach the helper only.
KAPI int __init kobject_uevent_init(void) { return 0; }
