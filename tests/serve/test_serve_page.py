"""The search page in a real browser: Debian's chromium, headless, driven
through its DevTools protocol over a pipe. A file is chosen, the table of
similar items is awaited and its top match checked, and a screenshot is
kept as an artifact of the test."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from serve_support import Server, make_store

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class Browser:
    """chromium --remote-debugging-pipe: commands on its descriptor 3, answers
    and events on its descriptor 4, each a JSON text ended by a NUL byte."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="chromium")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        # The shell puts the pipes on descriptors 3 and 4 once everything
        # else is closed.
        self.process = subprocess.Popen(
            ["sh", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser_read, from_browser_write), CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--hide-scrollbars", "--user-data-dir=" + self.profile,
             "--remote-debugging-pipe", "about:blank"],
            pass_fds=(to_browser_read, from_browser_write),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise AssertionError("the browser did not answer in time")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise AssertionError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, timeout=60, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.receive(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("never true in the page: " + expression)

    def close(self):
        try:
            self.session = None
            self.call("Browser.close", timeout=10)
        except (AssertionError, OSError):
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)


@unittest.skipUnless(os.path.exists(CHROMIUM) or os.environ.get("CI"),
                     "chromium is not installed (scripts/deps.sh installs it)")
class Page(unittest.TestCase):
    def test_choose_a_file_and_see_its_matches(self):
        folder = tempfile.mkdtemp(prefix="page")
        self.addCleanup(shutil.rmtree, folder)
        store, files = make_store(folder, 40)
        artifacts = os.environ.get("QUORVELIN_ARTIFACTS", folder)
        os.makedirs(artifacts, exist_ok=True)
        with Server("-k", store) as server:
            browser = Browser()
            try:
                browser.call("Emulation.setDeviceMetricsOverride", width=1100, height=1000, deviceScaleFactor=1,
                             mobile=False)
                browser.call("Page.enable")
                browser.call("Page.navigate", url="http://127.0.0.1:%d/" % server.port)
                browser.wait_for("document.readyState === 'complete' && "
                                 "document.getElementById('collection').textContent.includes('40 records')")
                document = browser.call("DOM.getDocument")["root"]["nodeId"]
                chooser = browser.call("DOM.querySelector", nodeId=document, selector="#file")["nodeId"]
                browser.call("DOM.setFileInputFiles", nodeId=chooser, files=[files[7]])
                rows = browser.wait_for("document.querySelectorAll('#results tbody tr').length")
                self.assertGreaterEqual(rows, 1)
                top = browser.evaluate("Array.from(document.querySelectorAll('#results tbody tr')[0].cells)"
                                       ".map(c => c.textContent)")
                self.assertEqual(top[1:3], ["100", files[7]])
                self.assertEqual(browser.evaluate("document.querySelectorAll('#histogram rect').length"), 10)
                self.assertEqual(browser.evaluate("document.getElementById('status').className"), "")
                link = browser.evaluate("document.querySelector('#results tbody a').href")
                self.assertTrue(link.endswith("/v1/items/7"), link)
                shot = browser.call("Page.captureScreenshot", format="png")["data"]
                with open(os.path.join(artifacts, "serve_page.png"), "wb") as out:
                    out.write(base64.b64decode(shot))
                # The page stayed where it was: no reload happened.
                self.assertFalse([e for e in browser.events if e.get("method") == "Page.frameNavigated"
                                  and e["params"]["frame"]["url"] != "http://127.0.0.1:%d/" % server.port])
            finally:
                browser.close()
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
