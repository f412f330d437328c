"""The page's callbacks driven over raw HTTP, as the page's own scripts call
them (no browser): for the server's tests and the load benchmark.

`PageClient(url)` opens the printed address (which carries the server's
token), keeps the cookie the server answers with, and calls a callback by one
of its outputs with the inputs and states given by id."""
import http.cookiejar
import json
import os
import time
import urllib.error
import urllib.parse
import urllib.request

from corvane_page import data

DASH = "—"
HUGE = {"base-unit": "0.1", "balance": "1000000", "goal": "400000", "max-loss": "500000"}


def callback_of(deps, output):
    """The callback of the page's dependencies `deps` whose outputs include
    `output` ("id.property"), and its outputs."""
    for d in deps:
        outs = d["output"].strip(".").split("...")
        if output in (o.split("@")[0] for o in outs):
            return d, outs
    raise KeyError(output)


def callback_body(deps, output, values, changed):
    """The body the page's scripts post to call the callback that has
    `output`, with `values` (by "id.property"; missing ones are None) and
    `changed` the input that fired it."""
    d, outs = callback_of(deps, output)

    def entries(specs):
        return [dict(s, value=values.get(f"{s['id']}.{s['property']}")) for s in specs]

    outputs = [dict(zip(("id", "property"), o.split(".", 1))) for o in outs]
    return {"output": d["output"], "outputs": outputs if len(outputs) > 1 else outputs[0],
            "inputs": entries(d["inputs"]), "state": entries(d.get("state", [])),
            "changedPropIds": [changed]}


def setting_values(fields, clicks=1):
    """The values of Compute pressed with the setting `fields` (the form's
    defaults for the rest)."""
    values = {f"{f}.value": fields.get(f, data.DEFAULTS[f]) for f in data.FIELDS}
    values["compute.n_clicks"] = clicks
    return values


class PageClient:
    def __init__(self, url, timeout=60):
        self.url = url
        parts = urllib.parse.urlsplit(url)
        self.base = f"{parts.scheme}://{parts.netloc}/"
        self.timeout = timeout
        self.won_title = None
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        with self.opener.open(url, timeout=timeout) as r:
            r.read()
        self.deps = self.get_json("_dash-dependencies")

    def get_json(self, path):
        with self.opener.open(self.base + path, timeout=self.timeout) as r:
            return json.loads(r.read())

    def status(self):
        return self.get_json("_corvane/status")

    def call(self, output, values, changed):
        """Calls the callback that has `output` with `values` (by "id.property";
        missing ones are None); its response by id and property."""
        body = callback_body(self.deps, output, values, changed)
        req = urllib.request.Request(self.base + "_dash-update-component",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with self.opener.open(req, timeout=self.timeout) as r:
                raw = r.read()
        except urllib.error.HTTPError as e:
            if e.code == 204:           # nothing to update
                return {}
            raise
        return json.loads(raw)["response"] if raw else {}

    def start_setting(self, fields, clicks=1):
        """Compute pressed with the setting `fields` (the form's defaults for the
        rest): the ids of its jobs."""
        r = self.call("plan-job.data", setting_values(fields, clicks), "compute.n_clicks")
        return r["plan-job"]["data"]

    def draw_setting(self, ids, drawn=None, tick=1):
        """One poll of the setting's drawing: (plan-won as drawn or None, drawn
        state); what plan-won shows on hover, once drawn, in `won_title`."""
        r = self.call("plan-won.children", {"plan-job.data": ids, "plan-drawn.data": drawn,
                                            "plan-poll.n_intervals": tick},
                      "plan-poll.n_intervals")
        won = r.get("plan-won", {})
        if "title" in won:
            self.won_title = won["title"]
        return won.get("children"), r.get("plan-drawn", {}).get("data", drawn)

    def answer(self, fields, timeout=120, clicks=1):
        """Seconds from Compute to the plan's Won drawn, and what was drawn (two
        decimals; its hover's digits are in `won_title`)."""
        t = time.perf_counter()
        ids = self.start_setting(fields, clicks)
        drawn, tick = None, 0
        while time.perf_counter() - t < timeout:
            won, drawn = self.draw_setting(ids, drawn, tick)
            if won not in (None, DASH):
                return time.perf_counter() - t, won
            tick += 1
            time.sleep(0.05)
        raise TimeoutError(f"no answer for {fields} in {timeout} s")


def worker_processes(pid):
    """(pid, resident bytes) of each live worker process of the page's server
    `pid` (Linux's /proc)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != pid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as fh:
                if b"corvane_page.worker" not in fh.read():
                    continue
            out.append((int(entry), int(fields[21]) * os.sysconf("SC_PAGE_SIZE")))
        except (OSError, IndexError, ValueError):
            continue
    return out
