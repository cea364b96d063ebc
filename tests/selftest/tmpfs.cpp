// tmpfs seen from inside: the shared-memory accounting of a file's
// beancounter (shmpages for the indices a file has set up, tmpfs_respages
// and physpages for its pages in memory), holes read without a charge, the
// lookup's limits, and everything given back when an unlinked file goes.
#include <kavix/selftest.h>
#include <kavix/shmem_fs.h>
#include <kavix/beancounter.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/dcache.h>
#include <kavix/err.h>

KSELFTEST_THREADS(tmpfs)
{
	struct user_beancounter *ub = get_exec_ub();
	struct user_beancounter *top = top_beancounter(ub);
	const unsigned long shm0 = top->parms[UB_SHMPAGES].held, res0 = ub->tmpfs_respages,
			    phys0 = ub->parms[UB_PHYSPAGES].held;

	struct file *f = shmem_file_setup("kt", 10 * PAGE_SIZE, 0);
	KT_EXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct dentry *dentry = f->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	KT_EXPECT(SHMEM_I(inode)->shmi_ub == ub);
	KT_EXPECT(is_shmem_mapping(inode->i_mapping));
	// The whole size is charged at creation.
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 10);

	static const unsigned long present[] = {0, 3, 9};
	for (unsigned long idx : present) {
		struct page *page = nullptr;
		KT_EXPECT_EQ(shmem_getpage(inode, idx, &page, SGP_CACHE, nullptr), 0);
		KT_EXPECT(page != nullptr && PageUptodate(page) && !PageLocked(page));
		if (page)
			put_page(page);
	}
	KT_EXPECT_EQ(ub->tmpfs_respages, res0 + 3);
	KT_EXPECT_EQ(ub->parms[UB_PHYSPAGES].held, phys0 + 3);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 3UL);

	struct page *page = nullptr;
	KT_EXPECT_EQ(shmem_getpage(inode, 10, &page, SGP_CACHE, nullptr), -EINVAL); // beyond the size
	KT_EXPECT_EQ(shmem_getpage(inode, SHMEM_MAX_INDEX, &page, SGP_WRITE, nullptr), -EFBIG);
	KT_EXPECT_EQ(shmem_getpage(inode, 5, &page, SGP_QUICK, nullptr), 0); // not in the cache
	KT_EXPECT(page == nullptr);

	// Shrinking gives back the pages and the charge of the indices cut.
	KT_EXPECT_EQ(do_truncate(dentry, 2 * PAGE_SIZE, 0, f), 0);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 2);
	KT_EXPECT_EQ(ub->tmpfs_respages, res0 + 1);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 1UL);

	// Growing sets nothing up, and reading holes that have no index pages
	// charges nothing, however often they are read.
	KT_EXPECT_EQ(do_truncate(dentry, 40 * PAGE_SIZE, 0, f), 0);
	for (int i = 0; i < 3; i++) {
		page = nullptr;
		KT_EXPECT_EQ(shmem_getpage(inode, 30, &page, SGP_READ, nullptr), 0);
		KT_EXPECT(page == nullptr);
	}
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 2);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 1UL);
	KT_EXPECT(SHMEM_I(inode)->i_indirect == nullptr);
	// Writing there sets the index up and charges up to that index.
	page = nullptr;
	KT_EXPECT_EQ(shmem_getpage(inode, 30, &page, SGP_WRITE, nullptr), 0);
	if (page)
		put_page(page);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 31);
	KT_EXPECT(SHMEM_I(inode)->i_indirect != nullptr);

	fput(f);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0);
	KT_EXPECT_EQ(ub->tmpfs_respages, res0);
	KT_EXPECT_EQ(ub->parms[UB_PHYSPAGES].held, phys0);
}
