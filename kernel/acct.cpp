// BSD process accounting. Scaffolding: only the tunables of kernel.acct
// exist until accounting itself is built.
#include <kavix/acct.h>

// Resume at 4 % free, suspend at 2 %, check every 30 seconds.
int acct_parm[3] = {4, 2, 30};
