// The HPET as the tick's source. Its driver may not be in the image: then
// hpet_enable is a null weak reference and the PIT gives the tick.
#pragma once

#include <kavix/compiler.h>

KAPI int hpet_enable(void) __weak;
