#!/usr/bin/env python3
"""Prints start-up, memory and idle CPU figures of the desktop program under Xvfb,
next to a bare GTK window with one web view (the floor WebKitGTK sets here), and the CPU
while the popover is shown with a running timer, next to the bare view showing the same
page.

    tests/bench/desktop/figures.py [--build build/default] [--minutes 10] [--settle 30]
                                   [--runs 1] [--shown-seconds 60] [--no-variants]
                                   [--program PATH]

Each subject runs in its own Xvfb with trayer, HOME and XDG_* in a temporary folder.
The bare web view and the program run at the same time, and their idle CPU is taken
over the same window, per process (main, web, network), with the load average.
When the fake service is built, the program is pointed at it (127.0.0.1 only); it has a
running timer. Shown, the bare view runs the built page on its preview data, which has
a running timer too, in the web view settings the program runs with."""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def part_of(pid, root):
    name = process_name(pid)
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "main" if pid == root else None


def cpu_ticks(root):
    """CPU clock ticks (user + system) so far, per part: main, web, network."""
    parts = {}
    for pid in descendants(root):
        key = part_of(pid, root)
        if key is None:
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parts[key] = parts.get(key, 0) + int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return parts


def memory(pid):
    parts = {}
    for p in descendants(pid):
        key = part_of(p, pid)
        if key is not None:
            parts[key] = parts.get(key, 0) + pss_kib(p)
    parts["total"] = sum(parts.values())
    return {k: round(v / 1024, 1) for k, v in parts.items()}


class Session:
    """Xvfb, trayer and, as a desktop has, a session bus of its own (the accessibility bus
    comes up on it on demand)."""

    def __init__(self, bus=True):
        self.home = tempfile.mkdtemp(prefix="ovik-bench-")
        for d in ("config", "cache", "data", "xdg-etc"):
            os.makedirs(os.path.join(self.home, d))
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 1)
            if not chunk:
                break
            number += chunk
        os.close(r)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), HOME=self.home,
                        XDG_CONFIG_HOME=self.home + "/config", XDG_CACHE_HOME=self.home + "/cache",
                        XDG_DATA_HOME=self.home + "/data", XDG_CONFIG_DIRS=self.home + "/xdg-etc",
                        XDG_RUNTIME_DIR=self.home)
        self.bus = None
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.start_bus() if bus else "disabled:"
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                        "pixel", "--width", "100", "--height", "32"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def start_bus(self):
        r, w = os.pipe()
        # A process group of its own holds what it starts on demand.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"],
                                    pass_fds=(w,), env=self.env, start_new_session=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            return f.readline().strip()

    def stop_bus(self, stopped=True):
        os.killpg(self.bus.pid, signal.SIGSTOP if stopped else signal.SIGCONT)

    def close(self):
        if self.bus:
            os.killpg(self.bus.pid, signal.SIGCONT)
            os.killpg(self.bus.pid, signal.SIGTERM)
            self.bus.wait()
        for p in (self.trayer, self.xvfb):
            p.terminate()
            p.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Subject:
    """One program in its own X session: started, shown once, then hidden."""

    def __init__(self, name, argv, show, extra_env, service):
        self.name, self.show_fn = name, show
        self.session = Session()
        self.env = dict(self.session.env, **extra_env)
        if service:
            folder = os.path.join(self.env["XDG_CONFIG_HOME"], "com.rendamo.bar")
            os.makedirs(folder)
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump({"server_url": service["url"], "token": service["token"], "lang": "de",
                           "theme": "dark"}, f, indent=2)
        started = time.monotonic_ns()
        self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True, text=True)
        line = self.proc.stdout.readline().split()
        self.first_render = (int(line[1]) - started) / 1e9 if len(line) == 2 else float("nan")

    def show(self, hide=False):
        self.show_fn(self.proc, self.env, hide)

    def memory(self):
        return memory(self.proc.pid)

    def cpu(self):
        return cpu_ticks(self.proc.pid)

    def close(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.session.close()


def measure_together(subjects, minutes, settle):
    """Start-up and memory of each subject, then idle CPU of all of them over the same
    window: shown for 3 s, hidden, `settle` seconds, then `minutes` measured."""
    for s in subjects:
        time.sleep(3)
        s.hidden = s.memory()
        s.show()
        time.sleep(3)
        s.shown = s.memory()
        s.show(hide=True)
    rows = []
    if minutes > 0:
        time.sleep(settle)
        load_before = load_average()
        before = [s.cpu() for s in subjects]
        t0 = time.monotonic()
        time.sleep(minutes * 60)
        elapsed = time.monotonic() - t0
        after = [s.cpu() for s in subjects]
        load_after = load_average()
    # Memory is proportional set size: pages shared with the other subject count half
    # while it runs, so every subject is measured before any of them is closed.
    later = [s.memory() for s in subjects]
    for i, s in enumerate(subjects):
        cpu = {}
        if minutes > 0:
            for key in ("main", "web", "network"):
                ticks = after[i].get(key, 0) - before[i].get(key, 0)
                cpu[key] = round(ticks / CLOCK_TICKS / elapsed * 100, 3)
            cpu["total"] = round(sum(cpu.values()), 3)
            cpu["load"] = f"{load_before} -> {load_after}"
        rows.append({"name": s.name, "first_render_s": round(s.first_render, 3), "hidden": s.hidden,
                     "shown": s.shown, "after_minutes": later[i], "idle_cpu": cpu})
    for s in subjects:
        s.close()
    return rows


def show_program(proc, env, hide=False):
    # The shortcut toggles the popover.
    subprocess.run(["xdotool", "key", "ctrl+shift+t"], env=env)


def show_bare(proc, env, hide=False):
    proc.send_signal(signal.SIGWINCH if hide else signal.SIGUSR2)


def measure_shown(subjects, seconds, settle):
    """CPU of each subject while shown, over the same window; then hidden and closed."""
    time.sleep(3)
    for s in subjects:
        s.show()
    time.sleep(settle)
    load_before = load_average()
    before = [s.cpu() for s in subjects]
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    after = [s.cpu() for s in subjects]
    load_after = load_average()
    rows = []
    for i, s in enumerate(subjects):
        cpu = {}
        for key in ("main", "web", "network"):
            ticks = after[i].get(key, 0) - before[i].get(key, 0)
            cpu[key] = round(ticks / CLOCK_TICKS / elapsed * 100, 2)
        cpu["total"] = round(sum(cpu.values()), 2)
        rows.append({"name": s.name, "cpu": cpu, "load": f"{load_before} -> {load_after}"})
    for s in subjects:
        s.close()
    return rows


def fake_service(build):
    found = glob.glob(os.path.join(build, "tests", "support", "**", "fake-ovik-service"), recursive=True)
    if not found:
        return None, None
    token = "bench-token"
    proc = subprocess.Popen([found[0], "--port", "0", "--token", token], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip().removeprefix("listening on ")
    # A running timer, so that the idle figure includes the page's one-second tick.
    headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
    with urllib.request.urlopen(urllib.request.Request(url + "/api/v1/desktop/state", headers=headers)) as r:
        project = json.load(r)["projects"][0]["id"]
    body = json.dumps({"description": "bench", "mode": "timer", "project_id": project, "tags": []}).encode()
    urllib.request.urlopen(urllib.request.Request(url + "/api/v1/time-entries", body, headers, method="POST")).close()
    return proc, {"url": url, "token": token}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--minutes", type=float, default=10, help="length of the measured idle phase")
    parser.add_argument("--settle", type=float, default=30, help="seconds hidden before measuring")
    parser.add_argument("--runs", type=int, default=1, help="pairs of bare web view and program")
    parser.add_argument("--shown-seconds", type=float, default=60,
                        help="length of the measured shown phase (0: none)")
    parser.add_argument("--no-variants", action="store_true", help="skip the web view settings")
    parser.add_argument("--program", help="the measured program (default: the build's "
                        "ovik_bench_program), e.g. from a build before a change")
    parser.add_argument("--program-arg", action="append", default=[],
                        help="an argument for the program (repeatable)")
    args = parser.parse_args()
    bench = os.path.join(args.build, "tests", "bench", "desktop")
    service_proc, service = fake_service(args.build)
    program = args.program or os.path.join(bench, "ovik_bench_program")
    bare = os.path.join(bench, "ovik_bench_bare_webview")
    runs = []
    for _ in range(args.runs):
        # Both run at once, so that their idle CPU is measured under the same load.
        subjects = [Subject("bare web view (WebKitGTK defaults)", [bare], show_bare, {}, None),
                    Subject("ovik-bar", [program] + args.program_arg, show_program, {}, service)]
        runs.append(measure_together(subjects, args.minutes, args.settle))
    shown = []
    if args.shown_seconds > 0:
        dist = os.path.join(args.build, "web", "dist")
        for _ in range(args.runs):
            subjects = [Subject("bare web view, the page (program's settings)", [bare, "--page", dist],
                                show_bare, {}, None),
                        Subject("ovik-bar", [program] + args.program_arg, show_program, {}, service)]
            shown.append(measure_shown(subjects, args.shown_seconds, 10))
    variants = [
        ("document viewer, acceleration never (chosen)", ["viewer", "never"], {}),
        ("document browser, acceleration never", ["browser", "never"], {}),
        ("web browser, acceleration never", ["web", "never"], {}),
        ("document viewer, acceleration on demand", ["viewer", "demand"], {}),
        ("document viewer, acceleration always", ["viewer", "always"], {}),
        ("document viewer, never, compositing off", ["viewer", "never"],
         {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    ]
    tried = []
    if not args.no_variants:
        for name, flags, env in variants:
            tried += measure_together([Subject(name, [program] + flags, show_program, env, service)], 0, 0)
    if service_proc:
        service_proc.terminate()

    def parts(m):
        return f"{m.get('main', 0)}/{m.get('web', 0)}/{m.get('network', 0)}"

    def line(r):
        h, c = r["hidden"], r["idle_cpu"]
        cpu = f"{c['total']:>7} ({parts(c)})" if c else f"{'-':>7}"
        return (f"{r['name']:46} {r['first_render_s']:>8} {h['total']:>7} ({parts(h)}) "
                f"{r['shown']['total']:>9} {r['after_minutes']['total']:>9} {cpu}")

    header = (f"{'subject':46} {'render s':>8} {'hidden MB (main/web/net)':>26} {'shown MB':>9} "
              f"{'later MB':>9} {'idle CPU % of a core (main/web/net)':>36}")
    print(f"fake service: {'yes, with a running timer' if service else 'not built (no refreshes)'}; "
          f"idle phase: {args.settle:g} s settling, then {args.minutes:g} min measured; "
          f"{args.runs} run(s), each subject in the same window as the other")
    print(header)
    for i, rows in enumerate(runs):
        load = rows[0]["idle_cpu"].get("load", "-")
        print(f"run {i + 1}, load average {load}")
        for r in rows:
            print(line(r))
            print(f"  {'':44} shown (main/web/net) {parts(r['shown'])}, "
                  f"later {parts(r['after_minutes'])}")
        base, ours = rows
        if base["idle_cpu"] and base["idle_cpu"]["total"] > 0:
            print(f"  idle CPU x{ours['idle_cpu']['total'] / base['idle_cpu']['total']:.2f} "
                  f"of the bare web view")
        print(f"  ovik-bar against the bare web view: first render "
              f"x{ours['first_render_s'] / base['first_render_s']:.2f}, "
              f"hidden x{ours['hidden']['total'] / base['hidden']['total']:.2f}, "
              f"shown x{ours['shown']['total'] / base['shown']['total']:.2f}; "
              f"growth over the run {ours['after_minutes']['total'] - ours['shown']['total']:+.1f} MB")
    if shown:
        print()
        print(f"shown with a running timer: 10 s settling, then {args.shown_seconds:g} s measured; "
              f"CPU % of a core (main/web/net)")
        for i, rows in enumerate(shown):
            print(f"run {i + 1}, load average {rows[0]['load']}")
            for r in rows:
                c = r["cpu"]
                print(f"  {r['name']:46} {c['total']:>7} ({parts(c)})")
            base, ours = rows
            if base["cpu"]["total"] > 0:
                print(f"  shown CPU x{ours['cpu']['total'] / base['cpu']['total']:.2f} of the bare view")
    if tried:
        print()
        print("web view settings (each measured once, no idle phase):")
        print(header)
        for r in tried:
            print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
