// Bios, request queues, generic_make_request, block device claims and
// buffer heads: the generic block layer, with 2.6.32's rules (see
// <linux/bio.h> and <linux/blkdev.h>).
#include <ctype.h>

#include <cstdlib>

#include "internal.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/buffer_head.h>
#include <linux/genhd.h>
#include <linux/slab.h>
#include <linux/rcupdate.h>

// No state is kept in a bio set: bio_alloc_bioset and bio_free take one and ignore it, so every
// bio comes from malloc.
struct bio_set {
	int unused;
};
static struct bio_set fs_bio_set_storage;
// A non-null set that callers can pass on; bio_alloc and bio_clone use it.
struct bio_set *fs_bio_set = &fs_bio_set_storage;

/* bios */

static void bio_fs_destructor(struct bio *bio)
{
	// The bio and its inline vectors are one malloc block, so one free releases both; bio_put
	// calls this when the count reaches zero.
	free(bio);
}

// Zeroing the whole bio leaves bi_io_vec, bi_end_io and bi_destructor null; a fresh bio is up to
// date and holds one reference.
void bio_init(struct bio *bio)
{
	memset(bio, 0, sizeof(*bio));
	bio->bi_flags = 1UL << BIO_UPTODATE;
	atomic_set(&bio->bi_cnt, 1);
}

// The vectors live right after the struct in the same allocation (bi_inline_vecs), so bi_max_vecs
// is fixed for the bio's life; a count outside 0..BIO_MAX_PAGES, or a failed malloc, gives NULL.
// The gfp mask only decides whether sleeping is allowed.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
	(void)bs;
	might_sleep_if(gfp_mask & __GFP_WAIT);
	if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
		return NULL;
	struct bio *bio = (struct bio *)malloc(sizeof(*bio) + nr_iovecs * sizeof(struct bio_vec));
	if (!bio)
		return NULL;
	bio_init(bio);
	// With no vectors bi_io_vec stays null from bio_init, as for the empty barrier bio of
	// blkdev_issue_flush.
	if (nr_iovecs) {
		bio->bi_io_vec = bio->bi_inline_vecs;
		memset(bio->bi_io_vec, 0, nr_iovecs * sizeof(struct bio_vec));
	}
	bio->bi_max_vecs = nr_iovecs;
	bio->bi_destructor = bio_fs_destructor;
	return bio;
}

struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}

struct bio *bio_kmalloc(gfp_t gfp_mask, int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, NULL);
}

void bio_free(struct bio *bio, struct bio_set *bs)
{
	(void)bs;
	free(bio);
}

void bio_put(struct bio *bio)
{
	// Putting a bio whose count is already zero is a bug, caught here before the count would wrap.
	BUG_ON(!atomic_read(&bio->bi_cnt));
	if (atomic_dec_and_test(&bio->bi_cnt)) {
		bio->bi_next = NULL;
		bio->bi_destructor(bio);
	}
}

// An error clears BIO_UPTODATE; a zero error on a bio that already lost BIO_UPTODATE is reported
// as -EIO, so bi_end_io sees a failure once the flag is gone. A bio with no bi_end_io ends
// silently.
void bio_endio(struct bio *bio, int error)
{
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
		error = -EIO;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}

// Copies the source's whole vector array (bi_max_vecs entries, not just bi_vcnt), so the target
// needs room for that many; bio_clone allocates exactly that. The clone shares the pages and is
// marked BIO_CLONED, so bio_add_page refuses to grow it.
void __bio_clone(struct bio *bio, struct bio *bio_src)
{
	if (bio_src->bi_max_vecs)
		memcpy(bio->bi_io_vec, bio_src->bi_io_vec, bio_src->bi_max_vecs * sizeof(struct bio_vec));
	bio->bi_sector = bio_src->bi_sector;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_flags |= 1UL << BIO_CLONED;
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_vcnt = bio_src->bi_vcnt;
	bio->bi_size = bio_src->bi_size;
	bio->bi_idx = bio_src->bi_idx;
	bio->__sim_owner = bio_src->__sim_owner;
}

struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
	struct bio *b = bio_alloc_bioset(gfp_mask, bio->bi_max_vecs, fs_bio_set);
	if (!b)
		return NULL;
	__bio_clone(b, bio);
	return b;
}

// Each vector counts as one segment; the queue's limits are not consulted.
int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	(void)q;
	return bio->bi_vcnt;
}

// Returns the bytes added, or 0 when the page does not fit; it never adds part of a page. The
// bio's block device must be set first, as the queue's limits come from it.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (unlikely(!bio->bi_bdev)) {
		printk("<0>bio_add_page: bio %p has no block device\n", (void *)bio);
		BUG();
	}
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);

	if (unlikely(bio_flagged(bio, BIO_CLONED)))
		return 0;
	// Size limit in sectors: with max_sectors 255, a bio of 126 KiB plus a 4 KiB page makes 130
	// KiB, 260 sectors, and is refused.
	if (((bio->bi_size + len) >> 9) > queue_max_sectors(q))
		return 0;

	// A page that continues the last segment only lengthens it.
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
		// Merging is tried before the vector-count checks, so a full bio can still lengthen its
		// last segment up to max_segment_size.
		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len &&
		    prev->bv_len + len <= q->limits.max_segment_size) {
			prev->bv_len += len;
			bio->bi_size += len;
			return len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	// Both segment limits bound the vector count; bi_phys_segments grows with bi_vcnt here.
	if (bio->bi_vcnt >= queue_max_phys_segments(q) || bio->bi_vcnt >= queue_max_hw_segments(q))
		return 0;

	struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt];
	bvec->bv_page = page;
	bvec->bv_len = len;
	bvec->bv_offset = offset;
	bio->bi_vcnt++;
	bio->bi_phys_segments++;
	bio->bi_size += len;
	return len;
}

/* request queues */

static void blk_set_default_limits(struct queue_limits *lim)
{
	// Zeroing first leaves every limit not set below at 0 (bounce_pfn, io_opt,
	// max_discard_sectors, alignment_offset); the rest get 128 segments each, 64 KiB segments, 255
	// sectors and 512-byte blocks.
	memset(lim, 0, sizeof(*lim));
	lim->max_phys_segments = MAX_PHYS_SEGMENTS;
	lim->max_hw_segments = MAX_HW_SEGMENTS;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = SAFE_MAX_SECTORS;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	// kzalloc leaves make_request_fn null, so the queue needs blk_queue_make_request or a store of
	// its own before any bio reaches it. The reference count starts at 1, the caller's, dropped by
	// blk_cleanup_queue.
	struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), gfp_mask);
	if (!q)
		return NULL;
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	atomic_set(&q->__refcnt, 1);
	blk_set_default_limits(&q->limits);
	return q;
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	(void)node_id;
	return blk_alloc_queue(gfp_mask);
}

void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	// Raised to at least one page: with 4 KiB pages a request of 4 sectors (2 KiB) becomes 8.
	// Below BLK_DEF_MAX_SECTORS both limits take the value; from 1024 up the soft limit stays 1024
	// and only max_hw_sectors takes it, e.g. 2048 gives 1024 and 2048.
	if ((max_sectors << 9) < PAGE_SIZE)
		max_sectors = 1 << (PAGE_SHIFT - 9);
	if (BLK_DEF_MAX_SECTORS > max_sectors) {
		q->limits.max_hw_sectors = q->limits.max_sectors = max_sectors;
	} else {
		q->limits.max_sectors = BLK_DEF_MAX_SECTORS;
		q->limits.max_hw_sectors = max_sectors;
	}
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors)
{
	// Also caps the soft limit, so max_sectors never exceeds max_hw_sectors.
	q->limits.max_hw_sectors = max_sectors;
	if (q->limits.max_sectors > max_sectors)
		q->limits.max_sectors = max_sectors;
}

void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments)
{
	// Zero is taken as 1, so a queue always allows at least one segment.
	q->limits.max_phys_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_hw_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	// Sizes below a page are raised to PAGE_SIZE.
	q->limits.max_segment_size = max_size < PAGE_SIZE ? PAGE_SIZE : max_size;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	// Stored as given, with no check that it is a power of two.
	q->limits.logical_block_size = size;
}

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	// The top queue keeps the smaller of each sector and segment limit, so bios sized for t also
	// meet b's sector and segment limits; segment size and block size are not stacked.
	t->limits.max_sectors = min_t(unsigned int, t->limits.max_sectors, b->limits.max_sectors);
	t->limits.max_hw_sectors = min_t(unsigned int, t->limits.max_hw_sectors, b->limits.max_hw_sectors);
	t->limits.max_phys_segments = min_t(unsigned short, t->limits.max_phys_segments, b->limits.max_phys_segments);
	t->limits.max_hw_segments = min_t(unsigned short, t->limits.max_hw_segments, b->limits.max_hw_segments);
}

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout)
{
	// Only stored, in whatever unit the caller uses.
	q->rq_timeout = timeout;
}

// As in 2.6.32, giving a queue a make_request function also resets its
// limits to the safe defaults.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
	// The request count and unplug values are only stored.
	q->nr_requests = 128;
	q->make_request_fn = mfn;
	q->unplug_thresh = 4;
	q->unplug_delay = 3;
	// Wipes any limit set earlier, so a driver must set its limits after this call; the sector
	// limit then goes through blk_queue_max_sectors, which with 255 leaves both at 255.
	blk_set_default_limits(&q->limits);
	blk_queue_max_sectors(q, SAFE_MAX_SECTORS);
	blk_queue_logical_block_size(q, 512);
}

int blk_get_queue(struct request_queue *q)
{
	// A dead queue takes no new reference and gives 1; 0 means the caller now holds one to drop
	// with blk_put_queue.
	if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))
		return 1;
	atomic_inc(&q->__refcnt);
	return 0;
}

void blk_put_queue(struct request_queue *q)
{
	// The last reference frees the queue, whether or not it was marked dead.
	if (atomic_dec_and_test(&q->__refcnt))
		kfree(q);
}

void blk_cleanup_queue(struct request_queue *q)
{
	// Marking it dead first makes __generic_make_request fail new bios with -EIO even while other
	// references keep the queue allocated.
	set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
	blk_put_queue(q);
}

void generic_unplug_device(struct request_queue *q)
{
	// Clears the plugged flag, then calls io_unplug so the simulated I/O path goes on.
	clear_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags);
	simlinux::io_unplug(true);
}

void blk_unplug(struct request_queue *q)
{
	// A queue with no unplug function is left as it is.
	if (q->unplug_fn)
		q->unplug_fn(q);
}

/* submission */

static void handle_bad_sector(struct bio *bio)
{
	char b[BDEVNAME_SIZE];
	// Logs the end sector the bio wants against the device size in sectors, then marks the bio
	// BIO_EOF.
	printk("<6>attempt to access beyond end of device\n");
	printk("<6>%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b), (long)bio->bi_rw,
	       (unsigned long long)(bio->bi_sector + bio_sectors(bio)),
	       (unsigned long long)(i_size_read(bio->bi_bdev->bd_inode) >> 9));
	set_bit(BIO_EOF, &bio->bi_flags);
}

static int bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
	// Bios with no data, such as flush barriers, are never checked against the device end.
	if (!nr_sectors)
		return 0;
	// The limit comes from the block device inode's size; a size of 0 turns the check off.
	sector_t maxsector = i_size_read(bio->bi_bdev->bd_inode) >> 9;
	if (maxsector) {
		sector_t sector = bio->bi_sector;
		// Written so sector + nr_sectors cannot overflow: with 100 sectors and an 8-sector bio,
		// sector 92 ends at 99 and passes, 93 fails as 100 - 8 = 92 < 93.
		if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
			handle_bad_sector(bio);
			return 1;
		}
	}
	return 0;
}

static void blk_partition_remap(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	// Only bios with data on a partition are moved; an empty bio keeps its partition device. A
	// partition starting at 2048 turns sector 10 into 2058 on the whole disk.
	if (bio_sectors(bio) && bdev != bdev->bd_contains) {
		struct hd_struct *p = bdev->bd_part;
		bio->bi_sector += p->start_sect;
		bio->bi_bdev = bdev->bd_contains;
	}
}

/*
 * Read-side sections: two counters, the current one chosen by gp_idx.  A
 * reader counts itself in and looks again: when the index moved meanwhile
 * it counts itself out and tries the new one, so a grace period that
 * flipped the index waits for every reader that read anything before it.
 */
namespace {

// Index of the counter new readers use; synchronize_sched flips it between 0 and 1.
std::atomic<int> gp_idx{0};
// Readers now in a section, one counter per index.
std::atomic<long> gp_readers[2];
// Callers inside synchronize_sched, counted also while they wait for the mutex.
std::atomic<int> gp_waiting{0};
std::mutex gp_mu;		/* one grace period at a time */
// Index this thread counted itself in, or -1 outside a section.
thread_local int tls_gp = -1;
// Optional function shown each queue and its make_request function just before the call; set by
// set_submit_hook.
std::atomic<simlinux::submit_hook_fn> submit_hook{nullptr};

void gp_enter()
{
	for (;;) {
		int i = gp_idx.load();

		// Re-checking after the increment handles a flip in between: a reader that counted itself
		// on the old index after synchronize_sched flipped it backs out and retries, so the waiter
		// never waits for it and it never runs uncounted.
		gp_readers[i].fetch_add(1);
		if (gp_idx.load() == i) {
			tls_gp = i;
			return;
		}
		gp_readers[i].fetch_sub(1);
	}
}

}  // namespace

void simlinux::gp_quiescent()
{
	// Leaves the thread's section if it is in one; outside a section it does nothing.
	if (tls_gp >= 0) {
		gp_readers[tls_gp].fetch_sub(1);
		tls_gp = -1;
	}
}

int simlinux::gp_waiters()
{
	return gp_waiting.load();
}

void simlinux::set_submit_hook(submit_hook_fn fn)
{
	submit_hook.store(fn);
}

void synchronize_sched(void)
{
	might_sleep();
	// Counted before the mutex, so gp_waiters also sees callers queued behind another grace
	// period.
	gp_waiting++;
	{
		std::lock_guard<std::mutex> l(gp_mu);
		int old = gp_idx.load();

		// After the flip new readers count on the other index, so only the old one must drain; it
		// is polled one jiffy at a time, sleeping.
		gp_idx.store(1 - old);
		while (gp_readers[old].load() != 0)
			schedule_timeout_uninterruptible(1);
	}
	gp_waiting--;
}

static void __generic_make_request(struct bio *bio)
{
	struct request_queue *q;
	// nr_sectors is taken once, before any remap; a bio redirected by a make_request function is
	// still checked against this size.
	int ret, nr_sectors = bio_sectors(bio);
	int err = -EIO;
	char b[BDEVNAME_SIZE];

	might_sleep();
	// The first end check is on the device as submitted, partition included; the second, after the
	// remap, on the whole disk.
	if (bio_check_eod(bio, nr_sectors))
		goto end_io;

	// Each pass re-reads bi_bdev and its queue, because a make_request function that returns
	// non-zero may have pointed the bio at another device.
	do {
		// A bio with no device, or a device with no disk, fails with -EIO.
		q = bio->bi_bdev && bio->bi_bdev->bd_disk ? bdev_get_queue(bio->bi_bdev) : NULL;
		if (unlikely(!q)) {
			printk("<3>generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
			       bio->bi_bdev ? bdevname(bio->bi_bdev, b) : "(null)",
			       (unsigned long long)bio->bi_sector);
			goto end_io;
		}
		// A bio too large for the hardware fails with -EIO; it is not split.
		if (unlikely((unsigned)nr_sectors > queue_max_hw_sectors(q))) {
			printk("<3>bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b),
			       nr_sectors, queue_max_hw_sectors(q));
			goto end_io;
		}
		if (unlikely(test_bit(QUEUE_FLAG_DEAD, &q->queue_flags)))
			goto end_io;

		blk_partition_remap(bio);
		if (bio_check_eod(bio, nr_sectors))
			goto end_io;
		// Discard is not offered: such bios end with -EOPNOTSUPP, after the other checks.
		if (bio_rw_flagged(bio, BIO_RW_DISCARD)) {
			err = -EOPNOTSUPP;
			goto end_io;
		}
		// The section begins before the function pointer is read, so synchronize_sched after
		// replacing make_request_fn waits for every caller that may still hold the old one.
		gp_enter();
		make_request_fn *fn = q->make_request_fn;
		if (simlinux::submit_hook_fn hook = submit_hook.load())
			hook(q, fn);
		// Non-zero means redirected, so the loop runs again; zero means the function took the bio
		// and its end_io runs later.
		ret = fn(q, bio);
		simlinux::gp_quiescent();
	} while (ret);
	return;

end_io:
	// The bio goes back through its end_io with -EIO or -EOPNOTSUPP; it is not freed here.
	bio_endio(bio, err);
}

// Only one make_request_fn is active per task at a time: bios submitted
// from inside one are queued on the task and sent, in order, when it
// returns, so stacked drivers do not recurse.
void generic_make_request(struct bio *bio)
{
	struct task_struct *tsk = current;
	struct bio_list bio_list_on_stack;

	// Already inside a make_request function on this task: the bio is only queued, and the outer
	// loop sends it.
	if (tsk->bio_list) {
		bio_list_add(tsk->bio_list, bio);
		return;
	}
	// A bio still linked on a list cannot start a new submission.
	BUG_ON(bio->bi_next);
	bio_list_init(&bio_list_on_stack);
	// The list lives on this stack frame and is valid only until tsk->bio_list is cleared below.
	tsk->bio_list = &bio_list_on_stack;
	do {
		__generic_make_request(bio);
		// Bios queued by the function just called are sent next, in the order they were added.
		bio = bio_list_pop(tsk->bio_list);
	} while (bio);
	tsk->bio_list = NULL;
}

void submit_bio(int rw, struct bio *bio)
{
	// The flags are ORed into bi_rw, keeping any set before.
	bio->bi_rw |= rw;
	generic_make_request(bio);
}

static void bio_end_empty_barrier(struct bio *bio, int err)
{
	// The error is kept in the bio's flags, since blkdev_issue_flush reads them after the wait
	// instead of an error code.
	if (err) {
		if (err == -EOPNOTSUPP)
			set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	}
	complete((struct completion *)bio->bi_private);
}

int blkdev_issue_flush(struct block_device *bdev, sector_t *error_sector)
{
	struct completion wait;
	int ret = 0;

	// A device with no disk has no queue to flush.
	if (!bdev->bd_disk)
		return -ENXIO;
	init_completion(&wait);
	// An empty bio: bio_check_eod skips it and blk_partition_remap leaves it on the partition.
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_end_io = bio_end_empty_barrier;
	bio->bi_private = &wait;
	bio->bi_bdev = bdev;
	// Blocks until the barrier completes, also when it failed early inside generic_make_request.
	submit_bio(WRITE_BARRIER, bio);
	wait_for_completion(&wait);
	// Hands back whatever bi_sector holds after completion, 0 unless something set it.
	if (error_sector)
		*error_sector = bio->bi_sector;
	// -EOPNOTSUPP wins over a plain failure, since the end handler sets both flags for it.
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	else if (!bio_flagged(bio, BIO_UPTODATE))
		ret = -EIO;
	// Drops the only reference after completion, which frees the bio.
	bio_put(bio);
	return ret;
}

/* claims */

static DEFINE_SPINLOCK(bdev_lock);

// The same holder may claim again. A whole disk whose holder is bd_claim itself has only claimed
// partitions, so further partitions may be claimed; an exclusive holder of the whole disk blocks
// them.
static bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
	if (bdev->bd_holder == holder)
		return true;	/* already a holder */
	else if (bdev->bd_holder != NULL)
		return false;	/* held by someone else */
	else if (bdev->bd_contains == bdev)
		return true;	/* a whole device which isn't held */
	else if (whole->bd_holder == (void *)bd_claim)
		return true;	/* a partition of a device that is being partitioned */
	else if (whole->bd_holder != NULL)
		return false;	/* a partition of a held device */
	return true;
}

/*
 * A claim or release of no device is a caller's bug.  A kernel would oops on
 * the first member access; here it is named in the kernel log and refused,
 * so the caller's fault shows without taking the host down.
 */
static bool bdev_missing(struct block_device *bdev, const char *func)
{
	// Logs the caller's name and a stack, and reports the device missing so the caller returns at
	// once.
	if (bdev)
		return false;
	printk("<0>kernel BUG at %s:%d! (%s): no block device\n", __FILE__, __LINE__, func);
	dump_stack();
	return true;
}

int bd_claim(struct block_device *bdev, void *holder)
{
	if (bdev_missing(bdev, __func__))
		return -EINVAL;
	// A device without bd_contains counts as its own whole disk.
	struct block_device *whole = bdev->bd_contains ? bdev->bd_contains : bdev;
	int res = -EBUSY;

	spin_lock(&bdev_lock);
	if (bd_may_claim(bdev, whole, holder)) {
		// Every claim also counts on the whole disk, marked with bd_claim as holder, so a
		// partition claim blocks an exclusive claim of the disk. For a whole-disk claim bdev and
		// whole are the same, so it gains two counts and ends held by the caller.
		whole->bd_holders++;
		whole->bd_holder = (void *)bd_claim;
		bdev->bd_holders++;
		bdev->bd_holder = holder;
		res = 0;
	}
	spin_unlock(&bdev_lock);
	return res;
}

void bd_release(struct block_device *bdev)
{
	if (bdev_missing(bdev, __func__))
		return;
	struct block_device *whole = bdev->bd_contains ? bdev->bd_contains : bdev;

	spin_lock(&bdev_lock);
	// Undoes both counts of one claim; each holder is cleared only when its count reaches zero.
	if (!--bdev->bd_holders)
		bdev->bd_holder = NULL;
	if (!--whole->bd_holders)
		whole->bd_holder = NULL;
	spin_unlock(&bdev_lock);
}

const char *__bdevname(dev_t dev, char *buffer)
{
	snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}

// A whole disk is named by its disk name, a partition by appending its number: sda with 1 gives
// sda1, a name ending in a digit such as md0 gives md0p1, with the disk name cut to 24 characters.
// A device with no disk is named by its numbers.
const char *bdevname(struct block_device *bdev, char *buffer)
{
	struct gendisk *disk = bdev->bd_disk;
	int partno = bdev->bd_part ? bdev->bd_part->partno : 0;

	if (!disk)
		return __bdevname(bdev->bd_dev, buffer);
	if (!partno) {
		snprintf(buffer, BDEVNAME_SIZE, "%s", disk->disk_name);
	} else {
		size_t n = strlen(disk->disk_name);
		if (n && isdigit((unsigned char)disk->disk_name[n - 1]))
			snprintf(buffer, BDEVNAME_SIZE, "%.24sp%d", disk->disk_name, partno);
		else
			snprintf(buffer, BDEVNAME_SIZE, "%.24s%d", disk->disk_name, partno);
	}
	return buffer;
}

int set_blocksize(struct block_device *bdev, int size)
{
	// Only powers of two from 512 to PAGE_SIZE pass: 1024 does, while 1536, and 8192 with 4 KiB
	// pages, give -EINVAL.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	bdev->bd_block_size = size;
	return 0;
}

int sync_blockdev(struct block_device *bdev)
{
	// Flushes with a barrier; only -EIO is passed on, so a device without flush support
	// (-EOPNOTSUPP) or without a disk (-ENXIO) counts as synced.
	return blkdev_issue_flush(bdev, NULL) == -EIO ? -EIO : 0;
}

int fsync_bdev(struct block_device *bdev)
{
	return sync_blockdev(bdev);
}

/* buffer heads */

static DECLARE_WAIT_QUEUE_HEAD(buffer_wait);

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	// Zeroed, so all state bits, counts and pointers start clear; the association list must be
	// empty again before free_buffer_head.
	struct buffer_head *bh = (struct buffer_head *)kzalloc(sizeof(*bh), gfp_flags);
	if (bh)
		INIT_LIST_HEAD(&bh->b_assoc_buffers);
	return bh;
}

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kfree(bh);
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	bh->b_page = page;
	// The offset must lie inside the page.
	BUG_ON(offset >= PAGE_SIZE);
	bh->b_data = (char *)page_address(page) + offset;
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
	struct buffer_head *bh, *head = NULL;
	// Buffers are made from the page's end backward and each is pushed on the front, so the list
	// comes out in address order: for 1024-byte buffers, offsets 0, 1024, 2048, 3072, the last
	// with b_this_page NULL. A size larger than the page gives NULL.
	long offset = PAGE_SIZE;

	(void)retry;
	while ((offset -= (long)size) >= 0) {
		bh = alloc_buffer_head(GFP_NOFS);
		if (!bh)
			goto no_grow;
		bh->b_bdev = NULL;
		bh->b_this_page = head;
		bh->b_blocknr = (sector_t)-1;
		head = bh;
		bh->b_state = 0;
		atomic_set(&bh->b_count, 0);
		bh->b_private = NULL;
		bh->b_size = size;
		set_bh_page(bh, page, offset);
		bh->b_end_io = NULL;
	}
	return head;

no_grow:
	// On a failed allocation the buffers made so far are freed and NULL is returned; retry is
	// ignored.
	while (head) {
		bh = head;
		head = head->b_this_page;
		free_buffer_head(bh);
	}
	return NULL;
}

void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	// The page gains a reference for its buffers, dropped again by __clear_page_buffers; only the
	// head is stored as the page's private value.
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

void __clear_page_buffers(struct page *page)
{
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page);
}

void lock_buffer(struct buffer_head *bh)
{
	might_sleep();
	// All buffers share one wait queue, so every unlock wakes every waiter, and each re-checks its
	// own buffer.
	wait_event(buffer_wait, trylock_buffer(bh));
}

void unlock_buffer(struct buffer_head *bh)
{
	clear_bit(BH_Lock, &bh->b_state);
	// The barrier orders the cleared lock bit before the wake-up, so a woken waiter sees the
	// buffer unlocked.
	smp_mb__after_clear_bit();
	wake_up_all(&buffer_wait);
}

void wait_on_buffer(struct buffer_head *bh)
{
	might_sleep();
	wait_event(buffer_wait, !buffer_locked(bh));
}

static void end_bio_bh_io_sync(struct bio *bio, int err)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	// -EOPNOTSUPP is copied to the bio and the buffer, where submit_bh and the buffer's owner can
	// see it.
	if (err == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		set_bit(BH_Eopnotsupp, &bh->b_state);
	}
	if (unlikely(test_bit(BIO_QUIET, &bio->bi_flags)))
		set_bit(BH_Quiet, &bh->b_state);
	// The handler gets 1 or 0 from BIO_UPTODATE, which bio_endio cleared on any error.
	bh->b_end_io(bh, test_bit(BIO_UPTODATE, &bio->bi_flags));
	bio_put(bio);
}

int submit_bh(int rw, struct buffer_head *bh)
{
	struct bio *bio;
	int ret = 0;

	// Callers must lock and map the buffer and set b_end_io first; the lock is released by the end
	// handler, not here.
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);

	if (buffer_ordered(bh) && (rw & WRITE))
		rw |= WRITE_BARRIER;
	// A write to a buffer that already had a request clears the earlier write error.
	if (test_set_buffer_req(bh) && (rw & WRITE))
		clear_buffer_write_io_error(bh);

	bio = bio_alloc(GFP_NOIO, 1);
	// b_blocknr counts in units of b_size: block 10 of 4096-byte buffers starts at sector 80.
	bio->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = bh->b_size;
	bio->bi_io_vec[0].bv_offset = bh_offset(bh);
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = bh->b_size;
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;

	// The extra reference keeps the bio after completion, which may run and put it before
	// submit_bio returns, so the EOPNOTSUPP flag can still be read.
	bio_get(bio);
	submit_bio(rw, bio);
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	bio_put(bio);
	return ret;
}

// Sets or clears uptodate, then unlocks and drops the reference ll_rw_block took.
void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		// A failed write also sets the write error bit, which a later write of the buffer clears
		// in submit_bh.
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		// A buffer already locked is skipped, not waited for; only buffers this call locked are
		// submitted.
		if (!trylock_buffer(bh))
			continue;
		// This reference is dropped by the end handler.
		get_bh(bh);
		// Only a plain WRITE gets the write handler; any other rw value is completed as a read.
		bh->b_end_io = rw == WRITE ? end_buffer_write_sync : end_buffer_read_sync;
		submit_bh(rw, bh);
	}
}

// Invalidates nothing and reports zero pages.
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	(void)mapping;
	(void)start;
	(void)end;
	return 0;
}
