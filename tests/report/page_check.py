#!/usr/bin/env python3
"""Checks the page of `lormix report --html` in a real browser: headless
Chromium driven over its DevTools pipe (no network, no package beyond the
standard library). The page must load with no console message of level error
or warning and no exception, every chart must draw its bars, and every figure,
adapter, failure row and redo row on the page must equal the `--json` summary
of the same files. The page holds no script, no element with an event handler
and nothing that text from the records could have injected.

    page_check.py PAGE.html SUMMARY.json [--screenshot FILE.png]

Exit code 0 when all holds, 1 with one line per difference, 2 when the browser
could not be driven."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = os.environ.get("CHROMIUM", "chromium")


class Browser:
    def __init__(self, profile):
        self.to_r, self.to_w = os.pipe()
        self.from_r, self.from_w = os.pipe()
        # The browser reads commands on fd 3 and writes on fd 4 (dup2 makes
        # them inheritable; the pipes' own descriptors are not).
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]

        def fds():
            # Through fresh descriptors: a pipe end may already be 3 or 4.
            read_end, write_end = os.dup(self.to_r), os.dup(self.from_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.log = open(os.path.join(profile, "chromium.log"), "w+")
        self.proc = subprocess.Popen(args, preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(self.to_r)
        os.close(self.from_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_w, json.dumps(message).encode() + b"\0")
        return self.wait(lambda m: m.get("id") == self.next_id)

    def wait(self, match, timeout=30):
        deadline = time.time() + timeout
        while True:
            for m in self.events:
                if match(m):
                    self.events.remove(m)
                    if "error" in m:
                        raise RuntimeError(json.dumps(m["error"]))
                    return m
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                self.events.append(json.loads(raw))
                break
            else:
                if time.time() > deadline:
                    raise TimeoutError("no answer from the browser")
                chunk = os.read(self.from_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser went away")
                self.buffer += chunk

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


READ_PAGE = r"""
(() => {
  const figures = {};
  for (const e of document.querySelectorAll('[data-figure]'))
    figures[e.dataset.figure] = {value: e.dataset.value, shown: e.textContent};
  const charts = {};
  for (const svg of document.querySelectorAll('svg.chart')) {
    const box = svg.getBoundingClientRect();
    let drawn = 0, total = 0;
    for (const bar of svg.querySelectorAll('.bar')) {
      ++total;
      const b = bar.getBoundingClientRect();
      if (b.width > 0 && b.height > 0 && b.left >= box.left - 1 && b.right <= box.right + 1 &&
          b.top >= box.top - 1 && b.bottom <= box.bottom + 1) ++drawn;
    }
    let counted = 0;
    for (const bar of svg.querySelectorAll('[data-count]')) counted += Number(bar.dataset.count);
    charts[svg.dataset.chart] = {width: box.width, height: box.height, total, drawn, counted};
  }
  const adapters = [...document.querySelectorAll('[data-adapter]')].map(
      e => ({adapter: e.dataset.adapter, records: Number(e.dataset.records), failed: Number(e.dataset.failed)}));
  const failures = [...document.querySelectorAll('tr[data-result]')].map(
      e => ({result: Number(e.dataset.result), count: Number(e.dataset.count)}));
  const redo = [...document.querySelectorAll('tr[data-unit]')].map(e => e.dataset.unit);
  // Text from the records is data: it may add no script, no handler, no element.
  const scripts = document.querySelectorAll('script, iframe, object, embed').length;
  const handlers = [...document.querySelectorAll('*')].filter(
      e => [...e.attributes].some(a => a.name.startsWith('on'))).length;
  const injected = document.querySelectorAll('[id^=injected]').length + (window.hostileRan === true ? 1 : 0);
  return JSON.stringify({figures, charts, adapters, failures, redo, scripts, handlers, injected,
                         height: document.body.scrollHeight});
})()
"""


def compare(page, summary):
    problems = []
    if page["scripts"] or page["handlers"] or page["injected"]:
        problems.append(f"{page['scripts']} script element(s), {page['handlers']} element(s) with a handler, "
                        f"{page['injected']} sign(s) of injected markup or a script that ran")

    def figure(key, want):
        got = page["figures"].get(key)
        if got is None:
            problems.append(f"figure {key}: not on the page")
            return
        if want is None:
            if got["value"] != "null":
                problems.append(f"figure {key}: {got['value']} on the page, null in the summary")
        elif isinstance(want, float):
            if abs(float(got["value"]) - want) > 1e-12:
                problems.append(f"figure {key}: {got['value']} on the page, {want} in the summary")
        elif int(got["value"]) != want or str(want) not in got["shown"] and key not in (
                "cycle_time_ms.median", "cycle_time_ms.p95"):
            problems.append(f"figure {key}: {got['value']} ({got['shown']}) on the page, {want} in the summary")

    figure("records", summary["records"])
    for key in ("seen", "committed", "up_to_date", "no_image", "failed"):
        figure("units." + key, summary["units"][key])
    figure("first_pass_yield", summary["first_pass_yield"])
    cycle = summary["cycle_time_ms"]
    figure("cycle_time_ms.median", cycle and cycle["median"])
    figure("cycle_time_ms.p95", cycle and cycle["p95"])
    figure("redo", len(summary["redo"]))

    charts = page["charts"]
    devices_charted = summary["devices"]
    expect = {"per-hour": devices_charted, "cycle-time": summary["records"] if cycle else 0,
              "adapters": None}
    for name, count in expect.items():
        chart = charts.get(name)
        if summary["records"] == 0:
            if chart is not None:
                problems.append(f"chart {name}: drawn without records")
            continue
        if chart is None:
            problems.append(f"chart {name}: missing")
            continue
        if chart["width"] <= 0 or chart["height"] <= 0 or chart["total"] == 0 or chart["drawn"] != chart["total"]:
            problems.append(f"chart {name}: {chart['drawn']} of {chart['total']} bars drawn inside a "
                            f"{chart['width']}x{chart['height']} chart")
        if count is not None and chart["counted"] != count:
            problems.append(f"chart {name}: its bars add up to {chart['counted']}, the summary says {count}")

    want_adapters = {a["adapter"]: (a["records"], a["failed"]) for a in summary["adapters"]}
    got_adapters = {a["adapter"]: (a["records"], a["failed"]) for a in page["adapters"]}
    shown = min(len(want_adapters), 40)
    if len(got_adapters) != shown or any(want_adapters.get(k) != v for k, v in got_adapters.items()):
        problems.append(f"adapters: page {got_adapters}, summary {want_adapters}")
    want_failures = [(f["result"], f["count"]) for f in summary["failures"]]
    got_failures = [(f["result"], f["count"]) for f in page["failures"]]
    if want_failures != got_failures:
        problems.append(f"failures: page {got_failures}, summary {want_failures}")
    want_redo = [f"{r['id_a']}:{r['id_b']}" for r in summary["redo"]][:5000]
    if page["redo"] != want_redo:
        problems.append(f"redo list: page {page['redo'][:10]}..., summary {want_redo[:10]}...")
    return problems


def main():
    args = sys.argv[1:]
    screenshot = None
    if "--screenshot" in args:
        i = args.index("--screenshot")
        screenshot = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    page_path, summary_path = (os.path.abspath(a) for a in args)
    with open(summary_path) as f:
        summary = json.load(f)

    profile = tempfile.mkdtemp(prefix="lormix-chromium-")
    browser = Browser(profile)
    try:
        targets = browser.send("Target.getTargets")["result"]["targetInfos"]
        page_target = next(t["targetId"] for t in targets if t["type"] == "page")
        session = browser.send("Target.attachToTarget", {"targetId": page_target, "flatten": True})["result"]["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
            browser.send(domain, session=session)
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": 960, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=session)
        browser.send("Page.navigate", {"url": "file://" + page_path}, session=session)
        browser.wait(lambda m: m.get("method") == "Page.loadEventFired" and m.get("sessionId") == session)
        page = json.loads(browser.send("Runtime.evaluate", {"expression": READ_PAGE, "returnByValue": True},
                                       session=session)["result"]["result"]["value"])
        if screenshot:
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": 960, "height": page["height"] + 40, "deviceScaleFactor": 1, "mobile": False},
                         session=session)
            shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)
            import base64
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["result"]["data"]))
        # Whatever the page said on its console, or threw.
        console = []
        for m in browser.events:
            method, params = m.get("method"), m.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning", "assert"):
                console.append("console " + params["type"] + ": " + json.dumps(params.get("args")))
            elif method == "Runtime.exceptionThrown":
                console.append("exception: " + json.dumps(params.get("exceptionDetails")))
            elif method == "Log.entryAdded" and params["entry"].get("level") in ("error", "warning"):
                console.append("log " + params["entry"]["level"] + ": " + params["entry"].get("text", ""))
    except Exception as e:  # the browser could not be driven
        browser.log.seek(0)
        print(f"page_check: {e}; the browser said: {browser.log.read()[-2000:]}", file=sys.stderr)
        return 2
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)

    problems = console + compare(page, summary)
    for p in problems:
        print(f"page_check: {page_path}: {p}")
    if problems:
        return 1
    charts = ", ".join(f"{k} {v['drawn']} bars" for k, v in page["charts"].items())
    print(f"page_check: {os.path.basename(page_path)}: no console error; {charts or 'no charts (no records)'}; "
          f"figures, adapters, failures and {len(page['redo'])} redo row(s) equal the summary")
    return 0


if __name__ == "__main__":
    sys.exit(main())
