// The version banner and the release string.
#include <kavix/vermagic.h>
#include <kavix/compiler.h>
#include <kavix/init.h>

#define KAVIX_COMPILE_BY "orvane"
#define KAVIX_COMPILE_HOST "build"
#define KAVIX_COMPILER "gcc version " __VERSION__
#define UTS_VERSION "#1 SMP"

KAPI const char kavix_banner[] = "Kavix version " UTS_RELEASE " (" KAVIX_COMPILE_BY "@" KAVIX_COMPILE_HOST ") (" KAVIX_COMPILER
				 ") " UTS_VERSION "\n";

// What /proc/version prints around the caller's system name, release and
// version.
KAPI const char kavix_proc_banner[] = "%s version %s (" KAVIX_COMPILE_BY "@" KAVIX_COMPILE_HOST ") (" KAVIX_COMPILER ") %s\n";
