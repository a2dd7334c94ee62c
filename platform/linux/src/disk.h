// Private: a simulated disk and its block device nodes, shared by the
// driver (disk.cc), the SCSI model (scsi.cc) and the host files (file.cc).
#ifndef SIMLINUX_DISK_H
#define SIMLINUX_DISK_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "sim/kernel.h"
#include "internal.h"

#include <linux/genhd.h>

// One block device node of a disk: the whole disk or a partition.
struct sim_node {
	struct block_device bdev;
	struct inode bd_inode;		// the device's own inode (i_size = its size)
	struct inode node_inode;	// the /dev node's inode (S_IFBLK, i_size 0)
	struct hd_struct part;		// the partition (the whole disk uses gendisk.part0)
	std::string name;
};

struct sim_disk {
	std::string name;
	std::string image;
	std::string guid;
	int fd = -1;
	uint64_t size = 0;
	unsigned major = 0, minor = 0;
	std::atomic<int> fail{simk::kFailNone};
	std::atomic<bool> offline{false};
	std::atomic<bool> dead{false};		// removed: every further I/O fails
	// A late-answering disk (simk::disk_delay); guarded by delay_mu in disk.cc,
	// delay_on also read without it first, so a disk with no rule takes no
	// shared lock per request.
	std::atomic<bool> delay_on{false};
	long delay_ms = 0;			// -1: until the rule is lifted
	bool delay_fail = false;
	unsigned long delay_lifts = 0;		// raised when the rule is lifted
	// Barriers (disk.cc): the requests taken and not yet completed, counted
	// per era; a barrier starts a new era and runs once the one before it
	// has drained, as 2.6.32's ordered sequence drains the queue.
	std::atomic<unsigned int> era{0};
	std::atomic<long> era_pending[2] = {0, 0};
	std::mutex barrier_mu;
	std::condition_variable barrier_cv;	// an era drained, under barrier_mu
	std::deque<struct bio *> barriers;	// waiting their turn, under barrier_mu
	bool barrier_running = false;		// a drainer thread works them, under barrier_mu
	bool held = false;			// in the held list; set under held_mu
	std::atomic<int> refs{1};		// the table's, opens, bios in flight
	simlinux::disk_io_fn io = nullptr;	// a host file system's I/O; null for an image
	struct gendisk gd;
	struct request_queue *queue = nullptr;
	std::vector<std::unique_ptr<sim_node>> nodes;	// [0] the whole disk
	// The SCSI model (scsi.cc).
	std::mutex scsi_mu;
	std::string knob = "none";
	std::vector<uint8_t> last_mode_select;
	// A hold on its SCSI commands (simk::scsi_delay), guarded by scsi.cc's
	// hold_mu, never scsi_mu: a held command holds no other.
	bool scsi_delay_on = false;
	long scsi_delay_ms = 0;			// -1: until the rule is lifted
	bool scsi_delay_fail = false;
	bool scsi_delay_honour = true;
	unsigned long scsi_delay_lifts = 0;	// raised when the rule is lifted
};

namespace simlinux {
// Runs fn with the disk that has the node NAME, holding a reference.
int with_scsi_disk(const std::string &name, const std::function<int(sim_disk *)> &fn);
}

#endif  // SIMLINUX_DISK_H
