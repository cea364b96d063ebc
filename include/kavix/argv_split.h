// Argument vectors for programs the kernel starts, split from a command text.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// Splits text at white space into a null-terminated array of separately
// allocated words; *argc (when given) receives the word count. Null when any
// allocation fails, with nothing left allocated.
KAPI char **argv_split(gfp_t gfp, const char *text, int *argc);
// Frees every word, then the array.
KAPI void argv_free(char **argv);
