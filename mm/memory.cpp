// The page-record array and the totals of physical memory that every other
// part reads; user address-space page tables join here with page faults.
#include <kavix/mm.h>
#include <kavix/start_kernel.h>

struct page *mem_map;
unsigned long max_mapnr;
unsigned long num_physpages;
void *high_memory;
