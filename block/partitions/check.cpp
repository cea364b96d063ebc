// A disk's table as the formats see it: each parser in turn reads what
// it needs and fills the slots of one result; the first that recognises
// the disk wins.
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/err.h>
#include "check.h"

int warn_no_part = 1;

typedef int (*partition_parser)(struct parsed_partitions *, struct block_device *);

static constexpr partition_parser check_part[] = {
	efi_partition,	 sgi_partition,	  msdos_partition, osf_partition, sun_partition,
	amiga_partition, mac_partition, karma_partition, nullptr,
};

KAPI struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
	auto *state = (struct parsed_partitions *)kmalloc(sizeof(struct parsed_partitions), GFP_KERNEL);
	if (!state)
		return nullptr;
	disk_name(hd, 0, state->name);
	printk(KERN_INFO " %s:", state->name);
	if (isdigit((unsigned char)state->name[strlen(state->name) - 1]))
		snprintf(state->name, BDEVNAME_SIZE, "p");
	state->limit = hd->minors;
	int err = 0;
	for (int i = 0; check_part[i]; i++) {
		memset(&state->parts, 0, sizeof(state->parts));
		state->next = 0;
		const int res = check_part[i](state, bdev);
		if (res > 0)
			return state;
		if (res < 0)
			err = res;
	}
	if (!err)
		printk(" unknown partition table\n");
	else if (warn_no_part)
		printk(" unable to read partition table\n");
	kfree(state);
	return err ? (struct parsed_partitions *)ERR_PTR(-EIO) : nullptr;
}
