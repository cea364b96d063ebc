// See tracking_alloc.h.
#include "tracking_alloc.h"
#include <cstdlib>
#include <set>

namespace {
std::set<const void *> &blocks()
{
	// Built on first use, so an allocation made while other files' globals are being constructed
	// already finds it.
	static std::set<const void *> s;
	return s;
}
int bad, failing;

void *take(size_t n)
{
	if (failing > 0) {
		failing--;
		return nullptr;
	}
	void *p = calloc(1, n ? n : 1);
	blocks().insert(p);
	return p;
}
} // namespace

namespace tracking {
long live() { return (long)blocks().size(); }
int bad_frees() { return bad; }
void fail_next(int n) { failing = n; }
void reset() { bad = 0; failing = 0; }
} // namespace tracking

extern "C" {
void *kmalloc(size_t size, unsigned) { return take(size); }
void *kzalloc(size_t size, unsigned) { return take(size); }
void *__kmalloc(size_t size, unsigned) { return take(size); }
void kfree(const void *p)
{
	if (!p)
		return;
	// An unknown pointer is counted but not passed to free, so a double free leaves the heap
	// intact and the test can go on to report it.
	if (!blocks().erase(p)) {
		bad++;
		return;
	}
	free(const_cast<void *>(p));
}
}
