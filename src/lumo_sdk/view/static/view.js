// The page of lumo-frames view. Every string from the server (keys, labels, field names,
// errors) is untrusted: it goes in with textContent or onto a canvas, never as HTML.
"use strict";

(function () {
  const tiles = new Map(); // key -> tile record
  const fieldsShown = new Map(); // result field -> checkbox
  const clockSamples = []; // browser minus server seconds, the smallest is the best estimate
  let staleAfter = 5;
  let retry = 500;
  const loads = []; // [key, frame_id, ts, browser time of the image's load], for measurements
  window.lumoView = { loads: loads };

  const grid = document.getElementById("grid");
  const empty = document.getElementById("empty");
  const summary = document.getElementById("summary");
  const fieldBar = document.getElementById("fields");
  const connection = document.getElementById("connection");

  function offset() {
    return clockSamples.length ? Math.min.apply(null, clockSamples) : 0;
  }
  function serverNow() {
    return Date.now() / 1000 - offset();
  }
  function clockSample(serverTime) {
    clockSamples.push(Date.now() / 1000 - serverTime);
    if (clockSamples.length > 30) clockSamples.shift();
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function colourOf(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return "hsl(" + (h % 360) + ", 85%, 60%)";
  }

  function newTile(key) {
    const fig = element("figure", "tile");
    fig.setAttribute("data-key", key);
    const frame = element("div", "frame");
    const img = element("img");
    img.alt = "";
    const canvas = element("canvas");
    const reason = element("div", "reason");
    frame.append(img, canvas, reason);
    const cap = element("figcaption");
    const keyText = element("span", "key", key);
    keyText.title = key;
    const state = element("span", "state", "…");
    const figures = element("span", "figures");
    const frameId = element("b", "frame-id", "–");
    const age = element("b", "age", "–");
    const fps = element("b", "fps", "–");
    figures.append("frame ", frameId, " · age ", age, " · ", fps, " fps");
    cap.append(keyText, state, figures);
    fig.append(frame, cap);
    const tile = { key, fig, frame, img, canvas, reason, state, frameId, age, fps,
      info: null, url: null, next: null, loading: false };
    fig.addEventListener("click", () => {
      const open = !fig.classList.contains("enlarged");
      for (const other of tiles.values()) other.fig.classList.remove("enlarged");
      fig.classList.toggle("enlarged", open);
    });
    const loaded = () => {
      tile.loading = false;
      showNext(tile);
    };
    img.addEventListener("error", loaded);
    img.addEventListener("load", () => {
      const info = tile.info;
      if (info) {
        loads.push([key, info.frame_id, info.ts, Date.now() / 1000]);
        // the figures of the frame on screen, not of one still decoding
        tile.frameId.textContent = String(info.frame_id);
        tile.fps.textContent = typeof info.fps === "number" ? info.fps.toFixed(1) : "–";
      }
      if (loads.length > 20000) loads.splice(0, 10000);
      tile.frame.style.aspectRatio = img.naturalWidth + " / " + img.naturalHeight;
      draw(tile);
      loaded();
    });
    new ResizeObserver(() => draw(tile)).observe(frame);
    const keys = Array.from(tiles.keys()).concat([key]).sort();
    const after = keys.indexOf(key) + 1 < keys.length ? tiles.get(keys[keys.indexOf(key) + 1]) : null;
    grid.insertBefore(fig, after ? after.fig : null);
    tiles.set(key, tile);
    empty.hidden = true;
    return tile;
  }

  function fieldToggle(name) {
    if (fieldsShown.has(name)) return;
    const label = element("label");
    const box = element("input");
    box.type = "checkbox";
    box.checked = true;
    box.setAttribute("data-field", name);
    box.addEventListener("change", () => tiles.forEach(draw));
    label.append(box, element("span", "", name));
    fieldBar.append(label);
    fieldsShown.set(name, box);
  }

  function draw(tile) {
    const { canvas, img, frame, info } = tile;
    const w = frame.clientWidth, h = frame.clientHeight;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    canvas.style.width = w + "px";
    canvas.style.height = h + "px";
    canvas.style.left = "0";
    canvas.style.top = "0";
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (!info || !info.boxes || !img.naturalWidth) return;
    const nw = img.naturalWidth, nh = img.naturalHeight;
    const scale = Math.min(w / nw, h / nh);
    const ox = (w - nw * scale) / 2, oy = (h - nh * scale) / 2;
    ctx.lineWidth = 2;
    ctx.font = "600 12px system-ui, sans-serif";
    ctx.textBaseline = "top";
    for (const [field, boxes] of Object.entries(info.boxes)) {
      const toggle = fieldsShown.get(field);
      if (toggle && !toggle.checked) continue;
      const normalised = boxes.every((d) => d.box.every((v) => v <= 1));
      const sx = normalised ? nw : 1, sy = normalised ? nh : 1;
      for (const d of boxes) {
        const name = d.label === null ? field : d.label;
        const colour = colourOf(name);
        const x1 = ox + d.box[0] * sx * scale, y1 = oy + d.box[1] * sy * scale;
        const x2 = ox + d.box[2] * sx * scale, y2 = oy + d.box[3] * sy * scale;
        ctx.strokeStyle = colour;
        ctx.strokeRect(x1, y1, x2 - x1, y2 - y1);
        const text = d.score === null ? name : name + " " + d.score.toFixed(2);
        const tw = ctx.measureText(text).width + 8;
        const ty = y1 >= 18 ? y1 - 18 : y1;
        ctx.fillStyle = colour;
        ctx.fillRect(x1 - 1, ty, tw, 18);
        ctx.fillStyle = "#0b0d10";
        ctx.fillText(text, x1 + 3, ty + 3);
      }
    }
  }

  function age(seconds) {
    if (seconds < 1) return Math.max(0, Math.round(seconds * 1000)) + " ms";
    if (seconds < 120) return seconds.toFixed(1) + " s";
    if (seconds < 7200) return Math.round(seconds / 60) + " min";
    return Math.round(seconds / 3600) + " h";
  }

  function stateOf(tile, now) {
    const info = tile.info;
    if (!info) return "gone";
    if (info.state === "live" && now - info.arrived > staleAfter) return "stale";
    return info.state;
  }

  function tick() {
    const now = serverNow();
    const counts = {};
    for (const tile of tiles.values()) {
      const state = stateOf(tile, now);
      counts[state] = (counts[state] || 0) + 1;
      if (tile.fig.getAttribute("data-state") !== state) {
        tile.fig.setAttribute("data-state", state);
        tile.state.textContent = state;
      }
      const info = tile.info;
      tile.age.textContent = info && typeof info.ts === "number" ? age(now - info.ts) : "–";
    }
    const parts = [tiles.size + (tiles.size === 1 ? " stream" : " streams")];
    for (const s of ["live", "stale", "gone", "error"]) if (counts[s]) parts.push(counts[s] + " " + s);
    summary.textContent = parts.join(" · ");
  }

  function showNext(tile) {
    const next = tile.next;
    tile.next = null;
    if (!next) return;
    const info = next.info;
    tile.info = info;
    tile.loading = true;
    const previous = tile.url;
    tile.url = next.url;
    tile.img.src = next.url;
    if (previous) URL.revokeObjectURL(previous);
    tile.reason.textContent = "";
  }

  function onTile(buffer) {
    const view = new DataView(buffer);
    const length = view.getUint32(0);
    const info = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
    const tile = tiles.get(info.key) || newTile(info.key);
    for (const name of Object.keys(info.boxes || {})) fieldToggle(name);
    const hasFrame = buffer.byteLength > 4 + length;
    if (hasFrame) {
      const url = URL.createObjectURL(new Blob([new Uint8Array(buffer, 4 + length)],
        { type: "image/jpeg" }));
      // latest-only here too: while an image decodes, only the newest waits for its turn
      if (tile.next) URL.revokeObjectURL(tile.next.url);
      tile.next = { info, url };
      if (!tile.loading) showNext(tile);
    } else {
      // a state without a frame: the last frame stays, dimmed under the reason
      if (tile.next) URL.revokeObjectURL(tile.next.url);
      tile.next = null;
      const last = tile.info;
      tile.info = Object.assign({}, last || {}, { state: info.state, error: info.error,
        arrived: info.arrived, key: info.key });
      if (!last) tile.info.boxes = {};
      tile.reason.textContent = info.error ? info.state + ": " + info.error : "";
    }
    tick();
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(scheme + "//" + location.host + "/ws");
    ws.binaryType = "arraybuffer";
    let opened = false;
    ws.onopen = () => {
      opened = true;
      retry = 500;
      connection.textContent = "connected";
      connection.classList.add("on");
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string") {
        const message = JSON.parse(event.data);
        if (message.type === "clock") {
          clockSample(message.now);
          staleAfter = message.stale_after;
        }
      } else {
        onTile(event.data);
      }
    };
    ws.onclose = () => {
      connection.classList.remove("on");
      connection.textContent = opened ? "disconnected: reconnecting…"
        : "cannot connect (wrong token, or too many viewers): retrying…";
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };
  }

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") for (const t of tiles.values()) t.fig.classList.remove("enlarged");
  });
  setInterval(tick, 250);
  connect();
})();
