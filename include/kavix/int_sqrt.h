// Integer square root.
#pragma once

#include <kavix/compiler.h>

// The floor of the square root of x.
KAPI unsigned long int_sqrt(unsigned long x);
