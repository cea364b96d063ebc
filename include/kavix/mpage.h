// Multi-page bio I/O for block-mapped file systems whose blocks of a page
// usually follow on disk: pages go into bios whole, without buffer heads,
// one bio growing across pages while their blocks keep following on.
#pragma once

#include <kavix/compiler.h>
#include <kavix/fs.h>

struct address_space;
struct list_head;
struct page;
struct writeback_control;

// The readpage and readpages operations: the pages end unlocked, uptodate
// or in error; always 0 (errors show in the pages).
KAPI int mpage_readpage(struct page *page, get_block_t *get_block);
KAPI int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
			 get_block_t *get_block);
// The writepages operation: a page that cannot go into a bio as it is
// goes to the mapping's writepage. Without get_block, writepage alone.
KAPI [[nodiscard]] int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc,
					get_block_t *get_block);
// One locked page: 0 once under writeback and unlocked, or -EAGAIN with
// the page still locked for the caller to write another way.
KAPI [[nodiscard]] int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
