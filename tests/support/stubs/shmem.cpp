// tmpfs for units tested without it: no mapping is a tmpfs file's.
#include "hosted.h"
#include <kavix/shmem_fs.h>
#include <kavix/hugetlb.h>
#include <kavix/shm.h>
#include <kavix/errno.h>

int is_shmem_mapping(struct address_space *) { return 0; }
// Shared anonymous areas cannot be made.
int shmem_zero_setup(struct vm_area_struct *) { return -ENODEV; }
// Nor are there huge-page files or System V segments.
const struct file_operations hugetlbfs_file_operations = {};
int is_file_shm_hugepages(struct file *) { return 0; }
