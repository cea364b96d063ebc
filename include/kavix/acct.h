// BSD process accounting's tunables: the free-space percentages at which
// accounting resumes and suspends, and the seconds between checks.
#pragma once

#include <kavix/compiler.h>

KAPI int acct_parm[3];
