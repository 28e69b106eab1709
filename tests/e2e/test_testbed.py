#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The test bed itself: a real kernel and udev deliver partition events to korvel."""

import re
import time

from e2e import bed
from e2e.sticks import Fat


def events(lines):
    """The daemon's event lines (action:node), without the sessions between them."""
    return [line for line in lines if re.fullmatch(r"[a-z]*:(/dev/\S*)?", line)]


class Testbed(bed.Group):
    korvel = True

    def test_one_partition_gives_add_then_remove(self):
        stick = self.stick(Fat({"readme.txt": b"nothing to run\n"}))
        mark = self.daemon.mark()
        plugged = time.monotonic()
        self.vm.plug(stick.path, "STICK0")
        self.daemon.wait_for("add:/dev/sda1", mark)
        print(f"\n  plug to add: {time.monotonic() - plugged:.2f}s", end=" ", flush=True)
        self.vm.unplug("STICK0")
        lines = self.daemon.wait_for("remove:/dev/sda1", mark)
        self.assertEqual(events(lines), ["add:/dev/sda1", "remove:/dev/sda1"])

    def test_two_partitions_give_two_adds_in_order(self):
        lines = self.daemon.cycle(self.stick(Fat(), Fat()))
        self.assertEqual(events(lines), ["add:/dev/sda1", "add:/dev/sda2",
                                         "remove:/dev/sda1", "remove:/dev/sda2"])

    def test_whole_disk_fat_gives_no_event(self):
        whole = self.whole_fat({"command.json": self.key.command("/bin/true")})
        mark = self.daemon.mark()
        self.assertEqual(self.vm.plug(whole.path, "WHOLE"), "/dev/sda")
        # Events come in order: once the second stick's add is there, any event of the
        # first would be there too.
        self.vm.plug(self.stick(Fat()).path, "SENTINEL")
        self.daemon.wait_for("add:/dev/sdb1", mark)
        self.vm.unplug("WHOLE")
        self.vm.unplug("SENTINEL")
        lines = self.daemon.wait_for("remove:/dev/sdb1", mark)
        self.assertEqual(events(lines), ["add:/dev/sdb1", "remove:/dev/sdb1"])


if __name__ == "__main__":
    bed.main(Testbed)
