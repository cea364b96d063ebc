// Taking ranges of page blocks away from the allocator: isolated blocks keep
// their free pages on the Isolate lists, where no allocation finds them.
#pragma once

#include <kavix/compiler.h>

KAPI int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
KAPI int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
KAPI int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn);
