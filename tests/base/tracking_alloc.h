// An allocator for the object-model tests: kmalloc/kzalloc/kfree over the C
// library's heap that remembers every live block, so a test can prove that
// nothing leaked and that nothing was freed twice or never allocated.
#pragma once
#include <cstddef>

namespace tracking {
long live();        // blocks allocated and not yet freed
int bad_frees();    // frees of blocks that were not live (double or wild)
void fail_next(int n);
void reset();       // forgets the counts (not the blocks)
} // namespace tracking
