// The entropy pool for units tested without it: interrupt timings are
// dropped.
#include "hosted.h"
#include <kavix/random.h>

extern "C" {
void rand_initialize_irq(int) {}
void add_interrupt_randomness(int) {}
}
