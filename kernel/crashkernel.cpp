// The "crashkernel=" option: how much memory to keep for a crash kernel and
// where, either one size (and base) or a list of sizes by the machine's RAM
// ("512M-2G:64M,2G-:128M@16M"). The architecture reserves what this finds.
#include <kavix/kexec.h>
#include <kavix/cmdline.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/bug.h>

// "size[@base]"
static int parse_crashkernel_simple(const char *cmdline, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur;
	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		printk(KERN_WARNING "crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@')
		*crash_base = memparse(cur + 1, &cur);
	return 0;
}

// "start-[end]:size[,...][@base]": the first range holding system_ram.
static int parse_crashkernel_mem(const char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	const char *cur = cmdline;
	char *tmp;
	do {
		unsigned long long start = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			printk(KERN_WARNING "crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long end = 0;
		bool has_end = *cur != ':';
		if (has_end) {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				printk(KERN_WARNING "crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			printk(KERN_WARNING "crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long size = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= system_ram) {
			printk(KERN_WARNING "crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (system_ram >= start && (!has_end || system_ram <= end)) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	return 0;
}

KAPI int parse_crashkernel(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			   unsigned long long *crash_base)
{
	BUG_ON(!crash_size || !crash_base);
	*crash_size = 0;
	*crash_base = 0;

	// The last occurrence counts, as with any option given twice.
	const char *ck_cmdline = nullptr;
	for (const char *p = strstr(cmdline, "crashkernel="); p; p = strstr(p + 1, "crashkernel="))
		ck_cmdline = p;
	if (!ck_cmdline)
		return -EINVAL;
	ck_cmdline += 12;

	// A ':' before the next space marks the list form.
	const char *first_space = strchr(ck_cmdline, ' ');
	const char *first_colon = strchr(ck_cmdline, ':');
	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}
