// A DMA engine for the TCP tests (see fake_dma.cpp): one channel whose
// copies are done at once, synchronously, while its completions may be
// held back to stand for copies still running.
#pragma once
#include <kavix/dmaengine.h>
#include <cstddef>

namespace fakedma {
extern struct dma_chan chan;
extern bool hold;              // completions wait for release()
extern int copies;             // copies made through the channel
extern size_t bytes;           // bytes they moved
extern int pins, unpins;       // pinned lists handed out and given back
extern int polls;              // completion queries
extern int grace_periods;      // synchronize_rcu calls
extern void (*on_grace_period)(); // run inside each
// Completes every copy issued so far.
void release();
} // namespace fakedma
