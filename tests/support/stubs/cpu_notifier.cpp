// The CPU-hotplug chain for units tested without hotplug: no CPU ever comes
// or goes, so a registration is never called.
#include "hosted.h"
#include <kavix/notifier.h>

extern "C" int register_cpu_notifier(struct notifier_block *nb) { return 0; }
