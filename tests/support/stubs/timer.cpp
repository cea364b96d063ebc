// The timer wheel for units that arm a timer the test never lets expire.
#include "hosted.h"
#include <kavix/timer.h>

extern "C" {
void init_timer(struct timer_list *timer) {}
int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
}
