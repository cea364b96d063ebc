// Swap areas.
#include <kavix/mm.h>
#include <kavix/sysinfo.h>

// Filled in when swap areas are built: until then none can be switched on,
// so there is no swap space, free or in all.
unsigned long nr_swap_pages, total_swap_pages;

KAPI void si_swapinfo(struct sysinfo *val)
{
	val->freeswap = nr_swap_pages;
	val->totalswap = total_swap_pages;
}
