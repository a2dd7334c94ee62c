// The SCSI model behind each disk, answering SG_IO as a real target would
// (it never enters the request queue, as SG_IO does not).  A disk with a
// GUID is a LUN of the maker's storage: vendor "UVO", product
// "ZELSolution", and a T10 vendor identification designator in VPD page
// 0x83 holding the GUID text.  A plain disk answers as another vendor's
// disk, with only an NAA designator.
#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "disk.h"

namespace {

constexpr int kDxferNone = -1;
constexpr int kDxferToDev = -2;
constexpr int kDxferFromDev = -3;

constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kDriverSense = 0x08;

// What the host adapter and the mid-layer say of a command that did not
// complete: a path that is gone, and (2.6.32's report) one the error
// handler aborted at its time-out.
constexpr uint8_t kDidNoConnect = 0x01;
constexpr uint8_t kDriverTimeout = 0x06;
// The block layer's time-out for an SG_IO that gives none
// (BLK_DEFAULT_SG_TIMEOUT).
constexpr uint32_t kDefaultSgTimeoutMs = 60 * 1000;

constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kIllegalRequest = 0x05;

struct Reply {
	std::vector<uint8_t> data;	// what the target would send (before the allocation length)
	bool check = false;
	uint8_t key = 0, asc = 0, ascq = 0;
};

void illegal(Reply &r, uint8_t asc)
{
	r.check = true;
	r.key = kIllegalRequest;
	r.asc = asc;
	r.ascq = 0;
}

void put_text(std::vector<uint8_t> &b, size_t at, const std::string &s, size_t width)
{
	for (size_t i = 0; i < width; i++)
		b[at + i] = i < s.size() ? (uint8_t)s[i] : ' ';
}

void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		b[at + i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
}

bool is_lun(const sim_disk *d)
{
	return !d->guid.empty();
}

void standard_inquiry(const sim_disk *d, Reply &r)
{
	r.data.assign(96, 0);
	r.data[0] = 0x00;		// direct-access block device
	r.data[2] = 0x05;		// SPC-3
	r.data[3] = 0x02;		// response data format
	r.data[4] = 96 - 5;		// additional length
	r.data[7] = 0x02;		// command queueing
	if (is_lun(d)) {
		put_text(r.data, 8, "UVO", 8);
		put_text(r.data, 16, "ZELSolution", 16);
		put_text(r.data, 32, "1.0", 4);
	} else {
		put_text(r.data, 8, "ATA", 8);
		put_text(r.data, 16, "QEMU HARDDISK", 16);
		put_text(r.data, 32, "2.5+", 4);
	}
}

// An NAA (type 3) designator made from the device number, so each disk has
// a distinct identifier.
void put_naa(std::vector<uint8_t> &list, const sim_disk *d)
{
	uint8_t hdr[4] = {0x01, 0x03, 0x00, 0x08};	// binary, LU, NAA, 8 bytes
	list.insert(list.end(), hdr, hdr + 4);
	uint64_t naa = (0x5ULL << 60) | (0x0019ULL << 36) | ((uint64_t)d->major << 16) | d->minor;
	for (int i = 7; i >= 0; i--)
		list.push_back((uint8_t)(naa >> (8 * i)));
}

void vpd_page(const sim_disk *d, const std::string &knob, uint8_t page, Reply &r)
{
	std::vector<uint8_t> body;
	switch (page) {
	case 0x00:
		body = {0x00, 0x80, 0x83};
		break;
	case 0x80: {
		char serial[32];
		snprintf(serial, sizeof(serial), "SIM%04X%04X", d->major, d->minor);
		body.assign(serial, serial + strlen(serial));
		break;
	}
	case 0x83: {
		put_naa(body, d);
		if (is_lun(d)) {
			// T10 vendor identification: the 8-byte vendor, one byte, then the
			// 36-character GUID at designator byte 13.
			std::string guid = d->guid;
			guid.resize(36, '0');
			if (knob == "bad_guid_char")
				guid[8] = '_';
			uint8_t len = knob == "short_designator" ? 44 : 45;
			std::vector<uint8_t> des(4 + 45, ' ');
			des[0] = 0x02;		// ASCII
			des[1] = 0x01;		// associated with the LU, type 1
			des[2] = 0x00;
			des[3] = len;
			put_text(des, 4, "UVO", 8);
			des[12] = '-';
			memcpy(&des[13], guid.data(), 36);
			des.resize(4 + len);
			body.insert(body.end(), des.begin(), des.end());
		}
		break;
	}
	default:
		illegal(r, 0x24);
		return;
	}
	size_t page_len = body.size();
	if (page == 0x83 && knob == "vpd_page_len_over")
		page_len = 253;
	r.data.assign(4, 0);
	r.data[1] = page;
	r.data[2] = (uint8_t)(page_len >> 8);
	r.data[3] = (uint8_t)page_len;
	r.data.insert(r.data.end(), body.begin(), body.end());
	if (r.data.size() < 4 + page_len)
		r.data.resize(4 + page_len, 0);
}

void execute(sim_disk *d, const uint8_t *cdb, uint8_t cdb_len, int dir, const uint8_t *out,
	     uint32_t out_len, Reply &r)
{
	std::lock_guard<std::mutex> lk(d->scsi_mu);
	const std::string knob = d->knob;

	if (d->offline.load() || d->dead.load()) {
		r.check = true;
		r.key = kNotReady;
		r.asc = 0x04;		// logical unit not ready
		r.ascq = 0x00;
		return;
	}
	switch (cdb[0]) {
	case 0x00:	// TEST UNIT READY
		if (knob == "standby") {
			r.check = true;
			r.key = kNotReady;
			r.asc = 0x04;
			r.ascq = 0x0B;	// target port in standby state
		}
		return;
	case 0x12:	// INQUIRY
		if (cdb_len < 6)
			return illegal(r, 0x24);
		if (cdb[1] & 0x01)
			vpd_page(d, knob, cdb[2], r);
		else if (cdb[2] != 0)
			illegal(r, 0x24);
		else
			standard_inquiry(d, r);
		return;
	case 0x25:	// READ CAPACITY(10)
		r.data.assign(8, 0);
		put_be(r.data, 0, min_t(uint64_t, (d->size >> 9) - 1, 0xFFFFFFFFULL), 4);
		put_be(r.data, 4, 512, 4);
		return;
	case 0x9E:	// SERVICE ACTION IN(16)
		if (cdb_len < 16 || (cdb[1] & 0x1f) != 0x10)
			return illegal(r, 0x24);
		r.data.assign(32, 0);	// READ CAPACITY(16)
		put_be(r.data, 0, (d->size >> 9) - 1, 8);
		put_be(r.data, 8, 512, 4);
		return;
	case 0x55: {	// MODE SELECT(10)
		if (cdb_len < 10)
			return illegal(r, 0x24);
		uint32_t plen = ((uint32_t)cdb[7] << 8) | cdb[8];
		if (plen && (dir != kDxferToDev || !out))
			return illegal(r, 0x26);	// invalid field in parameter list
		d->last_mode_select.assign(out, out + min_t(uint32_t, plen, out_len));
		return;
	}
	default:
		illegal(r, 0x20);	// invalid command operation code
		return;
	}
}

// The allocation length a command gives for its data in.
uint32_t alloc_len(const uint8_t *cdb, uint8_t cdb_len)
{
	switch (cdb[0]) {
	case 0x12:
		return ((uint32_t)cdb[3] << 8) | cdb[4];
	case 0x9E:
		return cdb_len >= 14 ? ((uint32_t)cdb[10] << 24) | ((uint32_t)cdb[11] << 16) |
					       ((uint32_t)cdb[12] << 8) | cdb[13]
				     : 0;
	case 0x25:
		return 8;
	default:
		return 0xFFFFFFFFu;
	}
}

/* late answers: a LUN whose path fails, or whose target stalls */

// Lock order: hold_mu is a leaf.  It guards every disk's SCSI rule, the
// count of held commands and the release epoch.
std::mutex hold_mu;
std::condition_variable hold_cv;	// a rule lifted, or everything let go
int held_now;				// commands waiting out a rule
unsigned long release_epoch;		// raised by scsi_release_all

enum class Held { kRun, kFail, kTimedOut };

// Holds a command @d takes, on its caller's thread (an SG_IO sleeps in its
// ioctl), as the rule standing when it came says.  The command holds no
// lock of the disk meanwhile: its other commands meet the rule on their own.
Held hold(sim_disk *d, uint32_t timeout_ms)
{
	using clock = std::chrono::steady_clock;
	std::unique_lock<std::mutex> lk(hold_mu);
	if (!d->scsi_delay_on)
		return Held::kRun;
	const long ms = d->scsi_delay_ms;
	const bool fail = d->scsi_delay_fail;
	const unsigned long lifts = d->scsi_delay_lifts, epoch = release_epoch;
	auto released = [&] {
		return release_epoch != epoch || (ms < 0 && d->scsi_delay_lifts != lifts);
	};
	const auto now = clock::now();
	const auto limit = now + std::chrono::milliseconds(timeout_ms ? timeout_ms : kDefaultSgTimeoutMs);
	const bool timed = ms >= 0;
	const auto end = now + std::chrono::milliseconds(timed ? ms : 0);
	bool timed_out = false;
	held_now++;
	if (d->scsi_delay_honour && (!timed || limit < end))
		timed_out = !hold_cv.wait_until(lk, limit, released);
	else if (!timed)
		hold_cv.wait(lk, released);
	else
		hold_cv.wait_until(lk, end, released);
	held_now--;
	if (timed_out)
		return Held::kTimedOut;
	return fail ? Held::kFail : Held::kRun;
}

}  // namespace

namespace simlinux {

void scsi_release_all()
{
	std::lock_guard<std::mutex> lk(hold_mu);
	release_epoch++;
	hold_cv.notify_all();
}

}  // namespace simlinux

namespace simk {

int scsi_delay(const std::string &name, long ms, bool fail, bool honour)
{
	if (ms < -1)
		return -EINVAL;
	return simlinux::with_scsi_disk(name, [=](sim_disk *d) {
		std::lock_guard<std::mutex> lk(hold_mu);
		d->scsi_delay_on = true;
		d->scsi_delay_ms = ms;
		d->scsi_delay_fail = fail;
		d->scsi_delay_honour = honour;
		return 0;
	});
}

int scsi_delay_off(const std::string &name)
{
	return simlinux::with_scsi_disk(name, [](sim_disk *d) {
		std::lock_guard<std::mutex> lk(hold_mu);
		d->scsi_delay_on = false;
		d->scsi_delay_lifts++;
		hold_cv.notify_all();
		return 0;
	});
}

int scsi_delay_held()
{
	std::lock_guard<std::mutex> lk(hold_mu);
	return held_now;
}

int sg_io(const std::string &name, SgIo &io)
{
	if (!io.cdb || io.cdb_len < 6 || io.cdb_len > 16)
		return -EINVAL;
	if (io.dxfer_direction != kDxferNone && io.dxfer_len && !io.dxferp)
		return -EFAULT;
	return simlinux::with_scsi_disk(name, [&io](sim_disk *d) {
		Held h = io.at_scan ? Held::kRun : hold(d, io.timeout_ms);
		io.status = kGood;
		io.host_status = 0;
		io.driver_status = 0;
		io.sb_len_wr = 0;
		io.resid = 0;
		if (h != Held::kRun) {
			// Never reached the target, or never came back: no data, no
			// sense, SCSI status 0; only the host or driver byte tells.
			if (h == Held::kFail)
				io.host_status = kDidNoConnect;
			else
				io.driver_status = kDriverTimeout;
			io.resid = (int32_t)io.dxfer_len;
			return 0;
		}
		Reply r;
		const uint8_t *out = io.dxfer_direction == kDxferToDev ? (const uint8_t *)io.dxferp : nullptr;
		execute(d, io.cdb, io.cdb_len, io.dxfer_direction, out, out ? io.dxfer_len : 0, r);
		if (r.check) {
			uint8_t sense[18] = {0};
			sense[0] = 0x70;
			sense[2] = r.key;
			sense[7] = 10;
			sense[12] = r.asc;
			sense[13] = r.ascq;
			io.status = kCheckCondition;
			if (io.sbp && io.mx_sb_len) {
				io.sb_len_wr = min_t(uint8_t, io.mx_sb_len, sizeof(sense));
				memcpy(io.sbp, sense, io.sb_len_wr);
				io.driver_status = kDriverSense;
			}
			io.resid = (int32_t)io.dxfer_len;
			return 0;
		}
		if (io.dxfer_direction == kDxferFromDev) {
			uint32_t n = min_t(uint32_t, (uint32_t)r.data.size(), io.dxfer_len);
			n = min_t(uint32_t, n, alloc_len(io.cdb, io.cdb_len));
			if (n)
				memcpy(io.dxferp, r.data.data(), n);
			io.resid = (int32_t)(io.dxfer_len - n);
		}
		return 0;
	});
}

int scsi_knob(const std::string &name, const std::string &knob)
{
	static const char *const known[] = {"none", "vpd_page_len_over", "short_designator",
					    "bad_guid_char", "standby"};
	bool ok = false;
	for (const char *k : known)
		ok = ok || knob == k;
	if (!ok)
		return -EINVAL;
	return simlinux::with_scsi_disk(name, [&knob](sim_disk *d) {
		std::lock_guard<std::mutex> lk(d->scsi_mu);
		d->knob = knob;
		return 0;
	});
}

std::vector<uint8_t> scsi_last_mode_select(const std::string &name)
{
	std::vector<uint8_t> out;
	simlinux::with_scsi_disk(name, [&out](sim_disk *d) {
		std::lock_guard<std::mutex> lk(d->scsi_mu);
		out = d->last_mode_select;
		return 0;
	});
	return out;
}

}  // namespace simk
