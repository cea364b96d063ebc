// Delay accounting for units tested without it: no task has a delay record,
// so no wait is ever marked.
#include "hosted.h"
#include <kavix/delayacct.h>

void __delayacct_blkio_start(void) {}
void __delayacct_blkio_end(void) {}
