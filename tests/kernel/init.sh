#!/bin/busybox sh
# /init of the kernel rig's initramfs: loads the modules, mounts the shares
# and runs the scenarios, then powers the VM off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
echo "rig-vm: kernel $(uname -r) up after $(cut -d' ' -f1 /proc/uptime) s"
while read -r module args; do
  insmod "/lib/modules/$module" $args || echo "rig-vm: insmod $module failed"
done < /modules.list
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro build /mnt/build || echo "rig-vm: no build share"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /mnt/out || echo "rig-vm: no out share"
sh /scenarios.sh
sync
poweroff -f
