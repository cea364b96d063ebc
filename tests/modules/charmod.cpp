// A character driver for major 125 that the module loader brings in when
// a node of the major is first opened: its alias names the major's request.
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/fs.h>
#include <kavix/cdev.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

MODULE_ALIAS("char-major-125-*");

namespace {

constexpr unsigned int CHARMOD_MAJOR = 125;
const char greeting[] = "charmod: hello\n";

ssize_t charmod_read(struct file *, char *buf, size_t count, loff_t *pos)
{
	if (*pos >= (loff_t)sizeof(greeting) - 1)
		return 0;
	size_t n = sizeof(greeting) - 1 - (size_t)*pos;
	if (n > count)
		n = count;
	if (copy_to_user(buf, greeting + *pos, n))
		return -EFAULT;
	*pos += n;
	return (ssize_t)n;
}

const struct file_operations charmod_fops = {
	.owner = THIS_MODULE,
	.read = charmod_read,
};

} // namespace

static int __init charmod_init(void) { return register_chrdev(CHARMOD_MAJOR, "charmod", &charmod_fops); }
static void charmod_exit(void) { unregister_chrdev(CHARMOD_MAJOR, "charmod"); }

module_init(charmod_init);
module_exit(charmod_exit);
