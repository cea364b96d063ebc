// The sysfs side of an environment's network, as a container's control
// code sets it up (here without a sysfs instance of its own): class and
// device sets of its own and a "net" class with the read-only attribute
// table, so its devices (its "lo" first) never meet the host's names.
#pragma once

#include <kavix/device.h>
#include <kavix/kobject.h>
#include <kavix/netdevice.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/ve.h>

struct env_net_sysfs {
	struct kset classes, class_objs, devs;
	struct dev_class net;
};

// Gives ve its own sets and net class; false when the class did not register.
static inline bool env_net_sysfs_start(struct ve_struct *ve, struct env_net_sysfs *s)
{
	memset(s, 0, sizeof(*s));
	struct {
		struct kset *mine;
		const struct kset *host;
		const char *name;
	} sets[] = {{&s->classes, &class_subsys, "class"},
		    {&s->class_objs, &class_obj_subsys, "class_obj"},
		    {&s->devs, &devices_subsys, "devices"}};
	for (auto &set : sets) {
		set.mine->ktype = set.host->ktype;
		set.mine->uevent_ops = set.host->uevent_ops;
		kset_init(set.mine);
		if (kobject_set_name(&set.mine->kobj, "%s", set.name))
			return false;
	}
	ve->sysfs_sb = nullptr;
	ve->_sysfs_root = nullptr;
	ve->class_subsys = &s->classes;
	ve->class_obj_subsys = &s->class_objs;
	ve->devices_subsys = &s->devs;
	const struct dev_class *host = get_ve0()->net_class;
	s->net.name = host->name;
	s->net.dev_attrs = ve_net_class_attributes;
	s->net.dev_uevent = host->dev_uevent;
	s->net.dev_release = host->dev_release;
	ExecEnvGuard as(ve);
	if (class_register(&s->net))
		return false;
	ve->net_class = &s->net;
	return true;
}

// After the environment's namespace is gone.
static inline void env_net_sysfs_stop(struct ve_struct *ve, struct env_net_sysfs *s)
{
	ExecEnvGuard as(ve);
	class_unregister(&s->net);
	ve->net_class = nullptr;
}
