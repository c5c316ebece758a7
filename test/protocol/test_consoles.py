#!/usr/bin/python3
"""Peers and consoles through a real orvex-sim: the peer limit, what orvex-sim writes when the last
console is lost (its default, --on-console-loss, none, and the writes it refuses at start), and a frozen
orvex-sim that must drop nobody who answers its pings.

    /usr/bin/python3 test_consoles.py --orvex-sim PATH --plugin PATH [--joysticks PATH] [unittest arguments]
"""

import asyncio
import os
import signal
import unittest

from harness import ENABLED, PANEL, PATHS, ROBOT, ROBOT_ENABLED, OrvexSim, Peer, SimTestCase, main


class PeerLimit(SimTestCase):

    async def test_a_peer_beyond_64_is_closed_with_1013(self):
        for _ in range(64):
            await self.peer()
        extra = await Peer.open(self.sim.port)
        code, reason = await extra.closed()
        self.assertEqual(code, 1013)
        self.assertIn("64", reason)
        await self.peers.pop().close()
        await self.newcomer()


class PeerLimitOption(SimTestCase):
    EXTRA_ARGS = ("--max-peers", "2")

    async def test_max_peers_sets_the_limit(self):
        await self.peer()
        await self.peer()
        extra = await Peer.open(self.sim.port)
        code, reason = await extra.closed()
        self.assertEqual(code, 1013)
        self.assertIn("2", reason)


def disabled_in(messages):
    """Whether any of these messages writes false to the panel's enabled entry."""
    return any(e["name"] == ENABLED and e["value"] is False for m in messages for e in m.get("entries", []))


class ConsoleLoss(SimTestCase):
    """orvex-sim's own liveness settings (a second) and its default action: the robot is disabled."""
    IDLE_TIMEOUT_ARGS = ()
    EXTRA_ARGS = ("--max-peers", "4")  # full in the test below, so that an admission shows a peer is gone

    async def test_a_frozen_console_counts_as_lost(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        # It stops reading, and so answers no ping: the socket stays open, nothing comes from it.
        console.ws.transport.pause_reading()
        await watcher.until(lambda t: t.get(ROBOT_ENABLED) == ("boolean", False), "disabled robot")
        console.ws.transport.resume_reading()
        code, _ = await console.closed()
        self.assertIsNone(code, "a silent peer is dropped without a close frame")

    async def test_the_robot_stays_enabled_until_the_last_console_goes(self):
        watcher = await self.peer()
        script = await self.peer()  # never says hello, as qx
        first = await self.console(1)
        last = await self.console(2)
        await self.enabled_by(script, watcher)
        marker = 0
        for leaving in (script, first):
            await leaving.close()
            await self.newcomer()  # the server is done with the peer that left
            marker += 1
            messages = await self.set(watcher, "/test/marker", marker, marker)
            self.assertFalse(disabled_in(messages), "disabled after a peer that is not the last console left")
            self.assertEqual(watcher.table[ROBOT_ENABLED], ("boolean", True))
        await last.close()
        await watcher.until(lambda t: t.get(ROBOT_ENABLED) == ("boolean", False), "disabled robot")


class HostFrozen(SimTestCase):
    """Peers are judged by their own silence: orvex-sim frozen for several idle timeouts drops nobody who
    answers its pings once it runs again."""
    IDLE_TIMEOUT_ARGS = ("--idle-timeout", "500", "--viewer-idle-timeout", "1000")

    async def test_peers_that_answer_pings_outlive_a_sigstop_of_orvex_sim(self):
        console = await self.console()
        viewers = [await self.peer() for _ in range(3)]
        await self.enabled_by(console, viewers[0])
        # The freeze itself is what is tested: three viewer timeouts, six of the console's.
        os.kill(self.sim.proc.pid, signal.SIGSTOP)
        try:
            await asyncio.sleep(3)
        finally:
            os.kill(self.sim.proc.pid, signal.SIGCONT)
        # Past a whole viewer timeout after it ran again, with pings answered meanwhile.
        await asyncio.sleep(2)
        for i, peer in enumerate([console, *viewers], start=10):
            await self.set(peer, "/test/alive", i, i)
        self.assertEqual(viewers[0].table.get(ROBOT_ENABLED), ("boolean", True), "the console was lost")


class ConsoleLossOption(SimTestCase):
    EXTRA_ARGS = ("--on-console-loss", f"{PANEL}/mode/estop?=true", "--on-console-loss", "/test/lost=console lost")

    async def test_the_option_replaces_the_default_writes(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        await console.close()
        await watcher.until(lambda t: t.get(f"{ROBOT}/estop?") == ("boolean", True)
                            and t.get(ROBOT_ENABLED) == ("boolean", False)
                            and t.get("/test/lost") == ("string", "console lost"), "e-stopped robot")


class NoConsoleLossAction(SimTestCase):
    EXTRA_ARGS = ("--on-console-loss", "none", "--max-peers", "2")

    async def test_none_leaves_the_robot_as_it_was(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        await console.close()
        await self.newcomer()
        messages = await self.set(watcher, "/test/marker", 1, 1)
        self.assertFalse(disabled_in(messages))
        self.assertEqual(watcher.table[ROBOT_ENABLED], ("boolean", True))


class ConsoleLossRefusedAtStart(unittest.TestCase):

    def test_a_write_that_cannot_be_made_stops_the_start(self):
        cases = [
            ((f"{ENABLED}=yes",), f"{ENABLED} is a boolean; give true or false"),
            ((f"{PANEL}/timing_hz=fast",), f"{PANEL}/timing_hz is a double; give a finite number"),
            ((f"{ROBOT_ENABLED}=false",), f"{ROBOT_ENABLED} is read-only"),
            (("none", f"{ENABLED}=false"), "'none' writes nothing; give it alone"),
        ]
        for writes, says in cases:
            with self.subTest(writes=writes):
                args = [a for w in writes for a in ("--on-console-loss", w)]
                sim = OrvexSim(PATHS.orvex_sim, ["--dashboard", "", "--extension", PATHS.plugin, *args])
                self.assertEqual(sim.wait(), 1, sim.stderr())
                self.assertIn(says, sim.stderr())
                self.assertNotIn("dashboard: http", sim.stderr(), "the server started")


if __name__ == "__main__":
    main(__doc__)
