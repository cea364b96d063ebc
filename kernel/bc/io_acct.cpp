// Per-beancounter I/O accounting.
#include <kavix/beancounter.h>

// Filled in when the I/O accounting is built: until then no page carries an
// I/O context, so a freed dirty page has none to release.
KAPI void ub_io_release_context(struct page *page, size_t bytes_dirty) {}
