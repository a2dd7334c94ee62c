// The udev monitor thread: block-disk events wake the client scan and
// re-probe the devices.
#ifndef ZELMIR_AGENT_QORCD_QOR_UDEV_H
#define ZELMIR_AGENT_QORCD_QOR_UDEV_H

// Never returns; ends the working process with status 1 when udev cannot be
// reached.
void* _udev_monitor_thread(void* arg);

// Asks for zel_device_probe_all(1) on the probe's own thread and returns at
// once: one probe at a time, and one asked for while it runs follows it.
void qor_probe_devices();

#endif  // ZELMIR_AGENT_QORCD_QOR_UDEV_H
