// /sys/kernel: the uevent counter, the hotplug helper's path and whether
// kexec images are loaded. The
// helper runs as host root on every uevent, so only the host's root may
// name it, whatever the file's mode lets a container see.
#include <kavix/kobject.h>
#include <kavix/sysfs.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/kexec.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/init.h>

KAPI bool uevent_helper_may_change(void) { return ve_is_super(get_exec_env()) && capable(CAP_SYS_ADMIN); }

namespace {

ssize_t uevent_seqnum_show(struct kset *, char *page) { return sprintf(page, "%llu\n", (unsigned long long)uevent_seqnum); }

ssize_t uevent_helper_show(struct kset *, char *page) { return sprintf(page, "%s\n", uevent_helper); }

ssize_t uevent_helper_store(struct kset *, const char *page, size_t count)
{
	if (!uevent_helper_may_change())
		return -EPERM;
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, page, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return count;
}

ssize_t kexec_loaded_show(struct kset *, char *page) { return sprintf(page, "%d\n", !!kexec_image); }

ssize_t kexec_crash_loaded_show(struct kset *, char *page) { return sprintf(page, "%d\n", !!kexec_crash_image); }

// Where the crash-dump information note is and how large its text may grow.
ssize_t vmcoreinfo_show(struct kset *, char *page)
{
	return sprintf(page, "%lx %x\n", paddr_vmcoreinfo_note(), (unsigned int)vmcoreinfo_max_size);
}

struct subsys_attribute uevent_seqnum_attr = {{"uevent_seqnum", nullptr, 0444}, uevent_seqnum_show, nullptr};
struct subsys_attribute uevent_helper_attr = {{"uevent_helper", nullptr, 0644}, uevent_helper_show,
					      uevent_helper_store};

struct subsys_attribute kexec_loaded_attr = {{"kexec_loaded", nullptr, 0444}, kexec_loaded_show, nullptr};
struct subsys_attribute kexec_crash_loaded_attr = {{"kexec_crash_loaded", nullptr, 0444}, kexec_crash_loaded_show,
						   nullptr};

struct subsys_attribute vmcoreinfo_attr = {{"vmcoreinfo", nullptr, 0444}, vmcoreinfo_show, nullptr};

struct attribute *kernel_attrs[] = {&uevent_seqnum_attr.attr, &uevent_helper_attr.attr, &kexec_loaded_attr.attr,
				    &kexec_crash_loaded_attr.attr, &vmcoreinfo_attr.attr, nullptr};
const struct attribute_group kernel_attr_group = {.name = nullptr, .attrs = kernel_attrs};

} // namespace

decl_subsys(kernel, nullptr, nullptr);

KAPI int __init ksysfs_init(void)
{
	int error = subsystem_register(&kernel_subsys);
	if (!error)
		error = sysfs_create_group(&kernel_subsys.kobj, &kernel_attr_group);
	return error;
}
core_initcall(ksysfs_init);
