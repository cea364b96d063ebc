// Socket ioctl numbers the socket layer itself dispatches (user ABI).
#pragma once

#define FIOSETOWN 0x8901
#define SIOCSPGRP 0x8902
#define FIOGETOWN 0x8903
#define SIOCGPGRP 0x8904
#define SIOCGSTAMP 0x8906
#define SIOCGSTAMPNS 0x8907
#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCADDDLCI 0x8980
#define SIOCDELDLCI 0x8981
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#define SIOCBRADDBR 0x89a0
#define SIOCBRDELBR 0x89a1
#define SIOCDEVPRIVATE 0x89F0
#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST 0x8BFF
// Bytes sent and not yet consumed, and bytes waiting to be read.
#define SIOCOUTQ 0x5411
#define SIOCINQ 0x541B
