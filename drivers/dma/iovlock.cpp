// Pinned user buffers for DMA copies: the pages behind an iovec, held
// so a channel may write into them while the reader waits, and the copies
// into them, cut at page boundaries. Scaffolding for the DMA-engine work,
// whose channels are the only callers that pass one here.
#include <kavix/dmaengine.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/socket.h>
#include <kavix/highmem.h>
#include <kavix/rwsem.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

static int num_pages_spanned(const struct iovec *iov)
{
	unsigned long start = (unsigned long)iov->iov_base & PAGE_MASK;
	unsigned long end = PAGE_ALIGN((unsigned long)iov->iov_base + iov->iov_len);
	return (int)((end - start) >> PAGE_SHIFT);
}

static void unpin_entries(struct dma_pinned_list *list, bool dirty)
{
	for (int i = 0; i < list->nr_iovecs; i++) {
		struct dma_page_list *pl = &list->page_list[i];
		for (int j = 0; j < pl->nr_pages; j++) {
			if (dirty)
				set_page_dirty_lock(pl->pages[j]);
			put_page(pl->pages[j]);
		}
	}
}

KAPI struct dma_pinned_list *dma_pin_iovec_pages(struct iovec *iov, size_t len)
{
	// Kernel buffers need no pinning.
	if (segment_eq(get_fs(), KERNEL_DS))
		return nullptr;
	int nr_iovecs = 0, nr_pages = 0;
	size_t covered = 0;
	do {
		covered += iov[nr_iovecs].iov_len;
		nr_pages += num_pages_spanned(&iov[nr_iovecs]);
		nr_iovecs++;
	} while (covered < len);
	struct dma_pinned_list *list;
	list = static_cast<struct dma_pinned_list *>(
		kmalloc(sizeof(struct dma_pinned_list) + nr_iovecs * sizeof(struct dma_page_list) + nr_pages * sizeof(struct page *),
			GFP_KERNEL));
	if (!list)
		return static_cast<struct dma_pinned_list *>(ERR_PTR(-ENOMEM));
	auto **pages = reinterpret_cast<struct page **>(&list->page_list[nr_iovecs]);
	list->nr_iovecs = 0;
	long err = 0;
	for (int i = 0; i < nr_iovecs; i++) {
		struct dma_page_list *pl = &list->page_list[i];
		if (!access_ok(VERIFY_WRITE, iov[i].iov_base, iov[i].iov_len)) {
			err = -EFAULT;
			break;
		}
		pl->nr_pages = num_pages_spanned(&iov[i]);
		pl->base_address = static_cast<char *>(iov[i].iov_base);
		pl->pages = pages;
		int got;
		{
			ReadSemGuard guard(&current->mm->mmap_sem);
			got = get_user_pages(current, current->mm, (unsigned long)iov[i].iov_base, pl->nr_pages, 1, 0,
					     pl->pages, nullptr);
		}
		list->nr_iovecs = i + 1;
		if (got != pl->nr_pages) {
			pl->nr_pages = got > 0 ? got : 0;
			err = -ENOMEM;
			break;
		}
		pages += pl->nr_pages;
	}
	if (err) {
		unpin_entries(list, false);
		kfree(list);
		return static_cast<struct dma_pinned_list *>(ERR_PTR(err));
	}
	return list;
}

KAPI void dma_unpin_iovec_pages(struct dma_pinned_list *pinned_list)
{
	if (!pinned_list)
		return;
	unpin_entries(pinned_list, true);
	kfree(pinned_list);
}

// Copies len bytes to the pinned pages behind iov in pieces that stay
// within one page and one element, each by copy(page, offset, done, n);
// the elements advance as user copies do. The cookie of the last piece,
// or -EFAULT when the elements run out.
template <typename Copy> static dma_cookie_t copy_to_pinned(struct iovec *iov, struct dma_pinned_list *pinned_list,
							    size_t len, Copy copy)
{
	dma_cookie_t cookie = 0;
	size_t done = 0;
	for (int i = 0; i < pinned_list->nr_iovecs && done < len; i++) {
		struct dma_page_list *pl = &pinned_list->page_list[i];
		while (iov[i].iov_len && done < len) {
			unsigned long at = (unsigned long)iov[i].iov_base;
			unsigned long page_index = (at >> PAGE_SHIFT) - ((unsigned long)pl->base_address >> PAGE_SHIFT);
			unsigned int offset = (unsigned int)(at & ~PAGE_MASK);
			size_t n = PAGE_SIZE - offset;
			if (n > iov[i].iov_len)
				n = iov[i].iov_len;
			if (n > len - done)
				n = len - done;
			cookie = copy(pl->pages[page_index], offset, done, n);
			if (cookie < 0)
				return cookie;
			iov[i].iov_base = (char *)iov[i].iov_base + n;
			iov[i].iov_len -= n;
			done += n;
		}
	}
	return done == len ? cookie : -EFAULT;
}

KAPI dma_cookie_t dma_memcpy_to_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
				      unsigned char *kdata, size_t len)
{
	if (!chan || !pinned_list)
		return memcpy_toiovec(iov, kdata, (int)len);
	return copy_to_pinned(iov, pinned_list, len, [&](struct page *page, unsigned int offset, size_t done, size_t n) {
		return chan->device->device_memcpy_buf_to_pg(chan, page, offset, kdata + done, n);
	});
}

KAPI dma_cookie_t dma_memcpy_pg_to_iovec(struct dma_chan *chan, struct iovec *iov,
					 struct dma_pinned_list *pinned_list, struct page *page, unsigned int offset,
					 size_t len)
{
	if (!chan || !pinned_list) {
		u8 *vaddr = (u8 *)kmap(page);
		int err = memcpy_toiovec(iov, vaddr + offset, (int)len);
		kunmap(page);
		return err;
	}
	return copy_to_pinned(iov, pinned_list, len, [&](struct page *dest, unsigned int dest_off, size_t done, size_t n) {
		return chan->device->device_memcpy_pg_to_pg(chan, dest, dest_off, page, offset + (unsigned int)done, n);
	});
}
