// The page: asks for a bearer token once (kept for this tab only), shows the overview the
// server answers, and follows the live stream to update when an event arrives. Every text
// from the server goes in as text, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const SEVERITIES = [
  [1, "Monitor"], [2, "Information"], [4, "OK"], [8, "Non-Critical"], [16, "Critical"],
  [32, "Non-Recoverable"],
];
const SEVERITY_COLOURS = { 1: "#7b8794", 2: "#2680c2", 4: "#2e7d32", 8: "#ef8f00",
                           16: "#d9480f", 32: "#c62828" };
const MODES = [[0, "Normal"], [2, "Test"]];

const HEALTH_ORDER = { OK: 0, Warning: 1, Critical: 2 };
// Above this many devices the topology starts with every controller collapsed.
const COLLAPSE_ABOVE = 32;

let token = "";
let canSet = false;
let lastOverview = null;
const expanded = new Map();  // controller id -> open, as the user left it
// What the reader chose to see; every redraw (each event brings one) keeps it, the row they
// asked for included.
const view = { sort: "id", descending: false, text: "", health: "", controller: "", device: null };
let refreshTimer = null;
let streamAbort = null;  // ends the stream of the token before

function el(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function svgEl(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

function capacityText(bytes) {
  if (bytes === null || bytes === undefined) return "";
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let value = bytes, unit = 0;
  while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit++; }
  return value.toFixed(value < 10 && unit > 0 ? 2 : 1) + " " + units[unit];
}

async function api(path, options) {
  const headers = Object.assign({ "Authorization": "Bearer " + token }, (options || {}).headers);
  const response = await fetch(path, Object.assign({}, options, { headers, cache: "no-store" }));
  if (response.status === 401) {
    sessionStorage.removeItem("dmiweb-token");
    showLogin("The token was not accepted.");
    throw new Error("unauthorised");
  }
  const body = await response.json().catch(() => ({}));
  if (!response.ok) {
    const message = body.error && body.error.message ? body.error.message : response.statusText;
    throw new Error(message);
  }
  return body;
}

function showLogin(message) {
  document.getElementById("content").hidden = true;
  document.getElementById("login").hidden = false;
  document.getElementById("login-error").textContent = message || "";
}

// ---------------------------------------------------------------- summary

function worst(devices) {
  let health = "OK";
  for (const device of devices) {
    if (HEALTH_ORDER[device.health] > HEALTH_ORDER[health]) health = device.health;
  }
  return health;
}

function badge(health, text) {
  return el("span", { class: "badge badge-" + health.toLowerCase(), "data-health": health },
            text || health);
}

// The devices of each controller (0: those no association places), in the overview's order.
function devicesByController(overview) {
  const by = new Map(overview.controllers.map((c) => [c.id, []]));
  for (const device of overview.devices) {
    if (!by.has(device.controller)) by.set(device.controller, []);
    by.get(device.controller).push(device);
  }
  return by;
}

function drawSummary(overview) {
  const failing = overview.devices.filter((d) => d.failurePredicted);
  const summary = document.getElementById("summary");
  const count = overview.devices.length;
  const controllers = overview.controllers.length;
  summary.className = "summary " + (failing.length ? "critical" : "ok");
  summary.textContent = failing.length
      ? `${failing.length} of ${count} devices predict their failure`
      : `No device predicts its failure (${count} devices on ${controllers} controllers)`;
  const list = document.getElementById("failing");
  clear(list);
  for (const device of failing) {
    const item = el("li", { "data-device": String(device.id) });
    const link = el("a", { href: `#device-${device.id}` }, `Device ${device.id}`);
    link.addEventListener("click", (event) => {
      event.preventDefault();
      showDevice(device.id);
    });
    item.appendChild(link);
    item.appendChild(document.createTextNode(" · "));
    item.appendChild(el("span", { class: "address" }, device.address || "no address"));
    item.appendChild(document.createTextNode(
        ` · serial ${device.serial || "none"} · ${device.manufacturer} ${device.model}`.trimEnd()));
    list.appendChild(item);
  }
  const body = document.querySelector("#controllers tbody");
  clear(body);
  const by = devicesByController(overview);
  for (const controller of overview.controllers) {
    const own = by.get(controller.id) || [];
    const row = el("tr", { "data-controller": String(controller.id) });
    row.appendChild(el("td", { class: "number" }, controller.id));
    row.appendChild(el("td", {}, controller.model));
    row.appendChild(el("td", { class: "number" }, own.length));
    const health = el("td");
    health.appendChild(badge(worst(own)));
    row.appendChild(health);
    row.appendChild(el("td", { class: "number" },
                       own.filter((d) => d.health !== "OK").length));
    body.appendChild(row);
  }
}

// Brings a device's row into view, clearing a filter that hides it.
function showDevice(id) {
  let row = document.getElementById(`device-${id}`);
  if (!row || row.hidden) {
    Object.assign(view, { text: "", health: "", controller: "" });
    document.getElementById("device-filter").value = "";
    document.getElementById("health-filter").value = "";
    document.getElementById("controller-filter").value = "";
    if (lastOverview) drawDevices(lastOverview);
    row = document.getElementById(`device-${id}`);
  }
  if (!row) return;
  document.querySelectorAll("#devices tr.highlight").forEach((r) => r.classList.remove("highlight"));
  view.device = id;
  row.classList.add("highlight");
  history.replaceState(null, "", `#device-${id}`);
  row.scrollIntoView({ block: "center" });
}

// ---------------------------------------------------------------- topology

// One controller's tree: host bus port, controller, SCSI port, and its devices.
function controllerTree(controller, own, ports) {
  const svg = svgEl("svg", { role: "img",
                             "aria-label": `controller ${controller.id} and its devices` });
  const rowHeight = 30, boxHeight = 22;
  const columns = { host: 10, controller: 160, port: 400, device: 620 };
  function box(x, top, width, label, kind, title) {
    const group = svgEl("g");
    group.appendChild(svgEl("rect", { x, y: top, width, height: boxHeight, rx: 4,
                                      class: "box " + (kind || "") }));
    group.appendChild(svgEl("text", { x: x + 6, y: top + 15 }, label));
    if (title) group.appendChild(svgEl("title", {}, title));
    svg.appendChild(group);
  }
  function edge(x1, y1, x2, y2, label) {
    const middle = (x1 + x2) / 2;
    svg.appendChild(svgEl("path", {
      d: `M${x1},${y1} C${middle},${y1} ${middle},${y2} ${x2},${y2}`, class: "edge" }));
    if (label) {
      svg.appendChild(svgEl("text", { x: x2 + 250, y: y2 + 4, class: "lane-label" }, label));
    }
  }
  const mine = controller.ports.map((id) => ports.get(id)).filter(Boolean);
  const scsi = mine.find((p) => p.kind === 9);
  const hostBus = mine.find((p) => p.kind === 5);
  const count = Math.max(1, own.length);
  const top = 6, middle = top + ((count - 1) * rowHeight) / 2;
  if (hostBus) {
    box(columns.host, middle, 120, `host bus ${hostBus.width || "?"} bit`, "",
        `port ${hostBus.id}, ${hostBus.rate || "?"} MB/s`);
    edge(columns.host + 120, middle + boxHeight / 2, columns.controller, middle + boxHeight / 2);
  }
  box(columns.controller, middle, 200, `Controller ${controller.id}: ${controller.model}`,
      worst(own).toLowerCase());
  if (scsi) {
    box(columns.port, middle, 130, `SCSI port ${scsi.id} (ID ${scsi.address})`, "",
        `${scsi.width || "?"} bit, up to ${scsi.rate || "?"} MB/s`);
    edge(columns.controller + 200, middle + boxHeight / 2, columns.port, middle + boxHeight / 2);
  }
  own.forEach((device, index) => {
    const devicePort = ports.get(device.port);
    const rowTop = top + index * rowHeight;
    let rate = "";
    if (devicePort && devicePort.transferRate !== null) {
      rate = `ID ${devicePort.address} · ` +
          (devicePort.transferRate === 0 ? "asynchronous" : `${devicePort.transferRate} MB/s`);
    }
    edge(columns.port + 130, middle + boxHeight / 2, columns.device, rowTop + boxHeight / 2, rate);
    box(columns.device, rowTop, 240, `${device.id}: ${device.name} ${device.model}`,
        device.health.toLowerCase(), `${device.manufacturer} ${device.serial}`.trim());
  });
  const height = top + count * rowHeight + 4;
  svg.setAttribute("viewBox", `0 0 1000 ${height}`);
  svg.style.maxHeight = `${height * 1.3}px`;
  return svg;
}

function drawTopology(overview) {
  const container = document.getElementById("topology");
  clear(container);
  const ports = new Map(overview.ports.map((p) => [p.id, p]));
  const by = devicesByController(overview);
  const collapsed = overview.devices.length > COLLAPSE_ABOVE;
  for (const controller of overview.controllers) {
    const own = by.get(controller.id) || [];
    const health = worst(own);
    const details = el("details", { class: "controller", "data-controller": String(controller.id) });
    details.open = expanded.has(controller.id) ? expanded.get(controller.id) : !collapsed;
    const summary = el("summary", {}, `Controller ${controller.id}: ${controller.model} · ` +
                                      `${own.length} devices`);
    const notOk = own.filter((d) => d.health !== "OK").length;
    summary.appendChild(badge(health, notOk ? `${health} (${notOk})` : health));
    details.appendChild(summary);
    // Drawn when first opened: 16 trees of 32 devices cost nothing while collapsed.
    const fill = () => {
      if (details.open && details.childElementCount === 1) {
        details.appendChild(controllerTree(controller, own, ports));
      }
    };
    details.addEventListener("toggle", () => {
      expanded.set(controller.id, details.open);
      fill();
    });
    fill();
    container.appendChild(details);
  }
}

function setAllControllers(open) {
  document.querySelectorAll("#topology details.controller").forEach((details) => {
    expanded.set(Number(details.dataset.controller), open);
    details.open = open;
  });
}

// ---------------------------------------------------------------- devices

function controlCell(device) {
  const cell = el("td", { class: "control" });
  if (!canSet) return cell;
  const mode = el("select", { "aria-label": "prediction mode" });
  for (const [value, text] of MODES) {
    const option = el("option", { value: String(value) }, text);
    if (device.mode === value) option.selected = true;
    mode.appendChild(option);
  }
  cell.appendChild(mode);
  let monitoring = null, interval = null;
  if (device.settable) {
    monitoring = el("input", { type: "checkbox", "aria-label": "monitoring on" });
    monitoring.checked = device.monitoring === 1;
    interval = el("input", { type: "number", min: "1", step: "1", value: String(device.interval),
                             "aria-label": "poll interval" });
    cell.appendChild(monitoring);
    cell.appendChild(interval);
  }
  const apply = el("button", { type: "button" }, "Apply");
  apply.addEventListener("click", () => applyControl(device, mode, monitoring, interval));
  cell.appendChild(apply);
  return cell;
}

async function applyControl(device, mode, monitoring, interval) {
  const control = { PredictionMode: Number(mode.value) };
  if (monitoring) control.MonitoringState = monitoring.checked ? 1 : 0;
  if (interval) {
    const value = Number(interval.value);
    if (!Number.isInteger(value) || value < 1 || value > 2147483647) {
      document.getElementById("control-result").textContent =
          "The interval is a whole number of poll ticks, 1 or more.";
      return;
    }
    control.PollInterval = value;
  }
  const result = document.getElementById("control-result");
  try {
    await api(device.path, {
      method: "PATCH", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ Oem: { Varnell: { PredictionControl: control } } }) });
    result.textContent = `Device ${device.id}: set.`;
    await refresh();
  } catch (error) {
    result.textContent = `Device ${device.id}: ${error.message}`;
  }
}

function sortValue(device, key) {
  if (key === "health") return HEALTH_ORDER[device.health];
  if (key === "address") {
    // Scsi<bus>:<target>:<lun> in numeric order.
    const parts = (device.address || "").match(/\d+/g);
    return parts ? parts.map((p) => p.padStart(6, "0")).join(":") : "";
  }
  const value = device[key];
  return value === null || value === undefined ? "" : value;
}

function compareDevices(a, b) {
  const x = sortValue(a, view.sort), y = sortValue(b, view.sort);
  let order;
  if (typeof x === "number" && typeof y === "number") order = x - y;
  else order = String(x).localeCompare(String(y), undefined, { numeric: true });
  if (order === 0) order = a.id - b.id;
  return view.descending ? -order : order;
}

function shown(device) {
  if (view.health === "notok" && device.health === "OK") return false;
  if (view.health === "failing" && !device.failurePredicted) return false;
  if (view.controller !== "" && String(device.controller) !== view.controller) return false;
  if (!view.text) return true;
  const text = [device.id, device.name, device.address, device.manufacturer, device.model,
                device.serial, device.health, device.monitoringText,
                `controller ${device.controller}`].join(" ").toLowerCase();
  return view.text.toLowerCase().split(/\s+/).filter(Boolean).every((w) => text.includes(w));
}

function drawDeviceControls(overview) {
  const select = document.getElementById("controller-filter");
  const wanted = ["", ...overview.controllers.map((c) => String(c.id))];
  const have = Array.from(select.options).map((o) => o.value);
  if (wanted.join() !== have.join()) {
    while (select.options.length > 1) select.remove(1);
    for (const controller of overview.controllers) {
      select.appendChild(el("option", { value: String(controller.id) },
                            `Controller ${controller.id}`));
    }
    select.value = wanted.includes(view.controller) ? view.controller : "";
  }
  document.querySelectorAll("#devices th[data-sort]").forEach((th) => {
    if (th.dataset.sort === view.sort) {
      th.setAttribute("aria-sort", view.descending ? "descending" : "ascending");
    } else {
      th.removeAttribute("aria-sort");
    }
  });
}

function drawDevices(overview) {
  const body = document.querySelector("#devices tbody");
  clear(body);
  drawDeviceControls(overview);
  document.querySelectorAll("#devices .control").forEach((n) => { n.hidden = !canSet; });
  const devices = overview.devices.slice().sort(compareDevices);
  let count = 0;
  for (const device of devices) {
    const row = el("tr", { id: `device-${device.id}`, "data-device": String(device.id),
                           class: device.health.toLowerCase() });
    if (device.id === view.device) row.classList.add("highlight");
    row.hidden = !shown(device);
    if (!row.hidden) count++;
    row.appendChild(el("td", { class: "number" }, device.id));
    row.appendChild(el("td", {}, device.name));
    row.appendChild(el("td", {}, device.address));
    row.appendChild(el("td", {}, device.manufacturer));
    row.appendChild(el("td", {}, device.model));
    row.appendChild(el("td", {}, device.serial));
    row.appendChild(el("td", { class: "number" }, capacityText(device.capacity)));
    row.appendChild(el("td", { class: "number" }, device.controller));
    row.appendChild(el("td", { class: "number" }, device.lun));
    const health = el("td");
    health.appendChild(badge(device.health, device.failurePredicted ? "Failing" : device.health));
    row.appendChild(health);
    row.appendChild(el("td", {}, device.monitoringText));
    row.appendChild(el("td", { class: "number" }, device.mode === 2 ? "Test" : "Normal"));
    row.appendChild(el("td", { class: "number" }, device.interval));
    const control = controlCell(device);
    control.hidden = !canSet;
    row.appendChild(control);
    body.appendChild(row);
  }
  document.getElementById("device-count").textContent =
      count === overview.devices.length ? `${count} devices`
                                        : `showing ${count} of ${overview.devices.length}`;
}

function wireDeviceControls() {
  const redraw = () => { if (lastOverview) drawDevices(lastOverview); };
  document.getElementById("device-filter").addEventListener("input", (event) => {
    view.text = event.target.value.trim();
    redraw();
  });
  document.getElementById("health-filter").addEventListener("change", (event) => {
    view.health = event.target.value;
    redraw();
  });
  document.getElementById("controller-filter").addEventListener("change", (event) => {
    view.controller = event.target.value;
    redraw();
  });
  document.querySelectorAll("#devices th[data-sort]").forEach((th) => {
    th.addEventListener("click", () => {
      if (view.sort === th.dataset.sort) view.descending = !view.descending;
      else Object.assign(view, { sort: th.dataset.sort, descending: false });
      redraw();
    });
  });
  document.getElementById("expand-all").addEventListener("click", () => setAllControllers(true));
  document.getElementById("collapse-all").addEventListener("click",
                                                           () => setAllControllers(false));
}

// ---------------------------------------------------------------- events

function drawTimeline(overview) {
  const svg = document.getElementById("timeline");
  clear(svg);
  const width = 850, left = 140, right = 20, laneHeight = 18;
  const height = SEVERITIES.length * laneHeight + 30;
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.style.maxHeight = `${height * 1.3}px`;
  const events = overview.events;
  const now = Date.now();
  const first = events.length ? Math.min(events[0].time, now - 60000) : now - 3600000;
  const span = Math.max(now - first, 1000);
  const x = (time) => left + ((time - first) / span) * (width - left - right);
  const lane = new Map(SEVERITIES.map(([value], index) => [value, index]));
  SEVERITIES.forEach(([value, name], index) => {
    const y = 10 + (SEVERITIES.length - 1 - index) * laneHeight;
    svg.appendChild(svgEl("line", { x1: left, x2: width - right, y1: y + 9, y2: y + 9,
                                    class: "axis" }));
    const count = events.filter((e) => e.severity === value).length;
    svg.appendChild(svgEl("text", { x: 4, y: y + 13, class: "lane-label" },
                          `${name} (${count})`));
  });
  for (const event of events) {
    const index = lane.has(event.severity) ? lane.get(event.severity) : 0;
    const y = 10 + (SEVERITIES.length - 1 - index) * laneHeight + 9;
    const dot = svgEl("circle", { cx: x(event.time).toFixed(1), cy: y, r: 4,
                                  fill: SEVERITY_COLOURS[event.severity] || "#52606d" });
    dot.appendChild(svgEl("title", {},
        `${new Date(event.time).toISOString()} ${event.severityName}` +
        (event.device !== null ? ` device ${event.device}` : "")));
    svg.appendChild(dot);
  }
  const axisY = height - 8;
  for (let i = 0; i <= 4; i++) {
    const time = first + (span * i) / 4;
    svg.appendChild(svgEl("text", { x: left + ((width - left - right) * i) / 4 - 20, y: axisY,
                                    class: "lane-label" },
                          new Date(time).toLocaleTimeString()));
  }
  const list = document.getElementById("event-list");
  clear(list);
  for (const event of events.slice(-20).reverse()) {
    list.appendChild(el("li", {},
        `${new Date(event.time).toLocaleString()} · ${event.severityName}` +
        (event.device !== null ? ` · device ${event.device}` : "")));
  }
}

// ---------------------------------------------------------------- the whole

async function refresh() {
  const overview = await api("/dmiweb/overview");
  canSet = overview.canSet;
  document.getElementById("product").textContent =
      `${overview.product} · driver ${overview.driver}`;
  const problems = document.getElementById("problems");
  const said = [...overview.problems];
  if (overview.indicationsLost > 0) {
    said.push(`${overview.indicationsLost} events were lost, never stored in the history`);
  }
  if (overview.alertsLost > 0) {
    said.push(`${overview.alertsLost} alerts were lost, not kept by the alert library`);
  }
  problems.hidden = said.length === 0;
  problems.textContent = said.join("; ");
  lastOverview = overview;
  drawSummary(overview);
  drawTopology(overview);
  drawDevices(overview);
  drawTimeline(overview);
  document.getElementById("taken").textContent =
      `Snapshot ${overview.generation}, taken ${overview.taken}.`;
  document.getElementById("login").hidden = true;
  document.getElementById("content").hidden = false;
  document.body.dataset.generation = String(overview.generation);
  delete document.body.dataset.stale;
}

function scheduleRefresh() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refresh().catch(showStale);
  }, 100);
}

// What is shown can no longer be renewed (dmisl away, say): say so, and try again until it can.
function showStale(error) {
  if (error.message === "unauthorised") return;
  const problems = document.getElementById("problems");
  problems.hidden = false;
  problems.textContent = `Not current: ${error.message}. Trying again.`;
  document.body.dataset.stale = "true";
  setTimeout(scheduleRefresh, 2000);
}

function setLive(on) {
  const live = document.getElementById("live");
  live.className = "live " + (on ? "on" : "off");
  live.textContent = on ? "live" : "offline";
}

// The stream is read with fetch, which can send the token as a header (EventSource cannot).
async function follow() {
  if (streamAbort) streamAbort.abort();
  const abort = new AbortController();
  streamAbort = abort;
  while (!abort.signal.aborted) {
    try {
      const response = await fetch("/redfish/v1/EventService/SSE",
                                   { headers: { "Authorization": "Bearer " + token },
                                     cache: "no-store", signal: abort.signal });
      if (response.status === 401) { showLogin("The token was not accepted."); return; }
      if (!response.ok || !response.body) throw new Error(response.statusText);
      setLive(true);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const type = (block.match(/^event: (.*)$/m) || [])[1];
          if (["Event", "Snapshot", "Hello", "Unavailable"].includes(type)) scheduleRefresh();
        }
      }
    } catch (error) {
      // Reconnect below, unless a newer stream took over.
    }
    if (abort.signal.aborted) return;
    setLive(false);
    await new Promise((resolve) => setTimeout(resolve, 2000));
  }
}

async function start(given) {
  token = given;
  try {
    await refresh();
  } catch (error) {
    if (error.message !== "unauthorised") showLogin(error.message);
    return;
  }
  sessionStorage.setItem("dmiweb-token", token);
  follow();
}

// A token may come in the address's fragment, which is never sent to the server; it is
// moved to this tab's storage and taken out of the address at once.
function tokenFromAddress() {
  const match = location.hash.match(/^#token=([A-Za-z0-9_-]{1,200})$/);
  if (!match) return null;
  sessionStorage.setItem("dmiweb-token", match[1]);
  history.replaceState(null, "", location.pathname);
  return match[1];
}

window.addEventListener("hashchange", () => {
  const given = tokenFromAddress();
  if (given) start(given);
});

document.addEventListener("DOMContentLoaded", () => {
  tokenFromAddress();
  wireDeviceControls();
  document.getElementById("login").addEventListener("submit", (event) => {
    event.preventDefault();
    start(document.getElementById("token").value.trim());
  });
  const kept = sessionStorage.getItem("dmiweb-token");
  if (kept) start(kept); else showLogin("");
});
