"""Make docs/view.png: `lumo-frames view` in headless chromium over a few synthetic streams
(three live with the moving square's box, one stopped, one with a broken payload).

    python scripts/view_screenshot.py [OUT.png]

Needs the extras view and test (selenium) and Debian's chromium and chromium-driver.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from lumo_sdk.redis import LumoData, RedisWrapper
from lumo_sdk.redis.server import EmbeddedRedis
from lumo_sdk.synthetic import SyntheticStream

PREFIX = "lumo:frames"


def produce(store: RedisWrapper, stop: threading.Event) -> None:
    cams = [(f"cam-{i}", SyntheticStream(640, 360, stream=i)) for i in range(1, 4)]
    index = 0
    while not stop.is_set():
        for name, synth in cams:
            x1, y1, x2, y2 = synth.square_box(index)
            results = {
                "detections": [{"label": "square", "box": [x1, y1, x2, y2], "score": 0.97}],
                "faces": [{"label": "face", "bbox": [0.06, 0.50, 0.20, 0.88], "score": 0.64}],
            }
            data = LumoData(name).create_lumo_data(
                synth.frame(index), frame_id=index, results=results
            )
            store.write_lumo_data(f"{PREFIX}:{name}", data)
        index += 1
        stop.wait(1 / 15)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "docs/view.png")
    server = EmbeddedRedis()
    server.start()
    store = RedisWrapper(server.url)
    stop = threading.Event()
    producer = threading.Thread(target=produce, args=(store, stop))
    view = None
    driver = None
    try:
        stopped = SyntheticStream(640, 360, stream=4)
        data = LumoData("cam-4").create_lumo_data(stopped.frame(1234), frame_id=1234)
        store.write_lumo_data(f"{PREFIX}:cam-4", data)
        broken = {"meta": {"ts": time.time(), "source": {"frame_id": 7}}, "frame": "not base64!"}
        store.write_lumo_data(f"{PREFIX}:cam-5", broken)
        producer.start()
        view = subprocess.Popen(
            [sys.executable, "-m", "lumo_sdk", "view", "--port", "0", "--stale-after", "2"],
            stdout=subprocess.PIPE,
            text=True,
            env={"LUMO_REDIS_URL": server.url, "PATH": "/usr/bin:/bin"},
        )
        assert view.stdout is not None
        url = view.stdout.readline().split("open ", 1)[1].split()[0]
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "chromium"
        for flag in ("--headless=new", "--no-sandbox", "--window-size=1400,860"):
            options.add_argument(flag)
        options.add_argument("--force-device-scale-factor=1")
        service = Service(executable_path=shutil.which("chromedriver") or "chromedriver")
        driver = webdriver.Chrome(service=service, options=options)
        driver.get(url)
        time.sleep(4)  # the stopped stream turns stale, the rates settle
        driver.save_screenshot(str(out))
        print(f"wrote {out}")
    finally:
        stop.set()
        if producer.ident is not None:
            producer.join()
        if driver is not None:
            driver.quit()
        if view is not None:
            view.terminate()
            view.wait(10)
        store.close()
        server.stop()


if __name__ == "__main__":
    main()
