#!/usr/bin/env python3
"""Prints start-up, memory and idle CPU figures of the desktop program under Xvfb,
next to a bare GTK window with one web view (the floor WebKitGTK sets here).

    tests/bench/desktop/figures.py [--build build/default] [--minutes 10]

Each subject runs in its own Xvfb with trayer, HOME and XDG_* in a temporary folder.
When the fake service is built, the program is pointed at it (127.0.0.1 only)."""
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


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def memory(pid):
    parts = {}
    for p in descendants(pid):
        name = process_name(p)
        if name.startswith("WebKitWebProces"):
            key = "web"
        elif name.startswith("WebKitNetworkPr"):
            key = "network"
        elif p == pid:
            key = "main"
        else:
            continue
        parts[key] = parts.get(key, 0) + pss_kib(p)
    parts["total"] = sum(parts.values())
    return {k: round(v / 1024, 1) for k, v in parts.items()}


class Session:
    def __init__(self):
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
                        XDG_RUNTIME_DIR=self.home, NO_AT_BRIDGE="1")
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                        "pixel", "--width", "100", "--height", "32"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def close(self):
        for p in (self.trayer, self.xvfb):
            p.terminate()
            p.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def measure(name, argv, show, extra_env, minutes, service):
    session = Session()
    env = dict(session.env, **extra_env)
    if service:
        folder = os.path.join(env["XDG_CONFIG_HOME"], "com.rendamo.bar")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"server_url": service["url"], "token": service["token"], "lang": "de",
                       "theme": "dark"}, f, indent=2)
    started = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True, text=True)
    line = proc.stdout.readline().split()
    first_render = (int(line[1]) - started) / 1e9 if len(line) == 2 else float("nan")
    time.sleep(3)
    hidden = memory(proc.pid)
    show(proc, env)
    time.sleep(3)
    shown = memory(proc.pid)
    show(proc, env, hide=True)
    time.sleep(max(minutes * 60 - 60, 0))
    before = cpu_ticks(descendants(proc.pid))
    time.sleep(60 if minutes > 0 else 0)
    after = cpu_ticks(descendants(proc.pid))
    later = memory(proc.pid)
    idle_cpu = (after - before) / CLOCK_TICKS / 60 * 100 if minutes > 0 else float("nan")
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    session.close()
    return {"name": name, "first_render_s": round(first_render, 3), "hidden": hidden, "shown": shown,
            "after_minutes": later, "idle_cpu_percent": round(idle_cpu, 3)}


def show_program(proc, env, hide=False):
    subprocess.run(["xdotool", "key", "ctrl+shift+t"], env=env)


def show_bare(proc, env, hide=False):
    if not hide:
        proc.send_signal(signal.SIGUSR1)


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
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    bench = os.path.join(args.build, "tests", "bench", "desktop")
    service_proc, service = fake_service(args.build)
    program = os.path.join(bench, "ovik_bench_program")
    rows = [
        measure("bare web view (WebKitGTK defaults)", [os.path.join(bench, "ovik_bench_bare_webview")],
                show_bare, {}, args.minutes, None),
        measure("ovik-bar", [program], show_program, {}, args.minutes, service),
    ]
    variants = [
        ("document viewer, acceleration never (chosen)", ["viewer", "never"], {}),
        ("document browser, acceleration never", ["browser", "never"], {}),
        ("web browser, acceleration never", ["web", "never"], {}),
        ("document viewer, acceleration on demand", ["viewer", "demand"], {}),
        ("document viewer, acceleration always", ["viewer", "always"], {}),
        ("document viewer, never, compositing off", ["viewer", "never"],
         {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    ]
    tried = [measure(name, [program] + flags, show_program, env, 0, service) for name, flags, env in variants]
    if service_proc:
        service_proc.terminate()

    def line(r):
        h = r["hidden"]
        return (f"{r['name']:46} {r['first_render_s']:>8} "
                f"{h['total']:>7} ({h.get('main', 0)}/{h.get('web', 0)}/{h.get('network', 0)}) "
                f"{r['shown']['total']:>9} {r['after_minutes']['total']:>9} {r['idle_cpu_percent']:>10}")

    header = (f"{'subject':46} {'render s':>8} {'hidden MB (main/web/net)':>26} {'shown MB':>9} "
              f"{'later MB':>9} {'idle CPU %':>10}")
    print(f"fake service: {'yes, with a running timer' if service else 'not built (no refreshes)'}; "
          f"minutes: {args.minutes}")
    print(header)
    for r in rows:
        print(line(r))
    for r in rows:
        parts = lambda m: f"{m.get('main', 0)}/{m.get('web', 0)}/{m.get('network', 0)}"
        print(f"  {r['name']}: shown (main/web/net) {parts(r['shown'])}, later {parts(r['after_minutes'])}")
    base, ours = rows
    print(f"ovik-bar against the bare web view: first render x{ours['first_render_s'] / base['first_render_s']:.2f}, "
          f"hidden x{ours['hidden']['total'] / base['hidden']['total']:.2f}, "
          f"shown x{ours['shown']['total'] / base['shown']['total']:.2f}; "
          f"growth over the run {ours['after_minutes']['total'] - ours['shown']['total']:+.1f} MB")
    print()
    print("web view settings (each measured once, no idle phase):")
    print(header)
    for r in tried:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
