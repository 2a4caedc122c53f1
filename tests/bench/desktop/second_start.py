#!/usr/bin/env python3
"""Prints how long a second start of the program takes to hand over to the running copy
and end: with a healthy session bus, without a bus, and with the bus (and the
accessibility bus it started) stopped.

    tests/bench/desktop/second_start.py [--build build/default] [--program PATH] [--runs 20]
                                        [--limit 30]

Each road runs in its own Xvfb with trayer and, where it has one, a session bus of its
own (figures.Session). The first copy runs until the road is done; each second start is
timed from its spawn to its end, given at most --limit seconds (a start still running
then is killed, counted as hung, and the road ends)."""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import ROOT, Session, load_average  # noqa: E402


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def tray_icon_shown(env):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True)
    return '("ovik-tray" "ovik-tray")' in tree.stdout


def road(name, program, runs, limit, bus, stop_bus):
    session = Session(bus=bus)
    first = subprocess.Popen([program], env=session.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    times, statuses, hung = [], [], 0
    try:
        if not wait_for(lambda: tray_icon_shown(session.env)):
            return f"{name}: the first copy showed no tray icon"
        if stop_bus:
            session.stop_bus()
        load_before = load_average()
        for _ in range(runs):
            started = time.monotonic()
            second = subprocess.Popen([program], env=session.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            # Waited for on its pidfd: Popen.wait with a time-out polls in steps of up to
            # 50 ms, coarser than what is measured.
            ended = os.pidfd_open(second.pid)
            try:
                done = select.select([ended], [], [], limit)[0]
            finally:
                os.close(ended)
            if done:
                times.append((time.monotonic() - started) * 1000)
                statuses.append(second.wait())
            else:
                os.killpg(second.pid, signal.SIGKILL)
                second.wait()
                hung += 1
                break
        load_after = load_average()
    finally:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
        session.close()
    line = f"{name:34}"
    if times:
        line += (f" median {statistics.median(times):7.0f} ms, min {min(times):6.0f}, "
                 f"max {max(times):6.0f} ({len(times)} runs, statuses {sorted(set(statuses))})")
    if hung:
        line += f" {hung} still running after {limit:g} s"
    return line + f"; load {load_before} -> {load_after}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--program", help="the program (default: the build's ovik-bar)")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--limit", type=float, default=30, help="seconds a second start may take")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, "src", "lib", "app", "ovik-bar")
    print(f"second starts of {program}, each timed from its spawn to its end")
    for name, bus, stop in (("a healthy session bus", True, False), ("no session bus", False, False),
                            ("the session bus stopped", True, True)):
        print(road(name, program, args.runs, args.limit, bus, stop), flush=True)


if __name__ == "__main__":
    main()
