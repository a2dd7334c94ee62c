// The registry start-up that runs before the daemon serves anyone: the
// registry from "hmdev.conf", every volume re-found by its GUID, what the
// module holds beyond it stopped, the files rewritten when they differ from
// it, a boot image update still owed made, every runnable protection handed
// to the kernel module, and the option file read.
#ifndef ZELMIR_DAEMON_HM_STARTUP_H
#define ZELMIR_DAEMON_HM_STARTUP_H

void daemon_init(void);
void init_client_conf(void);
void hmdevs_check(void);
void add_hmdevs_to_kernel(void);
// Stops in the module every protection it holds that the registry does not
// (one named by the boot registry or a bitmap file); when "hmdev.conf" was
// not read whole it stops nothing and says what the module holds.
void stop_unknown_protections(void);

#endif  // ZELMIR_DAEMON_HM_STARTUP_H
