// SPDX-License-Identifier: GPL-2.0
/*
 * A remote processor for the tests, on a board that has none.
 *
 * Registers one remote processor with the kernel's remoteproc core, so that
 * /sys/class/remoteproc/remoteproc<N>/{state,firmware} are the core's own,
 * with operations that do no real work: the firmware is requested and
 * (optionally) checked by the core as on a board, then "loaded" and
 * "started" without touching any hardware. While it runs, two RPMsg
 * channels named "rpmsg-tty" are registered with the RPMsg core, so that
 * the generic rpmsg_tty driver makes a terminal for each; behind each
 * channel sits an endpoint that echoes every message it receives, as the
 * firmware's echo samples do. Stopping the processor removes the channels.
 *
 * Parameters (/sys/module/copro_sim/parameters/):
 *   fail_start  the start operation fails with EIO (the core then leaves
 *               the processor offline)
 *   elf_check   the core checks that the firmware image is an ELF file
 *   crash       writing any value crashes the firmware: it goes quiet, as
 *               a crashed firmware does (its endpoints echo nothing more,
 *               and what is sent to them is kept, never answered, until
 *               their room is full), and the crash is reported to the
 *               core, which recovers the processor (stops and starts it,
 *               with new channels) unless its "recovery" file says
 *               "disabled"
 */
#include <linux/device.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>
#include <linux/remoteproc.h>
#include <linux/rpmsg.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

/* Taken from the kernel's source of the same version at build time: the
 * RPMsg device and endpoint operations, and the core's ELF check. */
#include "remoteproc_internal.h"
#include "rpmsg_internal.h"

#define SIM_CHANNELS 2
#define SIM_FIRST_ADDRESS 0x400
/* As the virtio RPMsg bus: 512-byte buffers less their 16-byte header. */
#define SIM_MTU 496
/* Messages an endpoint holds before a send finds no room (ENOMEM, as on
 * the virtio bus when every buffer is in flight). */
#define SIM_QUEUE_LIMIT 64

static bool fail_start;
module_param(fail_start, bool, 0644);
MODULE_PARM_DESC(fail_start, "the start operation fails with EIO");

static bool elf_check;
module_param(elf_check, bool, 0644);
MODULE_PARM_DESC(elf_check, "the firmware image must be an ELF file");

struct sim_message {
	struct list_head node;
	int len;
	u8 data[];
};

/*
 * One RPMsg channel and its one endpoint. Messages sent on the endpoint are
 * queued and handed back to its receive callback by a work item.
 *
 * Delivery runs only between announce_create (the driver's probe is done)
 * and announce_destroy (before the driver's remove), so the driver never
 * gets a message while its channel data is not there. A terminal's writer
 * may still reach the endpoint after the channel was removed (the tty
 * layer hangs the terminal up asynchronously); such sends fail with EIO,
 * and the channel's memory is kept until the module is unloaded so that
 * they never touch freed memory. Once the firmware crashed nothing is
 * handed back: sends are queued until the queue is full (then ENOMEM, as
 * on the virtio bus when the remote side takes no buffer back), and what
 * was queued goes with the channel.
 */
struct sim_channel {
	struct rpmsg_device rpdev;
	struct rpmsg_endpoint ept;
	struct work_struct echo;
	spinlock_t lock; /* guards the fields below */
	struct list_head messages;
	unsigned int queued;
	bool accepting; /* the endpoint exists and the channel is not going */
	bool delivering;
	bool crashed; /* the firmware behind it answers nothing more */
	struct list_head made; /* on sim.channels */
};

static struct {
	struct platform_device *pdev;
	struct rproc *rproc;
	struct rproc_subdev subdev;
	struct workqueue_struct *echo_wq;
	struct sim_channel *live[SIM_CHANNELS];
	struct list_head channels; /* every channel made, freed at unload */
} sim;

static struct sim_channel *ept_channel(struct rpmsg_endpoint *ept)
{
	return container_of(ept, struct sim_channel, ept);
}

static struct sim_channel *rpdev_channel(struct rpmsg_device *rpdev)
{
	return container_of(rpdev, struct sim_channel, rpdev);
}

static void sim_echo(struct work_struct *work)
{
	struct sim_channel *ch = container_of(work, struct sim_channel, echo);
	struct sim_message *msg;

	for (;;) {
		spin_lock_bh(&ch->lock);
		msg = ch->delivering && !ch->crashed ?
			list_first_entry_or_null(&ch->messages, struct sim_message, node) : NULL;
		if (msg) {
			list_del(&msg->node);
			ch->queued--;
		}
		spin_unlock_bh(&ch->lock);
		if (!msg)
			return;
		mutex_lock(&ch->ept.cb_lock);
		if (ch->ept.cb)
			ch->ept.cb(&ch->rpdev, msg->data, msg->len, ch->ept.priv, ch->rpdev.dst);
		mutex_unlock(&ch->ept.cb_lock);
		kfree(msg);
	}
}

static void sim_drop_messages(struct sim_channel *ch)
{
	struct sim_message *msg, *next;
	LIST_HEAD(dropped);

	spin_lock_bh(&ch->lock);
	list_splice_init(&ch->messages, &dropped);
	ch->queued = 0;
	spin_unlock_bh(&ch->lock);
	list_for_each_entry_safe(msg, next, &dropped, node)
		kfree(msg);
}

static int sim_send(struct rpmsg_endpoint *ept, void *data, int len)
{
	struct sim_channel *ch = ept_channel(ept);
	struct sim_message *msg;
	int ret = 0;

	if (len < 0 || len > SIM_MTU)
		return -EMSGSIZE;
	/* Terminal writes may come in atomic context. */
	msg = kmalloc(struct_size(msg, data, len), GFP_ATOMIC);
	if (!msg)
		return -ENOMEM;
	msg->len = len;
	memcpy(msg->data, data, len);

	spin_lock_bh(&ch->lock);
	if (!ch->accepting) {
		ret = -EIO;
	} else if (ch->queued >= SIM_QUEUE_LIMIT) {
		ret = -ENOMEM;
	} else {
		list_add_tail(&msg->node, &ch->messages);
		ch->queued++;
		msg = NULL;
		if (ch->delivering && !ch->crashed)
			queue_work(sim.echo_wq, &ch->echo);
	}
	spin_unlock_bh(&ch->lock);
	kfree(msg);
	return ret;
}

static ssize_t sim_get_mtu(struct rpmsg_endpoint *ept)
{
	return SIM_MTU;
}

/* No send is taken and no message delivered from here on. */
static void sim_silence(struct sim_channel *ch)
{
	spin_lock_bh(&ch->lock);
	ch->accepting = false;
	ch->delivering = false;
	spin_unlock_bh(&ch->lock);
	cancel_work_sync(&ch->echo);
	sim_drop_messages(ch);
}

static void sim_destroy_ept(struct rpmsg_endpoint *ept)
{
	sim_silence(ept_channel(ept));
	mutex_lock(&ept->cb_lock);
	ept->cb = NULL;
	mutex_unlock(&ept->cb_lock);
}

static const struct rpmsg_endpoint_ops sim_ept_ops = {
	.destroy_ept = sim_destroy_ept,
	.send = sim_send,
	.trysend = sim_send,
	.get_mtu = sim_get_mtu,
};

static struct rpmsg_endpoint *sim_create_ept(struct rpmsg_device *rpdev, rpmsg_rx_cb_t cb,
					     void *priv, struct rpmsg_channel_info chinfo)
{
	struct sim_channel *ch = rpdev_channel(rpdev);

	spin_lock_bh(&ch->lock);
	if (ch->accepting) {
		/* One endpoint per channel: the terminal driver's. */
		spin_unlock_bh(&ch->lock);
		return NULL;
	}
	spin_unlock_bh(&ch->lock);

	kref_init(&ch->ept.refcount);
	ch->ept.rpdev = rpdev;
	ch->ept.cb = cb;
	ch->ept.priv = priv;
	ch->ept.addr = chinfo.src == RPMSG_ADDR_ANY ? rpdev->src : chinfo.src;
	ch->ept.ops = &sim_ept_ops;

	spin_lock_bh(&ch->lock);
	ch->accepting = true;
	spin_unlock_bh(&ch->lock);
	return &ch->ept;
}

static int sim_announce_create(struct rpmsg_device *rpdev)
{
	struct sim_channel *ch = rpdev_channel(rpdev);

	spin_lock_bh(&ch->lock);
	ch->delivering = ch->accepting;
	if (ch->delivering && ch->queued)
		queue_work(sim.echo_wq, &ch->echo);
	spin_unlock_bh(&ch->lock);
	return 0;
}

static int sim_announce_destroy(struct rpmsg_device *rpdev)
{
	sim_silence(rpdev_channel(rpdev));
	return 0;
}

static const struct rpmsg_device_ops sim_device_ops = {
	.create_ept = sim_create_ept,
	.announce_create = sim_announce_create,
	.announce_destroy = sim_announce_destroy,
};

/* The memory stays until the module goes (see struct sim_channel). */
static void sim_channel_release(struct device *dev)
{
}

static void sim_channels_stop(struct rproc_subdev *subdev, bool crashed)
{
	int i;

	for (i = SIM_CHANNELS - 1; i >= 0; i--) {
		if (sim.live[i])
			device_unregister(&sim.live[i]->rpdev.dev);
		sim.live[i] = NULL;
	}
}

static int sim_channels_start(struct rproc_subdev *subdev)
{
	struct sim_channel *ch;
	int i, ret;

	/*
	 * rpmsg_tty frees a channel's number when its terminal is released,
	 * which the tty layer does in a work item a moment after the last
	 * close. A real firmware takes longer than that to boot and announce
	 * its channels; this one announces them at once, so it lets the
	 * releases already under way finish first.
	 */
	flush_scheduled_work();
	for (i = 0; i < SIM_CHANNELS; i++) {
		ch = kzalloc(sizeof(*ch), GFP_KERNEL);
		if (!ch) {
			ret = -ENOMEM;
			goto undo;
		}
		spin_lock_init(&ch->lock);
		INIT_LIST_HEAD(&ch->messages);
		INIT_WORK(&ch->echo, sim_echo);
		mutex_init(&ch->ept.cb_lock);
		list_add_tail(&ch->made, &sim.channels);

		strscpy(ch->rpdev.id.name, "rpmsg-tty", RPMSG_NAME_SIZE);
		ch->rpdev.src = SIM_FIRST_ADDRESS + i;
		ch->rpdev.dst = SIM_FIRST_ADDRESS + i;
		ch->rpdev.little_endian = true;
		ch->rpdev.ops = &sim_device_ops;
		ch->rpdev.dev.parent = &sim.rproc->dev;
		ch->rpdev.dev.release = sim_channel_release;
		/* The terminal driver binds to it here, before this returns. */
		ret = rpmsg_register_device(&ch->rpdev);
		if (ret)
			goto undo;
		sim.live[i] = ch;
	}
	return 0;

undo:
	sim_channels_stop(subdev, false);
	return ret;
}

static int sim_start(struct rproc *rproc)
{
	return fail_start ? -EIO : 0;
}

static int sim_stop(struct rproc *rproc)
{
	return 0;
}

static int sim_load(struct rproc *rproc, const struct firmware *fw)
{
	return 0;
}

static int sim_sanity_check(struct rproc *rproc, const struct firmware *fw)
{
	return elf_check ? rproc_elf_sanity_check(rproc, fw) : 0;
}

/* Nothing to dump: the processor has no memory. */
static void sim_coredump(struct rproc *rproc)
{
}

static const struct rproc_ops sim_ops = {
	.start = sim_start,
	.stop = sim_stop,
	.load = sim_load,
	.sanity_check = sim_sanity_check,
	.coredump = sim_coredump,
};

/*
 * The firmware crashes: from now on its channels take what is sent (the
 * sender cannot tell) and answer none of it, and the core learns of the
 * crash. The channels go when the core stops the processor to recover it;
 * the start after that makes new ones, behind a firmware that works.
 */
static int crash_set(const char *value, const struct kernel_param *kp)
{
	struct sim_channel *ch;
	int i;

	if (!sim.rproc)
		return -ENODEV;
	/* The core starts and stops the channels under this lock. */
	mutex_lock(&sim.rproc->lock);
	for (i = 0; i < SIM_CHANNELS; i++) {
		ch = sim.live[i];
		if (!ch)
			continue;
		spin_lock_bh(&ch->lock);
		ch->crashed = true;
		spin_unlock_bh(&ch->lock);
	}
	mutex_unlock(&sim.rproc->lock);
	rproc_report_crash(sim.rproc, RPROC_FATAL_ERROR);
	return 0;
}

static const struct kernel_param_ops crash_ops = {
	.set = crash_set,
};
module_param_cb(crash, &crash_ops, NULL, 0200);
MODULE_PARM_DESC(crash, "write to crash the running firmware (it goes quiet) and report it");

static void sim_free_channels(void)
{
	struct sim_channel *ch, *next;

	list_for_each_entry_safe(ch, next, &sim.channels, made) {
		list_del(&ch->made);
		kfree(ch);
	}
}

static int __init sim_init(void)
{
	int ret;

	INIT_LIST_HEAD(&sim.channels);
	sim.echo_wq = alloc_ordered_workqueue("copro_sim_echo", 0);
	if (!sim.echo_wq)
		return -ENOMEM;

	sim.pdev = platform_device_register_simple("copro-sim", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(sim.pdev)) {
		ret = PTR_ERR(sim.pdev);
		goto free_wq;
	}

	sim.rproc = rproc_alloc(&sim.pdev->dev, "copro-sim", &sim_ops, "copro-fw.elf", 0);
	if (!sim.rproc) {
		ret = -ENOMEM;
		goto unregister_pdev;
	}
	/* Offline until asked, as a board's coprocessor without auto boot. */
	sim.rproc->auto_boot = false;
	sim.subdev.start = sim_channels_start;
	sim.subdev.stop = sim_channels_stop;
	rproc_add_subdev(sim.rproc, &sim.subdev);

	ret = rproc_add(sim.rproc);
	if (ret)
		goto free_rproc;
	return 0;

free_rproc:
	rproc_remove_subdev(sim.rproc, &sim.subdev);
	rproc_free(sim.rproc);
	sim.rproc = NULL;
unregister_pdev:
	platform_device_unregister(sim.pdev);
free_wq:
	destroy_workqueue(sim.echo_wq);
	return ret;
}

static void __exit sim_exit(void)
{
	struct rproc *rproc = sim.rproc;

	/* No crash report from here on (the parameter's writes hold this lock). */
	kernel_param_lock(THIS_MODULE);
	sim.rproc = NULL;
	kernel_param_unlock(THIS_MODULE);
	rproc->recovery_disabled = true;
	cancel_work_sync(&rproc->crash_handler);

	/* rproc_del shuts down once; each start counted needs its stop. */
	while (atomic_read(&rproc->power) > 1)
		rproc_shutdown(rproc);
	/* A crashed processor is not shut down: take its channels away here. */
	mutex_lock(&rproc->lock);
	if (rproc->state == RPROC_CRASHED)
		sim_channels_stop(&sim.subdev, true);
	mutex_unlock(&rproc->lock);
	rproc_del(rproc);
	rproc_remove_subdev(rproc, &sim.subdev);
	rproc_free(rproc);
	platform_device_unregister(sim.pdev);
	destroy_workqueue(sim.echo_wq);
	sim_free_channels();
}

module_init(sim_init);
module_exit(sim_exit);

MODULE_DESCRIPTION("A remote processor that echoes on two RPMsg terminal channels, for tests");
MODULE_LICENSE("GPL");
