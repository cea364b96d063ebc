// What the NE2000 test driver exports to the frame test module.
#pragma once

struct net_device;

// The device of card i (0 or 1), or none.
extern "C" struct net_device *ne2k_card(int i);
