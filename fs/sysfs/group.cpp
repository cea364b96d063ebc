// Attribute groups: a set of attribute files made and removed together,
// optionally in a sub-directory of their own.
#include "sysfs.h"
#include <kavix/errno.h>

namespace {

// Removes the group's files by name, the first count of them (all: -1).
void remove_files(struct sysfs_dirent *dir_sd, const struct attribute_group *grp, int count = -1)
{
	for (struct attribute *const *attr = grp->attrs; *attr && count--; attr++)
		(void)sysfs_hash_and_remove(dir_sd, (*attr)->name);
}

// On failure only the files made here go again: a name that clashed
// belongs to someone else and stays.
int create_files(struct sysfs_dirent *dir_sd, const struct attribute_group *grp)
{
	int made = 0;
	for (struct attribute *const *attr = grp->attrs; *attr; attr++, made++) {
		int error = sysfs_add_file(dir_sd, *attr, SYSFS_KOBJ_ATTR);
		if (error) {
			remove_files(dir_sd, grp, made);
			return error;
		}
	}
	return 0;
}

} // namespace

KAPI int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!sysfs_sb_cur())
		return 0;
	BUG_ON(!kobj || !kobj->sd);
	struct sysfs_dirent *sd;
	if (grp->name) {
		int error = sysfs_create_subdir(kobj, grp->name, &sd);
		if (error)
			return error;
	} else {
		sd = kobj->sd;
	}
	sysfs_get(sd);
	int error = create_files(sd, grp);
	if (error && grp->name)
		sysfs_remove_subdir(sd);
	sysfs_put(sd);
	return error;
}

KAPI void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!sysfs_sb_cur())
		return;
	struct sysfs_dirent *dir_sd = kobj->sd;
	struct sysfs_dirent *sd;
	if (grp->name) {
		sd = sysfs_get_dirent(dir_sd, grp->name);
		BUG_ON(!sd);
	} else {
		sd = sysfs_get(dir_sd);
	}
	remove_files(sd, grp);
	if (grp->name)
		sysfs_remove_subdir(sd);
	sysfs_put(sd);
}
