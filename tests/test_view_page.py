"""`lumo-frames view` in a real browser (Debian's chromium, driven through its chromedriver):
the tiles, the frames' colours, the boxes, the live figures, stale streams, hostile text, and
one GET per new frame with three pages open.

One browser for the module; skipped where chromium or chromium-driver is missing (CI installs
both)."""

from __future__ import annotations

import io
import shutil
import threading
import uuid
from collections.abc import Iterator
from typing import Any

import pytest

pytest.importorskip("aiohttp")
selenium = pytest.importorskip("selenium")

from PIL import Image  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from view_process import WAIT, ViewProcess, publish, view_process  # noqa: E402

from lumo_sdk.redis import RedisWrapper  # noqa: E402
from lumo_sdk.redis.server import EmbeddedRedis  # noqa: E402

RED, GREEN, BLUE = (0, 0, 255), (0, 255, 0), (255, 0, 0)  # BGR, as the frames are written
HOSTILE = "<img src=x onerror=window.__pwned=1>"
CUP = {"detections": [{"label": "cup", "box": [40, 30, 200, 150], "score": 0.9}]}
DOG = {"animals": [{"label": "dog", "bbox": [0.5, 0.25, 0.9, 0.75], "score": 0.8}]}
WIDTH, HEIGHT = 320, 180


def _browser() -> Any:
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if chromium is None or driver is None:
        pytest.skip("the browser tests need chromium and chromium-driver (apt-get install)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1280,900",
        "--force-device-scale-factor=1",
        # background tabs keep their timers and sockets running
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
    ):
        options.add_argument(flag)
    # the system's chromedriver, named outright: nothing is looked up or downloaded
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    driver = _browser()
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture(scope="module")
def server() -> Iterator[EmbeddedRedis]:
    """A server of the module's own: its command counts are the view's alone."""
    own = EmbeddedRedis()
    own.start()
    yield own
    own.stop()


@pytest.fixture(scope="module")
def store(server: EmbeddedRedis) -> Iterator[RedisWrapper]:
    wrapper = RedisWrapper(server.url)
    yield wrapper
    wrapper.close()


@pytest.fixture(scope="module")
def prefix() -> str:
    return f"lumo:vp-{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def view(server: EmbeddedRedis, store: RedisWrapper, prefix: str) -> Iterator[ViewProcess]:
    publish(store, f"{prefix}:a-red", RED, 1, CUP)
    publish(store, f"{prefix}:b-green", GREEN, 1, DOG)
    hostile = {HOSTILE: [{"label": HOSTILE, "box": [10, 10, 100, 100]}]}
    publish(store, f"{prefix}:{HOSTILE}", BLUE, 1, hostile)
    with view_process(server.url, "--pattern", f"{prefix}:*", "--stale-after", "1") as process:
        yield process


def until(driver: Any, script: str, *args: Any) -> Any:
    """Wait for the page's `script` to answer something true, and answer it."""
    return WebDriverWait(driver, WAIT, poll_frequency=0.05).until(
        lambda d: d.execute_script(script, *args)
    )


def until_true(driver: Any, check: Any) -> None:
    WebDriverWait(driver, WAIT, poll_frequency=0.05).until(lambda d: check())


def text(driver: Any, key: str, selector: str) -> str | None:
    """The text of `selector` in the tile of `key` (None before the tile exists)."""
    return driver.execute_script(_TEXT, key, selector)  # type: ignore[no-any-return]


def state(driver: Any, key: str) -> str | None:
    tile = driver.execute_script(_TILE, key)
    return None if tile is None else tile.get_attribute("data-state")


# the page's tiles are found by their data-key, never by a selector built from a key
_FIND = (
    "const t = Array.from(document.querySelectorAll('.tile'))"
    ".find(t => t.dataset.key === arguments[0]) || null;"
)
_TILE = _FIND + " return t;"
_TEXT = _FIND + " return t ? t.querySelector(arguments[1]).textContent : null;"
_LOADED = _FIND + (
    " const i = t && t.querySelector('img');"
    " return i && i.complete && i.naturalWidth > 0 ? t.dataset.state || 'none' : null;"
)
_RECT = _FIND + (
    " const i = t.querySelector('img'); const r = i.getBoundingClientRect();"
    " return [r.left, r.top, r.width, r.height, i.naturalWidth, i.naturalHeight];"
)
_TOGGLE = (
    "Array.from(document.querySelectorAll('#fields input'))"
    ".find(i => i.dataset.field === arguments[0]).click()"
)
_ONE_IMAGE_PER_TILE = (
    "return document.querySelectorAll('img').length === document.querySelectorAll('.tile').length"
)


def open_page(driver: Any, view: ViewProcess, keys: list[str]) -> None:
    driver.get(view.url)
    for key in keys:
        until(driver, _LOADED, key)


def screenshot(driver: Any) -> Image.Image:
    return Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")


def to_screen(driver: Any, key: str, x: float, y: float) -> tuple[int, int]:
    """Where the frame's pixel (x, y) is on the screenshot (the image drawn contained)."""
    left, top, width, height, nw, nh = driver.execute_script(_RECT, key)
    scale = min(width / nw, height / nh)
    ox, oy = left + (width - nw * scale) / 2, top + (height - nh * scale) / 2
    return round(ox + x * scale), round(oy + y * scale)


def near(pixel: tuple[int, ...], rgb: tuple[int, int, int], within: int = 40) -> bool:
    return all(abs(a - b) <= within for a, b in zip(pixel, rgb))


def strokes_on_row(
    shot: Image.Image, y: int, x0: int, x1: int, rgb: tuple[int, int, int]
) -> list[int]:
    """The columns of row `y` between x0 and x1 whose colour is not the frame's."""
    return [x for x in range(x0, x1) if not near(shot.getpixel((x, y)), rgb, 60)]


def test_a_tile_per_stream_with_its_colours_and_its_boxes(
    browser: Any, view: ViewProcess, prefix: str
) -> None:
    red, green = f"{prefix}:a-red", f"{prefix}:b-green"
    open_page(browser, view, [red, green, f"{prefix}:{HOSTILE}"])
    assert browser.execute_script("return document.querySelectorAll('.tile').length") == 3
    shot = screenshot(browser)
    # the frame's own colour, away from the box
    assert near(shot.getpixel(to_screen(browser, red, 20, 170)), (255, 0, 0))
    assert near(shot.getpixel(to_screen(browser, red, 120, 90)), (255, 0, 0))  # inside it
    assert near(shot.getpixel(to_screen(browser, green, 60, 150)), (0, 255, 0))
    # the box in frame pixels: its strokes at x 40 and 200 of the row through its middle
    (x0, y), (x1, _) = to_screen(browser, red, 0, 90), to_screen(browser, red, WIDTH - 1, 90)
    left, right = to_screen(browser, red, 40, 90)[0], to_screen(browser, red, 200, 90)[0]
    found = strokes_on_row(shot, y, x0 + 2, x1 - 2, (255, 0, 0))
    assert found and all(abs(x - left) <= 3 or abs(x - right) <= 3 for x in found), found
    assert any(abs(x - left) <= 3 for x in found) and any(abs(x - right) <= 3 for x in found)
    # a normalised bbox: 0.5..0.9 of the width, at 0.5 of the height
    (x0, y), (x1, _) = to_screen(browser, green, 0, 90), to_screen(browser, green, WIDTH - 1, 90)
    left, right = to_screen(browser, green, 160, 90)[0], to_screen(browser, green, 288, 90)[0]
    found = strokes_on_row(shot, y, x0 + 2, x1 - 2, (0, 255, 0))
    assert any(abs(x - left) <= 3 for x in found) and any(abs(x - right) <= 3 for x in found)
    # a field's toggle takes its boxes away
    browser.execute_script(_TOGGLE, "animals")
    shot = screenshot(browser)
    assert strokes_on_row(shot, y, x0 + 2, x1 - 2, (0, 255, 0)) == []
    # a click enlarges a tile, another puts it back
    tile = browser.execute_script(_TILE, red)
    tile.click()
    assert "enlarged" in tile.get_attribute("class")
    tile.click()
    assert "enlarged" not in tile.get_attribute("class")


def test_hostile_keys_and_labels_stay_text(browser: Any, view: ViewProcess, prefix: str) -> None:
    key = f"{prefix}:{HOSTILE}"
    open_page(browser, view, [key])
    assert text(browser, key, ".key") == key
    labels = browser.execute_script(
        "return Array.from(document.querySelectorAll('#fields label')).map(l => l.textContent)"
    )
    assert HOSTILE in labels
    # no element came of the text: one image per tile, nothing ran
    assert browser.execute_script(_ONE_IMAGE_PER_TILE)
    assert browser.execute_script("return window.__pwned === undefined")


def test_frame_id_and_age_move_and_a_stopped_stream_goes_stale(
    browser: Any, view: ViewProcess, store: RedisWrapper, prefix: str
) -> None:
    key = f"{prefix}:c-moving"
    stop = threading.Event()
    published = [0]

    def produce() -> None:
        while not stop.is_set():
            published[0] += 1
            publish(store, key, RED, published[0])
            stop.wait(0.1)

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    try:
        browser.get(view.url)
        until(browser, _LOADED, key)
        first = int(text(browser, key, ".frame-id") or 0)
        until_true(browser, lambda: int(text(browser, key, ".frame-id") or 0) > first)
        until_true(browser, lambda: state(browser, key) == "live")
        age = text(browser, key, ".age")
        assert age is not None and age.endswith((" ms", " s"))
        until_true(browser, lambda: text(browser, key, ".age") != age)
    finally:
        stop.set()
        producer.join()
    until_true(browser, lambda: state(browser, key) == "stale")
    assert text(browser, key, ".state") == "stale"
    until_true(browser, lambda: text(browser, key, ".frame-id") == str(published[0]))


def _gets(store: RedisWrapper) -> int:
    return int(store.client.info("commandstats").get("cmdstat_get", {}).get("calls", 0))


def test_a_new_frame_costs_one_get_with_three_pages_open(
    browser: Any, view: ViewProcess, store: RedisWrapper, prefix: str
) -> None:
    key = f"{prefix}:d-counted"
    publish(store, key, GREEN, 1)
    pages = [browser.current_window_handle]
    for _ in range(2):
        browser.switch_to.new_window("tab")
        pages.append(browser.current_window_handle)
    try:
        for page in pages:
            browser.switch_to.window(page)
            open_page(browser, view, [key])
        store.client.config_resetstat()
        frames = 12
        for frame_id in range(2, 2 + frames):
            publish(store, key, GREEN, frame_id)
            for page in pages:
                browser.switch_to.window(page)
                shown = str(frame_id)
                until_true(browser, lambda: text(browser, key, ".frame-id") == shown)  # noqa: B023
        # the other streams did not change: they cost nothing
        assert _gets(store) == frames
    finally:
        for page in pages[1:]:
            browser.switch_to.window(page)
            browser.close()
        browser.switch_to.window(pages[0])


def test_the_token_in_a_browser(browser: Any, server: EmbeddedRedis, prefix: str) -> None:
    token = "a-browser-test-token-0123"
    key = f"{prefix}:a-red"
    with view_process(server.url, key, "--token", token) as guarded:
        base = guarded.url.split("?")[0]
        browser.get(base)
        assert "401" in browser.find_element("tag name", "body").text
        # the printed URL once: the token moves to a cookie, and the page and its socket work
        open_page(browser, guarded, [key])
        assert "token" not in browser.current_url
        browser.get(base)
        until(browser, _LOADED, key)
        browser.delete_all_cookies()
