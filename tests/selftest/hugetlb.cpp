// Unlinked huge-page files, as System V shared memory makes them: a segment
// reserves its pages from the pool and charges the creator's locked
// shared-memory allowance, a segment larger than the pool is refused, and
// the reservation goes when the last reference to the file does. Huge
// pages are never looked up by address alone.
#include <kavix/selftest.h>
#include <kavix/hugetlb.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/user_namespace.h>
#include <kavix/err.h>

KSELFTEST_THREADS(hugetlb)
{
	// No lookup by address alone: follow_page must go on to the directory
	// entry for every address, huge-aligned or not, read or write.
	static const unsigned long addrs[] = {0, PAGE_SIZE, HPAGE_SIZE, HPAGE_SIZE + PAGE_SIZE, TASK_SIZE - 1};
	for (unsigned long a : addrs)
		for (int write = 0; write < 2; write++) {
			struct page *p = follow_huge_addr(current->mm, a, write);
			KT_EXPECT(IS_ERR(p) && PTR_ERR(p) == -EINVAL);
		}

	unsigned long old_pool = max_huge_pages;
	// One free page, whatever the boot asked for (the pool may also stay
	// empty on a small machine: then only the refusal is checked, and the
	// suite says it skipped the rest).
	unsigned long pool = set_max_huge_pages(1);
	KT_EXPECT(pool <= 1);
	unsigned long resv = resv_huge_pages, locked = current->user->locked_shm;

	struct file *f = hugetlb_file_setup("too-big", 2 * HPAGE_SIZE);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -ENOMEM);
	KT_EXPECT_EQ(resv_huge_pages, resv);
	KT_EXPECT_EQ(current->user->locked_shm, locked); // the charge went back

	if (pool != 1)
		KT_SKIP("no huge page for the pool");
	else {
		f = hugetlb_file_setup("segment", HPAGE_SIZE);
		KT_EXPECT(!IS_ERR(f));
		if (!IS_ERR(f)) {
			struct inode *inode = f->f_path.dentry->d_inode;
			KT_EXPECT_EQ(resv_huge_pages, resv + 1);
			KT_EXPECT_EQ(current->user->locked_shm, locked + (HPAGE_SIZE >> PAGE_SHIFT));
			KT_EXPECT(inode->i_nlink == 0 && inode->i_size == (loff_t)HPAGE_SIZE);
			KT_EXPECT(f->f_op == &hugetlbfs_file_operations);
			KT_EXPECT((f->f_mode & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE));
			fput(f);
			KT_EXPECT_EQ(resv_huge_pages, resv);
			// The segment's owner gives the allowance back when it
			// destroys the segment.
			user_shm_unlock(HPAGE_SIZE, current->user);
			KT_EXPECT_EQ(current->user->locked_shm, locked);
		}
	}
	max_huge_pages = set_max_huge_pages(old_pool);
	KT_EXPECT_EQ(max_huge_pages, old_pool);
}
