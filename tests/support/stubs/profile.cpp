// Profiling for units tested without it: the tick's sample is dropped.
#include "hosted.h"
#include <kavix/profile.h>

void profile_tick(int type) {}
