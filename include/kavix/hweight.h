// Population counts: the number of set bits in a word.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

KAPI unsigned int hweight32(unsigned int w);
KAPI unsigned int hweight16(unsigned int w);
KAPI unsigned int hweight8(unsigned int w);
KAPI unsigned long hweight64(u64 w);
