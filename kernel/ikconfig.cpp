// /proc/config.gz: the build configuration, handed out exactly as stored,
// still compressed; readers unpack it themselves.
#include <kavix/ikconfig.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/errno.h>
#include <kavix/init.h>

namespace {

size_t config_gz_size() { return (size_t)(kernel_config_gz_end - kernel_config_gz); }

ssize_t ikconfig_read_current(struct file *, char *buf, size_t len, loff_t *offset)
{
	return simple_read_from_buffer(buf, len, offset, kernel_config_gz, config_gz_size());
}

const struct file_operations ikconfig_file_ops = {
	.read = ikconfig_read_current,
};

} // namespace

// Not boot-only: after ikconfig_cleanup it may make the entry again.
KAPI int ikconfig_init(void)
{
	struct proc_dir_entry *entry = create_proc_entry("config.gz", S_IFREG | 0444, &proc_root);
	if (!entry)
		return -ENOMEM;
	entry->proc_fops = &ikconfig_file_ops;
	entry->size = (loff_t)config_gz_size();
	return 0;
}
device_initcall(ikconfig_init);

// The unit's exit. Built in, the unit never ends and nothing calls it.
KAPI void ikconfig_cleanup(void) { remove_proc_entry("config.gz", &proc_root); }
