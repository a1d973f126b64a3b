"""A small client of Chromium's DevTools protocol: Debian's chromium,
headless, driven over its websocket (Debian's python3-websocket).

It keeps every event it is sent, so that a test can look at the console
and the network over the whole run."""
import base64
import itertools
import json
import os
import re
import subprocess
import threading

import websocket

CHROMIUM = "/usr/bin/chromium"


class Browser:
    """chromium --headless with one page; its events in self.events."""

    def __init__(self, profile_dir, log_path, preexec_fn=None):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-extensions", "--metrics-recording-only", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--window-size=1280,900",
             "--user-data-dir=" + profile_dir, "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn,
            env=dict(os.environ, HOME=profile_dir))
        self.log_path = log_path
        self.ids = itertools.count(1)
        self.results = {}
        self.events = []
        self.lock = threading.Condition()
        self.ws = None
        self.session = None

    def _endpoint(self):
        with open(self.log_path, "rb") as f:
            found = re.search(rb"DevTools listening on (ws://\S+)", f.read())
        return found and found.group(1).decode()

    def start(self, wait_for, timeout=60):
        url = wait_for(lambda: self._endpoint() or (self.proc.poll() is not None and "ended"), timeout,
                       "chromium to listen for DevTools")
        if url == "ended":
            raise AssertionError("chromium ended: " + open(self.log_path, errors="replace").read()[-2000:])
        self.ws = websocket.create_connection(url, timeout=30)
        threading.Thread(target=self._read, daemon=True).start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True)

    def _read(self):
        while True:
            try:
                message = json.loads(self.ws.recv())
            except Exception:  # the browser closed
                return
            with self.lock:
                if "id" in message:
                    self.results[message["id"]] = message
                else:
                    self.events.append(message)
                self.lock.notify_all()

    def call(self, method, session=False, timeout=60, **params):
        """One command; its result, or AssertionError with its error."""
        number = next(self.ids)
        message = {"id": number, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        self.ws.send(json.dumps(message))
        with self.lock:
            if not self.lock.wait_for(lambda: number in self.results, timeout):
                raise AssertionError("no answer from chromium to " + method)
            answer = self.results.pop(number)
        if "error" in answer:
            raise AssertionError("%s: %s" % (method, answer["error"]))
        return answer["result"]

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (awaited if a promise)."""
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path, clip=None):
        params = {"format": "png"}
        if clip:
            params["clip"] = dict(clip, scale=1)
        data = self.call("Page.captureScreenshot", session=True, **params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def named(self, method):
        with self.lock:
            return [e["params"] for e in self.events if e.get("method") == method]

    def console_errors(self):
        """Errors the page's console showed: console.error, uncaught exceptions, failed loads."""
        found = ["console.%s: %s" % (p["type"], p["args"]) for p in self.named("Runtime.consoleAPICalled")
                 if p["type"] in ("error", "assert")]
        found += ["exception: %s" % p["exceptionDetails"] for p in self.named("Runtime.exceptionThrown")]
        found += ["log: %s" % p["entry"] for p in self.named("Log.entryAdded") if p["entry"]["level"] == "error"]
        return found

    def requested(self):
        """Every URL the page asked for."""
        return [p["request"]["url"] for p in self.named("Network.requestWillBeSent")]

    def close(self):
        try:
            if self.ws:
                self.call("Browser.close", timeout=10)
        except Exception:  # gone already
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def gray_levels(png_path):
    """The picture's gray levels (one byte a pixel), decoded by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", png_path, "-f", "rawvideo", "-pix_fmt", "gray",
                          "pipe:1"], capture_output=True, check=True)
    return out.stdout

