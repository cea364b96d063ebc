// Clock-event notifications for units tested without the clock-event layer:
// they go nowhere.
#include "hosted.h"
#include <kavix/clockchips.h>

extern "C" void clockevents_notify(unsigned long reason, void *arg) {}
