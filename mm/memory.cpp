// Page tables of user address spaces and the count of physical pages.
#include <kavix/start_kernel.h>

unsigned long num_physpages;
