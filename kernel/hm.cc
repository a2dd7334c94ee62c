/*
 * Protections and member disks: the global list, reference counting, creation,
 * opening and adding members, hooking their queues, release, run, stop and
 * destruction.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/err.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>

#include "hm.h"
#include "hm_thread.h"
#include "hm_bitmap.h"

LIST_HEAD(all_hmdevs);
DEFINE_SPINLOCK(all_hmdevs_lock);
/*
 * Protections taken off the list whose last reference is still held: their
 * mirror claim and member files go only with that reference.  A creator
 * that met one of them stopped waits for it to go before it makes its own,
 * which would otherwise find the mirror still claimed.
 */
static atomic_t hmdevs_dying = ATOMIC_INIT(0);
#define HM_DYING_WAIT	10000	/* ticks; a bound, not a time anyone waits */
static DECLARE_WAIT_QUEUE_HEAD(hmdevs_gone);

void hmdev_get(hmdev_t *hmdev)
{
	atomic_inc(&hmdev->active);
}

void hmdev_lock(hmdev_t *hmdev)
{
	mutex_lock(&hmdev->reconfig_mutex);
}

/* The "hmd_%s" thread may have skipped a release while the lock was held. */
void hmdev_unlock(hmdev_t *hmdev)
{
	mutex_unlock(&hmdev->reconfig_mutex);
	hmdev_wakeup_thread(hmdev, &hmdev->thread);
}

/*
 * Wakes the protection's thread *@threadp (&hmdev->thread or
 * &hmdev->sync_thread), if it has one.  A thread's record is freed by
 * whoever stops the protection while the other thread, a completion or a
 * control operation may still be waking it: the pointer is read and the
 * thread woken inside thread_lock, in which hmdev_unregister_thread clears
 * it before the record goes, so a waker wakes a live record or finds none.
 * Any context, any lock held (thread_lock is innermost).
 */
void hmdev_wakeup_thread(hmdev_t *hmdev, hm_thread_t **threadp)
{
	unsigned long flags;

	spin_lock_irqsave(&hmdev->thread_lock, flags);
	hm_wakeup_thread(*threadp);
	spin_unlock_irqrestore(&hmdev->thread_lock, flags);
}

/* Publishes a thread hmdev_run started, for the wakers. */
static void hmdev_set_thread(hmdev_t *hmdev, hm_thread_t **threadp, hm_thread_t *thread)
{
	unsigned long flags;

	spin_lock_irqsave(&hmdev->thread_lock, flags);
	*threadp = thread;
	spin_unlock_irqrestore(&hmdev->thread_lock, flags);
}

hmdev_t *hmdev_search(const hm_nl_volume_t *nlvol)
{
	hmdev_t *hmdev, *found = NULL;
	unsigned long flags;

	if (!nlvol)
		return NULL;
	spin_lock_irqsave(&all_hmdevs_lock, flags);
	list_for_each_entry(hmdev, &all_hmdevs, all_hmdevs) {
		if (memcmp(hmdev->uuid, nlvol->uuid, HM_NAME_LEN) == 0) {
			hmdev_get(hmdev);
			found = hmdev;
			break;
		}
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return found;
}

/*
 * The protections listed with a unit, by unit: the request path finds its
 * own without walking the others.  A protection is in its unit's bucket
 * exactly while it is listed and its unit is not 0; links, unlinks and unit
 * changes keep that under all_hmdevs_lock.
 */
#define HM_UNIT_HASH_BITS	7
static struct list_head hm_unit_hash[1 << HM_UNIT_HASH_BITS];

static struct list_head *hm_unit_bucket(dev_t dev)
{
	return &hm_unit_hash[((u32)dev * 0x9e3779b9U) >> (32 - HM_UNIT_HASH_BITS)];
}

/* Load: empty list and buckets before the socket can deliver a request. */
void hmdevs_init(void)
{
	unsigned int i;

	INIT_LIST_HEAD(&all_hmdevs);
	spin_lock_init(&all_hmdevs_lock);
	for (i = 0; i < ARRAY_SIZE(hm_unit_hash); i++)
		INIT_LIST_HEAD(&hm_unit_hash[i]);
}

/* all_hmdevs_lock held. */
static void hmdev_set_unit_locked(hmdev_t *hmdev, dev_t dev)
{
	list_del_init(&hmdev->unit_hash);
	hmdev->unit = dev;
	if (dev && !list_empty(&hmdev->all_hmdevs))
		list_add(&hmdev->unit_hash, hm_unit_bucket(dev));
}

void hmdev_set_unit(hmdev_t *hmdev, dev_t dev)
{
	unsigned long flags;

	spin_lock_irqsave(&all_hmdevs_lock, flags);
	hmdev_set_unit_locked(hmdev, dev);
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
}

/*
 * The listed protection whose unit is @dev, one not stopped before one
 * stopped (a stopped one may stay listed, its requests in flight, while
 * another protects the disk); all_hmdevs_lock held.
 */
static hmdev_t *hmdev_unit_lookup(dev_t dev, const hmdev_t *except)
{
	hmdev_t *hmdev, *found = NULL;

	list_for_each_entry(hmdev, hm_unit_bucket(dev), unit_hash) {
		if (hmdev->unit != dev || hmdev == except)
			continue;
		if (!hmdev_stopped(hmdev))
			return hmdev;
		if (!found)
			found = hmdev;
	}
	return found;
}

/* The request path's look-up: the protection whose primary is @dev. */
hmdev_t *hmdev_find_by_unit(dev_t dev)
{
	hmdev_t *found;
	unsigned long flags;

	if (!dev)
		return NULL;
	spin_lock_irqsave(&all_hmdevs_lock, flags);
	found = hmdev_unit_lookup(dev, NULL);
	if (found) {
		hmdev_get(found);
		/*
		 * Counted in flight in the same hold as the reference:
		 * a stop, delete or unload that sees no I/O in flight
		 * then cannot have a request asleep in wait_barrier
		 * behind it (the caller counts it out when it ends).
		 */
		atomic_inc(&found->hmbio_pending);
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return found;
}

/* The guard's look-up: the protection whose mirror member is @dev. */
hmdev_t *hmdev_find_by_mirror(dev_t dev)
{
	hmdev_t *hmdev, *found = NULL;
	unsigned long flags;

	spin_lock_irqsave(&all_hmdevs_lock, flags);
	list_for_each_entry(hmdev, &all_hmdevs, all_hmdevs) {
		hm_rdev_t *mirror = hm_mirror(hmdev);

		if (mirror && mirror->dev == dev) {
			hmdev_get(hmdev);
			found = hmdev;
			break;
		}
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return found;
}

void hmdev_put(hmdev_t *hmdev)
{
	char uuid[HM_NAME_LEN];
	int old, active;

	if (!hmdev) {
		printk("<3>%s can not put NULL hmdev\n", __func__);
		return;
	}
	/*
	 * Once its reference is dropped the protection may be freed by
	 * another holder's last put at any moment: the name the line says is
	 * read while the reference is still held, and only when it is said.
	 */
	do {
		old = atomic_read(&hmdev->active);
		active = old - 1;
		if (active != 0 && active != 1)
			memcpy(uuid, hmdev->uuid, sizeof(uuid));
	} while (atomic_cmpxchg(&hmdev->active, old, active) != old);
	if (active == 0) {
		printk("<1>%s destroying hmdev %s\n", __func__, hmdev->uuid);
		hmdev_destroy(hmdev);
	} else if (active != 1) {
		printk("<7>%s hmdevs %s active:%d\n", __func__, uuid, active);
	}
}

void hmdev_delete(hmdev_t *hmdev)
{
	unsigned long flags;

	spin_lock_irqsave(&all_hmdevs_lock, flags);
	if (!list_empty(&hmdev->all_hmdevs) && !hmdev->dying) {
		hmdev->dying = 1;
		atomic_inc(&hmdevs_dying);
	}
	list_del_init(&hmdev->all_hmdevs);
	list_del_init(&hmdev->unit_hash);
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
}

/* Unload: the first listed protection, left listed, with a reference taken. */
hmdev_t *hmdev_first(void)
{
	hmdev_t *hmdev = NULL;
	unsigned long flags;

	spin_lock_irqsave(&all_hmdevs_lock, flags);
	if (!list_empty(&all_hmdevs)) {
		hmdev = list_entry(all_hmdevs.next, hmdev_t, all_hmdevs);
		hmdev_get(hmdev);
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return hmdev;
}

int hm_fail_request(struct request_queue *q, struct bio *bio)
{
	(void)q;
	bio->bi_size = 0;
	bio_endio(bio, -EIO);
	return 0;
}

/* A zeroed record with its private queue, not yet linked, one reference. */
static hmdev_t *hmdev_alloc(void)
{
	hmdev_t *hmdev;

	hmdev = (hmdev_t *)kzalloc(sizeof(*hmdev), GFP_KERNEL);
	if (!hmdev) {
		printk("<1>kzalloc hmdev failed, GFP_KERNEL\n");
		return NULL;
	}
	INIT_LIST_HEAD(&hmdev->all_hmdevs);
	INIT_LIST_HEAD(&hmdev->unit_hash);
	init_waitqueue_head(&hmdev->sb_wait);
	spin_lock_init(&hmdev->claim_lock);
	spin_lock_init(&hmdev->lock);
	spin_lock_init(&hmdev->thread_lock);
	mutex_init(&hmdev->reconfig_mutex);
	hmdev->queue = blk_alloc_queue(GFP_KERNEL);
	if (!hmdev->queue) {
		printk("<1>blk_alloc_queue failed, GFP_KERNEL\n");
		kfree(hmdev);
		return NULL;
	}
	blk_queue_make_request(hmdev->queue, hm_fail_request);
	atomic_set(&hmdev->writes_pending, 0);
	atomic_set(&hmdev->sync_pending, 0);
	atomic_set(&hmdev->sync_on, 0);
	atomic_set(&hmdev->running, 0);
	atomic_set(&hmdev->hmbio_pending, 0);
	atomic_set(&hmdev->lost, 0);
	atomic_set(&hmdev->start_sync, 0);
	atomic_set(&hmdev->mark_all, 0);
	atomic_set(&hmdev->bare_drain, 0);
	hmdev->bd_claimed = 0;
	atomic_set(&hmdev->active, 1);
	return hmdev;
}

/*
 * Links a fully built @hmdev at the head of the list, unless a protection
 * with its key got there first: then that one is returned with a reference
 * and @hmdev is left unlinked.  One look and one link under one hold of the
 * list lock, so two creators of a key end with one protection.
 */
static hmdev_t *hmdev_link(hmdev_t *hmdev)
{
	hmdev_t *other, *found = NULL;
	unsigned long flags;

	spin_lock_irqsave(&all_hmdevs_lock, flags);
	list_for_each_entry(other, &all_hmdevs, all_hmdevs) {
		if (memcmp(other->uuid, hmdev->uuid, HM_NAME_LEN) == 0) {
			hmdev_get(other);
			found = other;
			break;
		}
	}
	if (!found) {
		list_add(&hmdev->all_hmdevs, &all_hmdevs);
		hmdev_set_unit_locked(hmdev, hmdev->unit);
		hmdev_get(hmdev);	/* the list's */
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return found;
}

hmdev_t *new_hmdev(void)
{
	return hmdev_alloc();
}

void conf_destroy(conf_t *conf)
{
	if (!conf)
		return;
	kfree(conf->poolinfo);
	if (conf->hmbio_pool)
		mempool_destroy(conf->hmbio_pool);
	if (conf->hmbuf_pool)
		mempool_destroy(conf->hmbuf_pool);
	if (conf->tmppage)
		__free_page(conf->tmppage);
	kfree(conf);
}

static conf_t *conf_create(hmdev_t *hmdev)
{
	conf_t *conf;
	const char *what;

	conf = (conf_t *)kzalloc(sizeof(*conf), GFP_KERNEL);
	if (!conf) {
		what = "kzalloc conf_t";
		goto fail;
	}
	conf->tmppage = alloc_page(GFP_ATOMIC);
	if (!conf->tmppage) {
		what = "alloc page";
		goto fail;
	}
	conf->poolinfo = (struct pool_info *)kmalloc(sizeof(*conf->poolinfo), GFP_KERNEL);
	if (!conf->poolinfo) {
		what = "kmalloc pollinfo";
		goto fail;
	}
	conf->poolinfo->hmdev = hmdev;
	conf->poolinfo->hm_disks = hmdev->hm_disks;
	conf->hmbio_pool = mempool_create(HM_HMBIO_POOL, hmbio_pool_alloc, hmbio_pool_free,
					  conf->poolinfo);
	if (!conf->hmbio_pool) {
		what = "mempool_create hmbio_pol";
		goto fail;
	}
	conf->hmdev = hmdev;
	spin_lock_init(&conf->device_lock);
	spin_lock_init(&conf->resync_lock);
	conf->nr_disks = hmdev->hm_disks;
	INIT_LIST_HEAD(&conf->retry_list);
	bio_list_init(&conf->pending_bio_list);
	init_waitqueue_head(&conf->wait_barrier);
	hmdev->queue->unplug_fn = hm_unplug;
	return conf;

fail:
	printk("<3>hm: couldn't allocate memory: %s failed\n", what);
	conf_destroy(conf);
	return NULL;
}

hmdev_t *create_hmdev(const char *dev_name, const hm_nl_volume_t *nlvol, int *is_existed)
{
	hmdev_t *hmdev;

	if (!dev_name) {
		printk("<1>%s dev_name is NULL\n", __func__);
		return (hmdev_t *)ERR_PTR(-ENOMEM);
	}
	if (!nlvol) {
		printk("<1>%s nlvol is NULL\n", __func__);
		return (hmdev_t *)ERR_PTR(-ENOMEM);
	}

	hmdev = hmdev_search(nlvol);
	if (!hmdev) {
		hmdev_t *fresh = new_hmdev();

		if (!fresh) {
			printk("<1>%s can not alloc memory\n", __func__);
			return (hmdev_t *)ERR_PTR(-ENOMEM);
		}
		memcpy(fresh->uuid, nlvol->uuid, HM_NAME_LEN);
		fresh->priv = conf_create(fresh);
		if (!fresh->priv) {
			hmdev_put(fresh);
			return (hmdev_t *)ERR_PTR(-ENOMEM);
		}
		hmdev = hmdev_link(fresh);
		if (!hmdev) {
			*is_existed = 0;
			return fresh;
		}
		/* Another creator linked the key meanwhile: use that one. */
		hmdev_put(fresh);
	}
	printk("<1>%s dev already exist\n", __func__);
	if (!hmdev->priv) {
		printk("<1>%s conf is NULL\n", __func__);
		hmdev_put(hmdev);
		return (hmdev_t *)ERR_PTR(-ENOMEM);
	}
	*is_existed = 1;
	return hmdev;
}

int hmdev_stopped(hmdev_t *hmdev)
{
	return test_bit(HM_DEV_STOPPED, &hmdev->flags) || test_bit(HM_DEV_DELETING, &hmdev->flags);
}

/*
 * create_hmdev, returning the protection with its reconfig_mutex held.  A
 * Stop may have held the lock meanwhile: a protection it removed is one no
 * member may join any more (its queues are given back and nothing would
 * give them back again), so the key is looked up once more and finds a
 * newer protection or makes one.  One a Stop left listed, stopped, is
 * refused until Del removes it.
 */
hmdev_t *create_hmdev_locked(const char *dev_name, const hm_nl_volume_t *nlvol, int *is_existed)
{
	for (;;) {
		hmdev_t *hmdev = create_hmdev(dev_name, nlvol, is_existed);
		int removed;

		if (IS_ERR(hmdev))
			return hmdev;
		hmdev_lock(hmdev);
		if (!hmdev_stopped(hmdev))
			return hmdev;
		removed = test_bit(HM_DEV_DELETING, &hmdev->flags);
		printk("<3>%s hmdev %s is stopped%s\n", __func__, hmdev->uuid,
		       removed ? ", look up again" : ": refused until deleted");
		hmdev_unlock(hmdev);
		hmdev_put(hmdev);
		if (!removed)
			return (hmdev_t *)ERR_PTR(-EBUSY);
		/*
		 * Holding no reference: the removed one goes with the last
		 * reference of its Stop or of another waiter like this one.
		 */
		wait_event_timeout(hmdevs_gone, atomic_read(&hmdevs_dying) == 0, HM_DYING_WAIT);
	}
}

/* A member that cannot be opened or failed carries a "?" on its path. */
void rdev_name_mark_failed(hm_rdev_t *rdev)
{
	size_t len = strnlen(rdev->dev_name, HM_NAME_LEN - 1);

	if (len > 0 && rdev->dev_name[len - 1] == '?')
		return;
	if (len < HM_NAME_LEN - 1) {
		rdev->dev_name[len] = '?';
		rdev->dev_name[len + 1] = '\0';
	} else {
		rdev->dev_name[HM_NAME_LEN - 2] = '?';
		rdev->dev_name[HM_NAME_LEN - 1] = '\0';
	}
}

static void rdev_set_name(hm_rdev_t *rdev, const char *dev_name)
{
	memset(rdev->dev_name, 0, HM_NAME_LEN);
	strncpy(rdev->dev_name, dev_name, HM_NAME_LEN - 1);
}

/* Takes one of the member's files out under filp_lock and closes it (may sleep). */
static void rdev_close_file(hm_rdev_t *rdev, struct file **which)
{
	struct file *filp;
	unsigned long flags;

	spin_lock_irqsave(&rdev->filp_lock, flags);
	filp = *which;
	*which = NULL;
	spin_unlock_irqrestore(&rdev->filp_lock, flags);
	if (filp)
		filp_close(filp, NULL);
}

/* Closes the file a member dropped when it failed (thread or sender context). */
void rdev_close_dead_filp(hm_rdev_t *rdev)
{
	rdev_close_file(rdev, &rdev->dead_filp);
}

/* The lock under which the request path reads a member's device, if any reads it. */
static spinlock_t *rdev_device_lock(hm_rdev_t *rdev)
{
	return rdev->hmdev && rdev->hmdev->priv ? &rdev->hmdev->priv->device_lock : NULL;
}

static void rdev_set_device(hm_rdev_t *rdev, struct block_device *bdev, struct request_queue *q,
			    ::make_request_fn *fn)
{
	spinlock_t *lock = rdev_device_lock(rdev);
	unsigned long flags = 0;

	if (lock)
		spin_lock_irqsave(lock, flags);
	rdev->bdev = bdev;
	rdev->dev = bdev ? bdev->bd_dev : rdev->dev;
	rdev->queue = q;
	rdev->make_request_fn = fn;
	if (lock)
		spin_unlock_irqrestore(lock, flags);
}

/*
 * A failed member's file is closed once its queue is given back and its
 * claim released (in that order: both need the device alive).  Without an
 * open file the module holds nothing of the disk, which may since have been
 * deleted, so its block device and queue are forgotten until it is opened
 * again.  They are forgotten, and the file closed, only when no request
 * holds the member: the request path counts itself in under the same lock.
 */
static void rdev_drop_failed_disk(hm_rdev_t *rdev)
{
	spinlock_t *lock = rdev_device_lock(rdev);
	unsigned long flags = 0;
	int idle;

	if (!test_bit(Faulty, &rdev->flags))
		return;
	if (lock)
		spin_lock_irqsave(lock, flags);
	idle = atomic_read(&rdev->nr_pending) == 0;
	if (idle && !rdev->filp) {
		rdev->bdev = NULL;
		rdev->queue = NULL;
		rdev->make_request_fn = NULL;
	}
	if (lock)
		spin_unlock_irqrestore(lock, flags);
	if (idle)
		rdev_close_dead_filp(rdev);
}

int rdev_backdev_init(hm_rdev_t *rdev, const char *dev_name)
{
	struct file *filp;
	struct inode *inode;
	struct block_device *bdev;
	struct request_queue *q;
	::make_request_fn *fn;
	unsigned long flags;

	rdev_close_file(rdev, &rdev->filp);
	rdev_close_dead_filp(rdev);

	rdev_set_name(rdev, dev_name);
	filp = filp_open(dev_name, O_RDONLY, 0);
	if (IS_ERR(filp) || !filp) {
		printk("<3>%s open dev: %s failed\n", __func__, dev_name);
		rdev_name_mark_failed(rdev);
		return -1;
	}
	inode = filp->f_dentry->d_inode;
	if (!inode || !S_ISBLK(inode->i_mode) || !inode->i_bdev) {
		printk("<1>%s wrong dev: %s\n", __func__, dev_name);
		filp_close(filp, NULL);
		rdev_name_mark_failed(rdev);
		return -1;
	}
	bdev = inode->i_bdev;
	q = bdev_get_queue(bdev);
	fn = q->make_request_fn;
	if (fn == mirror_make_request || fn == hm_make_request) {
		/*
		 * Only this member's own queue may still carry a hook (its saved
		 * function is the disk's); any other is a member of another
		 * protection, whose function would be taken for the disk's.
		 */
		if (q != rdev->queue || !rdev->make_request_fn) {
			printk("<3>%s %s is a member of another protection\n", __func__, dev_name);
			filp_close(filp, NULL);
			rdev_name_mark_failed(rdev);
			return -EBUSY;
		}
		fn = rdev->make_request_fn;
	}
	rdev_set_device(rdev, bdev, q, fn);
	spin_lock_irqsave(&rdev->filp_lock, flags);
	rdev->filp = filp;
	spin_unlock_irqrestore(&rdev->filp_lock, flags);
	rdev->size = i_size_read(bdev->bd_inode) >> 9;
	return 0;
}

hm_rdev_t *create_rdev(const char *dev_name, const hm_nl_volume_t *nlvol)
{
	hm_rdev_t *rdev;
	int err;

	if (!dev_name) {
		printk("<1>%s dev_name is NULL\n", __func__);
		return (hm_rdev_t *)ERR_PTR(-ENOMEM);
	}
	if (!nlvol) {
		printk("<1>%s nlvol is NULL\n", __func__);
		return (hm_rdev_t *)ERR_PTR(-ENOMEM);
	}
	rdev = (hm_rdev_t *)kzalloc(sizeof(*rdev), GFP_KERNEL);
	if (!rdev)
		return (hm_rdev_t *)ERR_PTR(-ENOMEM);
	spin_lock_init(&rdev->filp_lock);
	init_completion(&rdev->faulty_wait);

	err = rdev_backdev_init(rdev, dev_name);
	if (err == 0) {
		set_bit(In_Sync, &rdev->flags);
		printk("<1>name: %s size: %llu dev_t: 0x%x\n", rdev->dev_name,
		       (unsigned long long)rdev->size, (unsigned int)rdev->dev);
	} else if (err == -EBUSY) {
		kfree(rdev);
		return (hm_rdev_t *)ERR_PTR(-EBUSY);
	} else {
		set_bit(Faulty, &rdev->flags);
		printk("<3>%s Failed to init rdev\n", __func__);
	}
	atomic_set(&rdev->io_forbid, 0);
	atomic_set(&rdev->need_release, 0);
	atomic_set(&rdev->nr_pending, 0);
	memcpy(rdev->uuid, nlvol->uuid, HM_NAME_LEN);
	rdev->uuid[HM_NAME_LEN - 1] = '\0';
	memcpy(&rdev->vid, &nlvol->vid, sizeof(rdev->vid));
	return rdev;
}

void destroy_rdev(hm_rdev_t *rdev)
{
	if (!rdev)
		return;
	rdev_close_file(rdev, &rdev->filp);
	rdev_close_dead_filp(rdev);
	kfree(rdev);
}

/*
 * Whether the disk a member has open was deleted (unplugged): while the
 * member holds it, its name and number stay taken, but no request of anyone
 * else reaches it any more and its I/O fails.  filp_lock keeps the file, and
 * with it the disk, while it is looked at.
 */
static int rdev_disk_gone(hm_rdev_t *rdev)
{
	unsigned long flags;
	int gone = 0;

	spin_lock_irqsave(&rdev->filp_lock, flags);
	if (rdev->filp && rdev->filp->f_dentry->d_inode->i_bdev)
		gone = !(rdev->filp->f_dentry->d_inode->i_bdev->bd_disk->flags & GENHD_FL_UP);
	spin_unlock_irqrestore(&rdev->filp_lock, flags);
	return gone;
}

/*
 * Which disk @name opens: 0 the one the member has open, 1 another, -1 none
 * (no such path, or not a block device).
 */
static int rdev_path_disk(hm_rdev_t *rdev, const char *name)
{
	struct file *filp = filp_open(name, O_RDONLY, 0);
	struct inode *inode;
	unsigned long flags;
	int which = -1;

	if (IS_ERR(filp) || !filp)
		return -1;
	inode = filp->f_dentry->d_inode;
	if (inode && S_ISBLK(inode->i_mode) && inode->i_bdev) {
		spin_lock_irqsave(&rdev->filp_lock, flags);
		which = rdev->filp && rdev->filp->f_dentry->d_inode->i_bdev == inode->i_bdev ? 0 : 1;
		spin_unlock_irqrestore(&rdev->filp_lock, flags);
	}
	filp_close(filp, NULL);
	return which;
}

/*
 * A member that does not fail now: it is in sync and the disk it has open
 * was deleted.  It fails, and every chunk is owed a copy: the disk that
 * takes its place need not hold what the deleted one did.  Process context,
 * reconfig_mutex held.
 */
int rdev_fail_if_removed(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	if (test_bit(Faulty, &rdev->flags) || !rdev_disk_gone(rdev))
		return 0;
	printk("<3>%s disk %s of %s was removed: failed, every chunk is copied\n", __func__,
	       rdev->dev_name, hmdev->uuid);
	hmdev_owe_copy(hmdev);
	hm_error(hmdev, rdev);
	return 1;
}

void hmdev_fail_removed(hmdev_t *hmdev)
{
	conf_t *conf = hmdev->priv;
	int i;

	if (!conf || hmdev_stopped(hmdev) || !mutex_trylock(&hmdev->reconfig_mutex))
		return;
	for (i = 0; i < HM_MAX_DISKS; i++)
		if (conf->mirrors[i].rdev)
			rdev_fail_if_removed(hmdev, conf->mirrors[i].rdev);
	hmdev_unlock(hmdev);
}

/*
 * The member of a slot stays only for the disk it has open, whatever path
 * the record gives: 0 when the path names that disk, or names none (a path
 * the sender marked missing, with a "?"); -EEXIST when it names another
 * while the member's own is still there.  A member whose disk was deleted
 * fails first, so that hmdev_add_rdev takes the disk the path names.  A
 * failed member is re-opened under the path anyway.
 */
static int rdev_match_path(hmdev_t *hmdev, hm_rdev_t *rdev, const char *name)
{
	if (test_bit(Faulty, &rdev->flags) || rdev_fail_if_removed(hmdev, rdev))
		return 0;
	if (rdev_path_disk(rdev, name) != 1)
		return 0;
	printk("<3>%s %s names another disk than %s, which %s has open: refused\n", __func__, name,
	       rdev->dev_name, hmdev->uuid);
	return -EEXIST;
}

/*
 * Whether a record may name the member of @slot: 0, -EINVAL when its
 * identity is the other slot's member (one disk cannot be both), -EEXIST
 * when the slot holds a member of another identity (a protection keeps its
 * disks until it is removed).
 */
int rdev_check(hmdev_t *hmdev, const hm_nl_volume_t *nlvol, int slot)
{
	conf_t *conf = hmdev->priv;
	hm_rdev_t *member, *other;
	unsigned long flags;
	int err = 0;

	spin_lock_irqsave(&conf->device_lock, flags);
	member = conf->mirrors[slot].rdev;
	other = conf->mirrors[slot == HM_PRIMARY ? HM_MIRROR : HM_PRIMARY].rdev;
	if (other && strncmp(other->uuid, nlvol->uuid, HM_NAME_LEN) == 0)
		err = -EINVAL;
	else if (member && strncmp(member->uuid, nlvol->uuid, HM_NAME_LEN) != 0)
		err = -EEXIST;
	spin_unlock_irqrestore(&conf->device_lock, flags);
	if (err == -EINVAL)
		printk("<3>%s %s names the other member of %s: refused\n", __func__, nlvol->uuid,
		       hmdev->uuid);
	else if (err)
		printk("<3>%s %s is not the %s of %s, %s is: refused\n", __func__, nlvol->uuid,
		       slot == HM_PRIMARY ? "primary" : "mirror", hmdev->uuid, member->uuid);
	return err;
}

/*
 * The member of @slot the record names, renamed, or a new one for an empty
 * slot; none when the record is refused (rdev_check) or the disk cannot be
 * had, with the reason in *@err when given.
 */
hm_rdev_t *rdev_find(hmdev_t *hmdev, const char *name, const hm_nl_volume_t *nlvol, int slot,
		     int *err)
{
	conf_t *conf = hmdev->priv;
	hm_rdev_t *rdev, *found;
	unsigned long flags;
	int ret;

	ret = rdev_check(hmdev, nlvol, slot);
	if (ret) {
		if (err)
			*err = ret;
		return NULL;
	}
	spin_lock_irqsave(&conf->device_lock, flags);
	found = conf->mirrors[slot].rdev;
	spin_unlock_irqrestore(&conf->device_lock, flags);

	if (found) {
		ret = rdev_match_path(hmdev, found, name);
		if (ret) {
			if (err)
				*err = ret;
			return NULL;
		}
		/*
		 * Only the name changes; the member is re-opened under it by
		 * hmdev_add_rdev when it is Faulty.
		 */
		printk("<7>%s Just update dev_name(%s) to %s\n", __func__, found->dev_name, name);
		rdev_set_name(found, name);
		return found;
	}
	printk("<7>%s Create a totally new one\n", __func__);
	rdev = create_rdev(name, nlvol);
	if (IS_ERR(rdev)) {
		if (err)
			*err = (int)PTR_ERR(rdev);
		return NULL;
	}
	return rdev;
}

int hmdev_add_rdev(hmdev_t *hmdev, hm_rdev_t *rdev, int slot)
{
	conf_t *conf = hmdev->priv;
	unsigned long flags;
	int empty;

	spin_lock_irqsave(&conf->device_lock, flags);
	empty = conf->mirrors[slot].rdev == NULL;
	if (empty) {
		rdev->hmdev = hmdev;
		hmdev->hm_disks++;
		conf->poolinfo->hm_disks = hmdev->hm_disks;
		conf->mirrors[slot].rdev = rdev;
		conf->nr_disks++;
		if (!test_bit(Faulty, &rdev->flags))
			conf->working_disks++;
	}
	spin_unlock_irqrestore(&conf->device_lock, flags);
	if (empty)
		return 0;
	if (conf->mirrors[slot].rdev != rdev) {
		/* A new member for a slot that is taken: never one in a slot. */
		if (conf->mirrors[HM_PRIMARY].rdev != rdev && conf->mirrors[HM_MIRROR].rdev != rdev)
			destroy_rdev(rdev);
		return -EEXIST;
	}
	if (test_bit(Faulty, &rdev->flags))
		return update_rdev(hmdev, rdev, rdev->dev_name);
	return 0;
}

int hmdev_add_primary(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	hm_rdev_t *primary;

	hmdev_add_rdev(hmdev, rdev, HM_PRIMARY);
	primary = hm_primary(hmdev);
	if (primary) {
		hmdev->pvid = &primary->vid;
		/* The request path's key: hmdev_run gives it to a protection it starts. */
		if (atomic_read(&hmdev->running))
			hmdev_set_unit(hmdev, test_bit(Faulty, &primary->flags) ? 0 : primary->dev);
	}
	printk("%s add primary: %s\n", __func__, rdev == primary ? rdev->dev_name : "?");
	return 0;
}

/*
 * Claims the mirror's disk for the protection: 0, or bd_claim's error when
 * another holder has it (a mounted file system, an exclusive opener).
 */
static int mirror_claim(hmdev_t *hmdev, hm_rdev_t *rdev, const char *func)
{
	int err = 0;

	spin_lock(&hmdev->claim_lock);
	if (!hmdev->bd_claimed) {
		err = bd_claim(rdev->bdev, hmdev);
		if (err) {
			printk("<1>%s bd_claim %s failed %d\n", func, rdev->dev_name, err);
		} else {
			printk("<1>%s bd_claim %s successfully\n", func, rdev->dev_name);
			hmdev->bd_claimed = 1;
		}
	}
	spin_unlock(&hmdev->claim_lock);
	return err;
}

/*
 * A mirror another holder has is not ours to overwrite: the member, opened
 * but not yet in use, stays out as a failed one, neither hooked nor written,
 * its file closed, until an Add Protection finds the disk free.  Process
 * context, before the member takes part in any I/O.
 */
static void mirror_refuse(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	clear_bit(In_Sync, &rdev->flags);
	set_bit(Faulty, &rdev->flags);
	rdev_close_file(rdev, &rdev->filp);
	rdev_name_mark_failed(rdev);
	printk("<3>%s mirror %s is held by another: not added\n", hmdev->uuid, rdev->dev_name);
}

int hmdev_add_mirror(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	hm_rdev_t *mirror;

	/* A member opened for the empty slot is claimed before any I/O reaches it. */
	if (!hm_mirror(hmdev) && !test_bit(Faulty, &rdev->flags) &&
	    mirror_claim(hmdev, rdev, __func__))
		mirror_refuse(hmdev, rdev);
	if (hmdev_add_rdev(hmdev, rdev, HM_MIRROR)) {
		printk("<3>Failed to update mirror\n");
		return -1;
	}
	mirror = hm_mirror(hmdev);
	if (!mirror)
		return -1;
	if (test_bit(Faulty, &mirror->flags)) {
		printk("%s add faulty mirror: %s\n", __func__, mirror->dev_name);
		return 0;
	}
	/* A member in use is claimed already; one that is not cannot be used. */
	if (mirror_claim(hmdev, mirror, __func__)) {
		hm_error(hmdev, mirror);
		return 0;
	}

	if (test_bit(HM_DEV_LOCKED, &hmdev->flags))
		set_bit(Locked, &mirror->flags);
	/* Another opener's writes may still be in the disk: the copy waits for them. */
	if (mirror_queue_plug(mirror))
		atomic_inc(&hmdev->bare_drain);
	mirror->allow_to_test = mirror->size > HM_TEST_WINDOW ? mirror->size - HM_TEST_WINDOW : 0;
	printk("%s add mirror: %s window:%lu\n", __func__, mirror->dev_name,
	       (unsigned long)mirror->allow_to_test);
	return 0;
}

int update_rdev(hmdev_t *hmdev, hm_rdev_t *rdev, const char *name)
{
	char path[HM_NAME_LEN];

	/* @name may be rdev->dev_name itself, which the re-open rewrites. */
	memset(path, 0, sizeof(path));
	strncpy(path, name, sizeof(path) - 1);

	printk("<1>%s:%s", __func__, path);
	if (rdev_release(hmdev, rdev) < 0)
		return -1;
	if (rdev_backdev_init(rdev, path) < 0)
		return -1;
	if (rdev == hm_mirror(hmdev) && mirror_claim(hmdev, rdev, __func__)) {
		mirror_refuse(hmdev, rdev);
		return -16;
	}
	if (rdev_faulty(rdev)) {
		printk("<3>faulty rdev release\n");
		rdev_release(hmdev, rdev);
		printk("<3>%s rdev: %s new: %s faulty\n", __func__, rdev->dev_name, path);
		return -5;
	}
	printk("<3>%s rdev: %s new: %s recovery\n", __func__, rdev->dev_name, path);
	clear_bit(Faulty, &rdev->flags);
	set_bit(In_Sync, &rdev->flags);
	hmdev_wakeup_thread(hmdev, &hmdev->thread);
	/* What the member missed is copied without waiting for the next period. */
	hmdev_wakeup_thread(hmdev, &hmdev->sync_thread);
	return 0;
}

/*
 * Whether the protection holds the claim on its mirror's disk.  A mirror's
 * queue is hooked only once the disk is claimed, and given back before the
 * claim is released: a member whose protection has no claim (another
 * holder had the disk when it was opened) never hooked its queue, and a
 * hook found there is another protection's, which has the claim.
 */
static int mirror_claimed(hmdev_t *hmdev)
{
	int claimed;

	if (!hmdev)
		return 0;
	spin_lock(&hmdev->claim_lock);
	claimed = hmdev->bd_claimed;
	spin_unlock(&hmdev->claim_lock);
	return claimed;
}

/*
 * Gives @rdev's queue its own function back when it carries @fn (the
 * mirror's only while the protection holds the mirror's claim).  The hmd
 * thread's release of a failed member forgets its queue under device_lock
 * (rdev_drop_failed_disk), and so does the member's re-open: the queue is
 * looked at and changed in one hold of that lock, whoever gives it back.
 */
void recovery_queue_make_request(hm_rdev_t *rdev, make_request_fn *fn)
{
	spinlock_t *lock;
	unsigned long flags = 0;
	int given = 0;

	if (!rdev)
		return;
	if (fn == mirror_make_request && !mirror_claimed(rdev->hmdev))
		return;
	lock = rdev_device_lock(rdev);
	if (lock)
		spin_lock_irqsave(lock, flags);
	if (rdev->queue && rdev->make_request_fn && rdev->queue->make_request_fn == fn) {
		rdev->queue->make_request_fn = rdev->make_request_fn;
		given = 1;
	}
	if (lock)
		spin_unlock_irqrestore(lock, flags);
	if (given)
		printk("<1>%s recovery origin make_request func for dev '%s'\n", __func__,
		       rdev->dev_name);
}

/* Returns 1 when it hooked a queue that was not the module's; device_lock as above. */
int mirror_queue_plug(hm_rdev_t *rdev)
{
	spinlock_t *lock = rdev_device_lock(rdev);
	unsigned long flags = 0;
	int hooked = 0;

	if (lock)
		spin_lock_irqsave(lock, flags);
	if (rdev->queue && rdev->queue->make_request_fn != mirror_make_request) {
		atomic_set(&rdev->io_forbid, 1);
		rdev->queue->make_request_fn = mirror_make_request;
		hooked = 1;
	}
	if (lock)
		spin_unlock_irqrestore(lock, flags);
	return hooked;
}

int rdev_release(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	if (!hmdev || !rdev)
		return -2;
	if (atomic_read(&hmdev->sync_on) == 0 && atomic_read(&hmdev->sync_pending) == 0 &&
	    atomic_read(&rdev->nr_pending) == 0)
		return do_rdev_release(hmdev, rdev);
	printk("<6>no release:rdev: %s sync_on: %d sync: %d nr: %d\n", rdev->dev_name,
	       atomic_read(&hmdev->sync_on), atomic_read(&hmdev->sync_pending),
	       atomic_read(&rdev->nr_pending));
	return -1;
}

int do_rdev_release(hmdev_t *hmdev, hm_rdev_t *rdev)
{
	conf_t *conf = hmdev->priv;
	int slot = -1;

	if (conf && conf->mirrors[HM_MIRROR].rdev == rdev)
		slot = HM_MIRROR;
	else if (conf && conf->mirrors[HM_PRIMARY].rdev == rdev)
		slot = HM_PRIMARY;

	if (slot == HM_MIRROR)
		recovery_queue_make_request(rdev, mirror_make_request);
	else if (slot == HM_PRIMARY)
		recovery_queue_make_request(rdev, hm_make_request);
	else
		printk("<1>%s Something wrong!!!\n", __func__);

	if (atomic_dec_return(&rdev->need_release) != 0) {
		atomic_set(&rdev->need_release, 0);
		rdev_drop_failed_disk(rdev);
		return 0;
	}
	printk("<1>%s dev: %s RELEASE NOW\n", __func__, rdev->dev_name);
	if (slot == HM_MIRROR) {
		spin_lock(&hmdev->claim_lock);
		if (hmdev->bd_claimed) {
			bd_release(rdev->bdev);
			hmdev->bd_claimed = 0;
			printk("<1>%s bd release %s \n", __func__, rdev->dev_name);
		}
		spin_unlock(&hmdev->claim_lock);
	}
	if (!test_bit(Faulty, &rdev->flags)) {
		printk("<6>update filp close\n");
		rdev_close_file(rdev, &rdev->filp);
	}
	rdev_drop_failed_disk(rdev);
	printk("<6>%s rdev: %s release\n", __func__, rdev->dev_name);
	return 0;
}

/*
 * Stops the thread *@threadp and frees its record.  It is stopped first,
 * its pointer still set: its last pass may read it (hm_workd) and wakers
 * may still find it.  Once the pointer is cleared inside thread_lock no
 * waker holds the record any more.  Process context, never the thread
 * itself.
 */
static void hmdev_unregister_thread(hmdev_t *hmdev, hm_thread_t **threadp)
{
	hm_thread_t *thread = *threadp;
	unsigned long flags;

	if (!thread)
		return;
	hm_stop_thread(thread, 1);
	spin_lock_irqsave(&hmdev->thread_lock, flags);
	*threadp = NULL;
	spin_unlock_irqrestore(&hmdev->thread_lock, flags);
	hm_unregister_thread(thread);
}

/*
 * The copy thread goes first: its last pass may wait for units the hmd
 * thread writes.  The hmd thread, still running, may wake it meanwhile
 * and then finds it stopped, or gone.
 */
static void hmdev_unregister_threads(hmdev_t *hmdev)
{
	hmdev_unregister_thread(hmdev, &hmdev->sync_thread);
	hmdev_unregister_thread(hmdev, &hmdev->thread);
}

/*
 * Writes reach the primary unrecorded while the protection does not run:
 * when it does, every chunk is copied (the hmd thread marks them all before
 * a copy may start), and meanwhile the status says the mirror missed writes.
 */
void hmdev_owe_copy(hmdev_t *hmdev)
{
	unsigned long flags;

	spin_lock_irqsave(&hmdev->lock, flags);
	set_bit(HM_RECOVERY_NEEDED, &hmdev->flags);
	spin_unlock_irqrestore(&hmdev->lock, flags);
	atomic_inc(&hmdev->mark_all);
}

/*
 * Gives the protection its unit and hooks its primary's queue, unless a
 * protection that is not stopped has that disk for its primary already: its
 * hook is on the queue, and the request path finds one protection by unit.
 * The look and the hook are one hold of the list lock, so of two starts on
 * one disk one wins.
 */
static int hmdev_hook_primary(hmdev_t *hmdev, hm_rdev_t *primary)
{
	hmdev_t *other;
	unsigned long flags;
	int err = 0;

	if (!primary || !primary->queue)
		return 0;
	spin_lock_irqsave(&all_hmdevs_lock, flags);
	other = hmdev_unit_lookup(primary->dev, hmdev);
	if (other && !hmdev_stopped(other))
		err = -EBUSY;
	if (!err) {
		hmdev_set_unit_locked(hmdev, primary->dev);
		if (primary->queue->make_request_fn != hm_make_request) {
			primary->queue->make_request_fn = hm_make_request;
			/*
			 * Writes sent to the bare disk before this may still
			 * be in its driver: the copy waits for them first.
			 */
			atomic_inc(&hmdev->bare_drain);
		}
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	if (err)
		printk("<3>%s %s is the primary of another protection\n", __func__, primary->dev_name);
	return err;
}

int hmdev_run(hmdev_t *hmdev)
{
	conf_t *conf = hmdev->priv;
	hm_rdev_t *primary = hm_primary(hmdev);
	char name[HM_NAME_LEN + 16];
	int started = 0, err;

	if (atomic_read(&hmdev->running)) {
		printk("%s hmdev already run\n", __func__);
		if (!test_bit(HM_DEV_FOUND, &hmdev->flags))
			return 0;
	} else {
		if (!conf || !primary || IS_ERR(primary)) {
			printk("%s the primary disk of this hmdev is not perpared, delay to run\n",
			       __func__);
			return 0;
		}
		if (test_bit(Faulty, &primary->flags)) {
			printk("%s the primary is lost, on means to run\n", __func__);
			return 0;
		}
		if (!hmdev->bitmap) {
			printk("%s bitmap is not installed\n", __func__);
			return 0;
		}
		/* One starter wins when two Add Protection requests run at once. */
		if (atomic_cmpxchg(&hmdev->running, 0, 1) != 0) {
			printk("%s hmdev already run\n", __func__);
			return 0;
		}
		printk("<6>%s register hm_do_sync\n", __func__);
		snprintf(name, sizeof(name), "hmsync_%s", hmdev->uuid);
		hmdev_set_thread(hmdev, &hmdev->sync_thread,
				 hm_register_thread(hm_do_sync, hmdev, name));
		printk("<6>%s register hm_workd\n", __func__);
		snprintf(name, sizeof(name), "hmd_%s", hmdev->uuid);
		hmdev_set_thread(hmdev, &hmdev->thread, hm_register_thread(hm_workd, hmdev, name));
		if (!hmdev->sync_thread || !hmdev->thread) {
			/* Not running, and a later Add Protection tries again. */
			printk("<1>%s couldn't allocate thread\n", __func__);
			/*
			 * Owed first: the copy thread's last pass then starts no
			 * copy, whose units only the missing hmd thread would write.
			 */
			hmdev_owe_copy(hmdev);
			hmdev_unregister_threads(hmdev);
			atomic_set(&hmdev->running, 0);
			return -ENOMEM;
		}
		started = 1;
	}
	hmdev->queue->queuedata = hmdev;
	primary = hm_primary(hmdev);
	err = hmdev_hook_primary(hmdev, primary);
	if (err) {
		if (started) {
			hmdev_unregister_threads(hmdev);
			atomic_set(&hmdev->running, 0);
		}
		return err;
	}
	/* Only now may a copy start: every write from here on is recorded. */
	smp_mb();
	clear_bit(HM_DEV_FOUND, &hmdev->flags);
	hmdev_wakeup_thread(hmdev, &hmdev->sync_thread);
	hmdev_wakeup_thread(hmdev, &hmdev->thread);
	return 0;
}

/*
 * Gives the members' queues their own functions back, then waits a grace
 * period: a submitter that read one of the module's functions off a queue
 * just before has by then found the protection, still listed, and is
 * counted in flight, so a wait for the I/O in flight covers it.
 */
void hmdev_unhook(hmdev_t *hmdev)
{
	recovery_queue_make_request(hm_primary(hmdev), hm_make_request);
	recovery_queue_make_request(hm_mirror(hmdev), mirror_make_request);
	synchronize_sched();
}

static int hmdev_copy_busy(hmdev_t *hmdev)
{
	return atomic_read(&hmdev->sync_pending) || atomic_read(&hmdev->sync_on);
}

static int hmdev_busy(hmdev_t *hmdev)
{
	return atomic_read(&hmdev->hmbio_pending) || hmdev_copy_busy(hmdev);
}

/* Sleeps, a second at a time, until @busy says no; the threads are woken each time. */
static void hmdev_wait(hmdev_t *hmdev, int (*busy)(hmdev_t *), const char *what, const char *why)
{
	while (busy(hmdev)) {
		printk("<6>hostmirror %s %s inprocesswaiting to %s\n", hmdev->uuid, what, why);
		hmdev_wakeup_thread(hmdev, &hmdev->thread);
		hmdev_wakeup_thread(hmdev, &hmdev->sync_thread);
		schedule_timeout_uninterruptible(1000);
	}
}

/* Sleeps until no normal I/O, copy write or copy loop is left. */
void hmdev_wait_idle(hmdev_t *hmdev, const char *why)
{
	hmdev_wait(hmdev, hmdev_busy, "behind writes", why);
}

/*
 * Sleeps until the copy loop is off and its writes have ended; with
 * HM_SYNC_INTR set, no unit starts after that.  A copy may wait minutes on
 * a disk (its drain of bare writes): only the caller waits with it.
 */
void hmdev_wait_copy_off(hmdev_t *hmdev, const char *why)
{
	hmdev_wait(hmdev, hmdev_copy_busy, "copy", why);
}

int hmdev_stop(hmdev_t *hmdev)
{
	hm_rdev_t *primary = hm_primary(hmdev);
	hm_rdev_t *mirror = hm_mirror(hmdev);
	unsigned long flags;

	if (primary)
		set_bit(Stopped, &primary->flags);
	if (mirror)
		set_bit(Stopped, &mirror->flags);
	hmdev_unhook(hmdev);
	spin_lock_irqsave(&hmdev->lock, flags);
	set_bit(HM_DEV_STOPPED, &hmdev->flags);
	spin_unlock_irqrestore(&hmdev->lock, flags);
	hm_unplug(hmdev->queue);
	hmdev_wait_idle(hmdev, "stop");
	return 0;
}

/*
 * Whether a listed protection has a member on @q: 1, with that member's
 * saved function (the disk's own) in *@fn, else 0.  The callers (a bitmap
 * being made, a protection being destroyed) hold no other protection's
 * reconfig_mutex, and that protection's hmd thread may release a failed
 * member meanwhile, forgetting its queue and function under device_lock
 * (rdev_drop_failed_disk): so each protection's members are looked at in
 * one hold of its device_lock, taken inside all_hmdevs_lock (the one
 * nesting of those two, never the other way round).
 */
int hmdevs_queue_member(struct request_queue *q, make_request_fn **fn)
{
	hmdev_t *hmdev;
	unsigned long flags, dflags;
	int i, found = 0;

	*fn = NULL;
	spin_lock_irqsave(&all_hmdevs_lock, flags);
	list_for_each_entry(hmdev, &all_hmdevs, all_hmdevs) {
		conf_t *conf = hmdev->priv;

		if (!conf)
			continue;
		spin_lock_irqsave(&conf->device_lock, dflags);
		for (i = 0; i < HM_MAX_DISKS && !found; i++) {
			hm_rdev_t *rdev = conf->mirrors[i].rdev;

			if (rdev && rdev->queue == q) {
				*fn = rdev->make_request_fn;
				found = 1;
			}
		}
		spin_unlock_irqrestore(&conf->device_lock, dflags);
		if (found)
			break;
	}
	spin_unlock_irqrestore(&all_hmdevs_lock, flags);
	return found;
}

/*
 * A member of an unlinked protection whose queue still carries one of the
 * module's functions: no request would find the protection any more, so
 * the queue gets the disk's own function back before the member goes.
 */
static void rdev_unhook(hm_rdev_t *rdev)
{
	struct request_queue *q;
	make_request_fn *other;

	if (!rdev || !rdev->queue || !rdev->make_request_fn)
		return;
	q = rdev->queue;
	if (q->make_request_fn != hm_make_request && q->make_request_fn != mirror_make_request)
		return;
	if (hmdevs_queue_member(q, &other))
		return;
	q->make_request_fn = rdev->make_request_fn;
	printk("<1>%s recovery origin make_request func for dev '%s'\n", __func__, rdev->dev_name);
}

void hmdev_destroy(hmdev_t *hmdev)
{
	conf_t *conf = hmdev->priv;
	int dying;

	hmdev_unregister_threads(hmdev);
	bitmap_destroy(hmdev);
	if (conf) {
		rdev_unhook(conf->mirrors[HM_PRIMARY].rdev);
		rdev_unhook(conf->mirrors[HM_MIRROR].rdev);
		destroy_rdev(conf->mirrors[HM_PRIMARY].rdev);
		conf->mirrors[HM_PRIMARY].rdev = NULL;
		printk("<1>%s primary\n", __func__);
		if (conf->mirrors[HM_MIRROR].rdev) {
			spin_lock(&hmdev->claim_lock);
			if (hmdev->bd_claimed) {
				printk("<1>%s bd release: %s\n", __func__,
				       conf->mirrors[HM_MIRROR].rdev->dev_name);
				bd_release(conf->mirrors[HM_MIRROR].rdev->bdev);
				hmdev->bd_claimed = 0;
			}
			spin_unlock(&hmdev->claim_lock);
			destroy_rdev(conf->mirrors[HM_MIRROR].rdev);
			conf->mirrors[HM_MIRROR].rdev = NULL;
		}
		conf_destroy(conf);
		hmdev->priv = NULL;
	}
	if (hmdev->queue)
		blk_cleanup_queue(hmdev->queue);
	dying = hmdev->dying;
	kfree(hmdev);
	printk("<1>%s hmdev destroy\n", __func__);
	if (dying && atomic_dec_and_test(&hmdevs_dying))
		wake_up(&hmdevs_gone);
}
