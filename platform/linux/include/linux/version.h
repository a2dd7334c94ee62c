/*
 * Gives the simulated kernel's version as 2.6.32, packed as usual.
 */
#ifndef _SIM_LINUX_VERSION_H
#define _SIM_LINUX_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 32)
#define UTS_RELEASE "2.6.32-sim"
#endif
