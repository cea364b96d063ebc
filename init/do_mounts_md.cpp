// md arrays before the root is mounted: "md=" describes arrays to assemble
// (from their superblocks, or as linear/raid0 without), "raid=" turns off
// autodetection or makes autodetected arrays partitionable. md_run_setup
// issues the control calls through the array's device node.
#include <kavix/raid/md_k.h>
#include <kavix/cmdline.h>
#include <kavix/do_mounts.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>

enum { MAX_MD_SETUP = 256, BLKRRPART = 0x125f };

struct md_setup_arg {
	int minor;
	int partitioned;
	int level;
	int chunk;
	char *device_names;
};
static struct md_setup_arg md_setup_args[MAX_MD_SETUP];
static int md_setup_ents;
static int raid_noautodetect, raid_autopart;


static int __init md_setup(char *str)
{
	int minor, level, factor, fault, partitioned = 0;
	const char *pername = "";
	if (*str == 'd') {
		partitioned = 1;
		str++;
	}
	if (get_option(&str, &minor) != 2) {
		printk(KERN_WARNING "md: Too few arguments supplied to md=.\n");
		return 0;
	}
	char *str1 = str;
	int ent;
	for (ent = 0; ent < md_setup_ents; ent++)
		if (md_setup_args[ent].minor == minor && md_setup_args[ent].partitioned == partitioned) {
			printk(KERN_WARNING "md: md=%s%d, Specified more than once. Replacing previous definition.\n",
			       partitioned ? "d" : "", minor);
			break;
		}
	if (ent >= MAX_MD_SETUP) {
		printk(KERN_WARNING "md: md=%s%d - too many md initialisations\n", partitioned ? "d" : "", minor);
		return 0;
	}
	if (ent >= md_setup_ents)
		md_setup_ents++;
	switch (get_option(&str, &level)) {
	case 2:
		if (level == 0 || level == LEVEL_LINEAR) {
			if (get_option(&str, &factor) != 2 || get_option(&str, &fault) != 2) {
				printk(KERN_WARNING "md: Too few arguments supplied to md=.\n");
				return 0;
			}
			md_setup_args[ent].level = level;
			md_setup_args[ent].chunk = 1 << (factor + 12);
			pername = level == LEVEL_LINEAR ? "linear" : "raid0";
			break;
		}
		[[fallthrough]];
	case 1:
	case 0:
		md_setup_args[ent].level = LEVEL_NONE;
		pername = "super-block";
		str = str1;
		break;
	default:
		break;
	}
	printk(KERN_INFO "md: Will configure md%d (%s) from %s, below.\n", minor, pername, str);
	md_setup_args[ent].device_names = str;
	md_setup_args[ent].partitioned = partitioned;
	md_setup_args[ent].minor = minor;
	return 1;
}
__setup("md=", md_setup);

// A leading part of `word` (the empty text is one of every word).
static bool is_prefix(const char *text, size_t len, const char *word)
{
	return len <= strlen(word) && strncmp(text, word, len) == 0;
}

static int __init raid_setup(char *str)
{
	size_t len = strlen(str) + 1;
	size_t pos = 0;
	while (pos < len) {
		const char *comma = strchr(str + pos, ',');
		size_t wlen = comma ? (size_t)(comma - (str + pos)) : strlen(str + pos);
		if (is_prefix(str + pos, wlen, "noautodetect"))
			raid_noautodetect = 1;
		if (is_prefix(str + pos, wlen, "partitionable") || is_prefix(str + pos, wlen, "part"))
			raid_autopart = 1;
		pos += wlen + 1;
	}
	return 1;
}
__setup("raid=", raid_setup);

static void __init md_setup_drive(void)
{
	for (int ent = 0; ent < md_setup_ents; ent++) {
		struct md_setup_arg *a = &md_setup_args[ent];
		char name[16];
		dev_t devices[MD_SB_DISKS + 1];
		const dev_t dev = a->partitioned ? MKDEV((unsigned)mdp_major, (unsigned)a->minor << 6)
						 : MKDEV(MD_MAJOR, (unsigned)a->minor);
		snprintf(name, sizeof(name), "/dev/md%s%d", a->partitioned ? "_d" : "", a->minor);
		create_dev(name, dev);

		char *devname = a->device_names;
		int i;
		for (i = 0; i < MD_SB_DISKS && devname; i++) {
			char *p = strchr(devname, ',');
			if (p)
				*p++ = 0;
			dev_t d = name_to_dev_t(devname);
			if (strncmp(devname, "/dev/", 5) == 0)
				devname += 5;
			char comp_name[64];
			snprintf(comp_name, sizeof(comp_name), "/dev/%s", devname);
			struct kernel_stat64 st;
			if (sys_stat64(comp_name, &st) == 0 && S_ISBLK(st.st_mode))
				d = new_decode_dev((u32)st.st_rdev);
			if (!d) {
				printk(KERN_WARNING "md: Unknown device name: %s\n", devname);
				break;
			}
			devices[i] = d;
			devname = p;
		}
		devices[i] = 0;
		if (!i)
			continue;

		printk(KERN_INFO "md: Loading md%s%d: %s\n", a->partitioned ? "_d" : "", a->minor, a->device_names);
		int fd = (int)sys_open(name, 0, 0);
		if (fd < 0) {
			printk(KERN_ERR "md: open failed - cannot start array %s\n", name);
			continue;
		}
		if (sys_ioctl(fd, SET_ARRAY_INFO, 0) == -EBUSY) {
			printk(KERN_WARNING "md: Ignoring md=%d, already autodetected. (Use raid=noautodetect)\n",
			       a->minor);
			sys_close(fd);
			continue;
		}
		long err = 0;
		if (a->level != LEVEL_NONE) {
			mdu_array_info_t ainfo = {};
			ainfo.level = a->level;
			ainfo.size = 0;
			ainfo.nr_disks = 0;
			ainfo.raid_disks = i;
			ainfo.md_minor = a->minor;
			ainfo.not_persistent = 1;
			ainfo.state = 1 << MD_SB_CLEAN;
			ainfo.chunk_size = a->chunk;
			err = sys_ioctl(fd, SET_ARRAY_INFO, (unsigned long)&ainfo);
			for (int k = 0; !err && k < i; k++) {
				mdu_disk_info_t dinfo = {};
				dinfo.number = k;
				dinfo.raid_disk = k;
				dinfo.state = (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
				dinfo.major = (int)MAJOR(devices[k]);
				dinfo.minor = (int)MINOR(devices[k]);
				err = sys_ioctl(fd, ADD_NEW_DISK, (unsigned long)&dinfo);
			}
		} else {
			for (int k = 0; k < i; k++) {
				mdu_disk_info_t dinfo = {};
				dinfo.major = (int)MAJOR(devices[k]);
				dinfo.minor = (int)MINOR(devices[k]);
				sys_ioctl(fd, ADD_NEW_DISK, (unsigned long)&dinfo);
			}
		}
		if (!err)
			err = sys_ioctl(fd, RUN_ARRAY, 0);
		if (err)
			printk(KERN_WARNING "md: starting md%d failed\n", a->minor);
		else {
			// Partitions of a partitionable array appear on a re-read.
			sys_close(fd);
			fd = (int)sys_open(name, 0, 0);
			sys_ioctl(fd, BLKRRPART, 0);
		}
		sys_close(fd);
	}
}

KAPI void __init md_run_setup(void)
{
	create_dev("/dev/md0", MKDEV(MD_MAJOR, 0));
	if (raid_noautodetect)
		printk(KERN_INFO "md: Skipping autodetection of RAID arrays. (raid=noautodetect)\n");
	else {
		int fd = (int)sys_open("/dev/md0", 0, 0);
		if (fd >= 0) {
			sys_ioctl(fd, RAID_AUTORUN, raid_autopart);
			sys_close(fd);
		}
	}
	md_setup_drive();
}
