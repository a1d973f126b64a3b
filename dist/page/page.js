// Every camera configured on this machine, its picture (HLS through hls.js)
// and its health. It only reads: the list of /etc/feedrelay/cameras,
// each camera's metrics file, its RTMP server's push and statistics.
"use strict";
const REFRESH_MS = 3000;
const STATE_WORDS = {
  relaying: "relaying", starting: "starting", backing_off: "waiting for the camera", stopped: "stopped",
};
// A push to the central server, in nginx-rtmp's statistics, has the address
// unix:/run/feedrelay-rtmp/push/NAME.sock:/APP/NAME (the push to the shared
// server's unix:/run/feedrelay-rtmp/rtmp.sock:/live/NAME).
const PUSH_SOCKETS = "unix:/run/feedrelay-rtmp/push/";
const cards = new Map();

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function get(path, as) {
  const response = await fetch(path, { cache: "no-store" });
  if (response.status !== 200) return null;  // 204: there is none
  return as === "json" ? response.json() : response.text();
}

// The samples of a Prometheus text file: [name, {label: value}, value].
function samples(text) {
  const found = [];
  for (const line of text.split("\n")) {
    const m = /^([a-z_]+)(?:\{([^}]*)\})? (\S+)$/.exec(line);
    if (!m) continue;
    const labels = {};
    for (const l of (m[2] || "").matchAll(/([a-z_]+)="([^"]*)"/g)) labels[l[1]] = l[2];
    found.push([m[1], labels, Number(m[3])]);
  }
  return found;
}

function health(text) {
  const h = { state: null, since: 0, packets: 0, restarts: {} };
  for (const [name, labels, value] of samples(text)) {
    if (name === "feedrelay_state" && value === 1) h.state = labels.state;
    else if (name === "feedrelay_relay_start_time_seconds") h.since = value;
    else if (name === "feedrelay_packets_written_total") h.packets = value;
    else if (name === "feedrelay_restarts_total") h.restarts[labels.reason] = value;
  }
  return h;
}

function addCard(name) {
  const card = element("section", "camera");
  card.id = "camera-" + name;
  card.dataset.name = name;
  card.appendChild(element("h2", "", name));
  const screen = card.appendChild(element("div", "screen"));
  const video = screen.appendChild(element("video"));
  video.muted = true;
  video.playsInline = true;
  const away = screen.appendChild(element("div", "away"));
  away.appendChild(element("div", "word", "…"));
  away.appendChild(element("div", "fault"));
  const dl = card.appendChild(element("dl", "health"));
  const fields = {};
  for (const [key, label] of [["state", "state"], ["since", "relaying since"], ["restarts", "restarts"],
                              ["fault", "last fault"], ["latency", "behind the camera"], ["push", "push"]]) {
    dl.appendChild(element("dt", "", label));
    fields[key] = dl.appendChild(element("dd", key));
  }
  document.getElementById("cameras").appendChild(card);
  const c = { name, card, video, away, fields, hls: null, restarts: null, fault: "none" };
  cards.set(name, c);
  return c;
}

function stopPicture(c) {
  if (c.hls) c.hls.destroy();
  c.hls = null;
  c.video.removeAttribute("src");
}

function startPicture(c) {
  if (!window.Hls || !Hls.isSupported()) {
    c.fields.latency.textContent = "this browser has no Media Source Extensions";
    return;
  }
  const hls = new Hls({ liveSyncDurationCount: 2, liveMaxLatencyDurationCount: 4, maxLiveSyncPlaybackRate: 1.5 });
  // A fatal error (the stream gone meanwhile): the next refresh starts again.
  hls.on(Hls.Events.ERROR, (event, data) => { if (data.fatal && c.hls === hls) stopPicture(c); });
  hls.loadSource("/hls/" + c.name + ".m3u8");
  hls.attachMedia(c.video);
  hls.on(Hls.Events.MANIFEST_PARSED, () => { c.video.play().catch(() => {}); });
  c.hls = hls;
}

// The last fault: the reason whose count of restarts last grew while the
// page watched; before that, the reasons counted so far.
function describeRestarts(c, restarts) {
  const total = Object.values(restarts).reduce((a, b) => a + b, 0);
  if (c.restarts) {
    for (const [reason, n] of Object.entries(restarts)) {
      if (n > (c.restarts[reason] || 0)) c.fault = reason + " at " + new Date().toLocaleTimeString();
    }
  } else if (total > 0) {
    c.fault = Object.entries(restarts).filter(([, n]) => n > 0).map(([r, n]) => r + " ×" + n).join(", ");
  }
  c.restarts = restarts;
  return String(total);
}

async function pushState(c) {
  const target = await get("/camera/" + c.name + "/push");
  if (!target || !target.trim()) return ["none", "not set"];
  const xml = await get("/camera/" + c.name + "/stat");
  const doc = xml && new DOMParser().parseFromString(xml, "application/xml");
  const connected = doc && [...doc.querySelectorAll("client")].some(client =>
    client.querySelector("flashver")?.textContent === "ngx-local-relay" &&
    client.querySelector("address")?.textContent.startsWith(PUSH_SOCKETS + c.name + ".sock:") &&
    client.querySelector("active"));
  return [connected ? "connected" : "retrying", target.trim() + "/" + c.name + ": " + (connected ? "connected" : "retrying")];
}

async function refreshCamera(c) {
  const text = await get("/metrics/" + c.name + ".prom");
  const h = health(text || "");
  const state = text === null ? "not running" : (h.state || "starting");
  const word = STATE_WORDS[state] || state;
  const relaying = state === "relaying";
  c.card.dataset.state = relaying ? "relaying" : word;
  c.fields.state.textContent = word;
  c.fields.since.textContent = relaying && h.since ? new Date(h.since * 1000).toLocaleString() : "–";
  c.fields.restarts.textContent = describeRestarts(c, h.restarts);
  c.fields.fault.textContent = c.fault;
  c.away.querySelector(".word").textContent = word;
  c.away.querySelector(".fault").textContent = "last fault: " + c.fault;
  if (relaying && !c.hls && (await fetch("/hls/" + c.name + ".m3u8", { method: "HEAD", cache: "no-store" })).status === 200) {
    startPicture(c);
  }
  if (!relaying) stopPicture(c);
  const latency = c.hls && c.hls.latency;
  c.card.dataset.latency = latency ? latency.toFixed(2) : "";
  c.fields.latency.textContent = latency ? latency.toFixed(1) + " s" : "–";
  const [push, says] = await pushState(c);
  c.fields.push.dataset.push = push;
  c.fields.push.className = "push";
  c.fields.push.textContent = says;
}

async function refresh() {
  try {
    const listing = await get("/cameras/", "json") || [];
    const names = listing.filter(e => e.type === "file" && /^[a-z0-9-]{1,32}\.conf$/.test(e.name))
      .map(e => e.name.slice(0, -5)).filter(n => n !== "stream10").sort();
    for (const [name, c] of cards) {
      if (!names.includes(name)) { stopPicture(c); c.card.remove(); cards.delete(name); }
    }
    for (const name of names) if (!cards.has(name)) addCard(name);
    document.getElementById("summary").textContent = names.length
      ? names.length + " camera" + (names.length > 1 ? "s" : "") + " on this machine"
      : "No camera yet: add one with  sudo feedrelay-cameras add NAME ADDRESS";
    await Promise.all([...cards.values()].map(c => refreshCamera(c)));
  } catch (e) {
    document.getElementById("summary").textContent = "The machine does not answer: " + e.message;
  }
  setTimeout(refresh, REFRESH_MS);
}

refresh();
