// The kernel's release and the version magic a module must carry in its
// .modinfo to be loaded: compared as a whole string, trailing blank included.
#pragma once

#define UTS_RELEASE "2.6.24-qsr006.2"
#define VERMAGIC_STRING UTS_RELEASE " SMP mod_unload 686 4KSTACKS "
