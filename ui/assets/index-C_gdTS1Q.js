// Page script of the Vessik window: the two-language text catalogue, the page state, and the
// screen drawn from that state. The page knows nothing about disks or jobs by itself; it asks the
// core through window.vessik.invoke and shows the answers. The screen is built once and then
// patched in place on every change, because the 700 ms job poll must not close an open drop-down
// list, move the focus or reset a scroll position. Text from outside (device names, paths, core
// messages) only ever enters the DOM through textContent or attributes, never as markup.

import { ENGLISH_TEXTS_TSV } from "./english-texts.js";

// ---------------------------------------------------------------------------------------------
// Texts

const CATALOGUE = {
  zh: {
    sub: "启动盘制作工具",
    local: "本地运行",
    about: "关于",
    image: "镜像文件",
    chooseDesc: "选择 ISO、IMG 或压缩的镜像文件",
    noneImage: "尚未选择镜像文件",
    formats: "支持 .iso、.img 及 .xz、.gz、.zst、.bz2 等压缩格式",
    choose: "选择镜像…",
    target: "目标设备",
    targetDesc: "选择需要制作的 USB 设备",
    refresh: "刷新",
    noDisk: "未发现外部设备",
    mounted: "已挂载，请先卸载",
    insert: "插入设备后点击刷新",
    mode: "制作方式",
    modeDesc: "根据镜像类型选择",
    raw: "原始镜像写入",
    rawDesc: "适用于 ISO / IMG",
    windows: "Windows 安装盘",
    windowsDesc: "制作 UEFI 安装介质",
    summary: "制作概览",
    review: "确认以下信息后开始制作",
    notSelected: "未选择",
    status: "当前状态",
    ready: "等待操作",
    working: "正在制作",
    complete: "已完成",
    backup: "操作前请备份",
    warning: "制作过程会清除目标设备上的所有数据，请确认设备选择正确。",
    start: "开始制作",
    deps: "Linux 需要 WoeUSB；macOS 拆分 WIM 需要 wimlib。",
    depsLinux: "拆分 WIM 需要 wimtools（例如 sudo apt install wimtools）。",
    aboutTitle: "关于 Vessik",
    aboutDesc: "跨平台 USB 启动盘制作工具",
    company: "公司名称",
    website: "公司网站",
    copyright: "版权信息",
    version: "软件版本",
    time: "编译时间",
    buildTarget: "编译目标",
    host: "编译主机",
    profile: "构建模式",
    compiler: "编译器",
    copy: "复制构建信息",
    close: "关闭",
    confirmTitle: "确认擦除磁盘",
    danger: "目标磁盘的所有数据将被永久删除！",
    confirm: "输入设备路径确认：",
    cancel: "取消",
    erase: "确认擦除并制作",
    creationError: "制作失败",
    checking: "正在检查设备……",
    writing: "正在写入镜像，请勿拔出设备……",
    done: "制作完成，请安全弹出设备。",
    authorizing: "正在等待管理员授权……",
    discovered: "发现外部设备",
    devicePath: "设备路径",
  },
  en: {
    sub: "Bootable USB creator",
    local: "Running locally",
    about: "About",
    image: "Image file",
    chooseDesc: "Select an ISO, IMG or compressed image file",
    noneImage: "No image selected",
    formats: "Supports .iso, .img and compressed (.xz, .gz, .zst, .bz2)",
    choose: "Select image…",
    target: "Target device",
    targetDesc: "Select the USB drive",
    refresh: "Refresh",
    noDisk: "No external devices found",
    mounted: "Mounted; unmount first",
    insert: "Insert a device and click Refresh",
    mode: "Write mode",
    modeDesc: "Choose a mode for your image",
    raw: "Raw image",
    rawDesc: "For ISO / IMG images",
    windows: "Windows installer",
    windowsDesc: "Create UEFI installation media",
    summary: "Summary",
    review: "Review before starting",
    notSelected: "Not selected",
    status: "Status",
    ready: "Ready",
    working: "Working",
    complete: "Complete",
    backup: "Back up your data",
    warning: "All data on the target device will be erased. Check your selection carefully.",
    start: "Start",
    deps: "Linux requires WoeUSB; macOS needs wimlib to split WIM files.",
    depsLinux: "Splitting WIM files needs wimtools (e.g. sudo apt install wimtools).",
    aboutTitle: "About Vessik",
    aboutDesc: "Cross-platform bootable USB creator",
    company: "Company",
    website: "Website",
    copyright: "Copyright",
    version: "Version",
    time: "Build time",
    buildTarget: "Build target",
    host: "Build host",
    profile: "Build profile",
    compiler: "Compiler",
    copy: "Copy build information",
    close: "Close",
    confirmTitle: "Confirm disk erase",
    danger: "All data on the target disk will be permanently erased!",
    confirm: "Type the device path to confirm:",
    cancel: "Cancel",
    erase: "Erase and create",
    creationError: "Creation failed",
    checking: "Checking the device…",
    writing: "Writing image; do not disconnect the device…",
    done: "Finished. Safely eject the device.",
    authorizing: "Waiting for administrator authorisation…",
    discovered: "External devices found",
    devicePath: "Device path",
  },
};

// The core's status texts are Chinese only; these are recognised by exact comparison and shown
// in English. The flushing text has no catalogue entry of its own.
const CHECKING_STATUS = "正在检查设备……";
const ENGLISH_STATUS = new Map([
  [CHECKING_STATUS, CATALOGUE.en.checking],
  ["正在写入镜像，请勿拔出设备……", CATALOGUE.en.writing],
  ["制作完成，请安全弹出设备。", CATALOGUE.en.done],
  ["镜像已写入，正在刷新 U 盘，请勿拔出……", "Flushing data to the USB drive; do not disconnect it…"],
  ["正在等待管理员授权……", CATALOGUE.en.authorizing],
]);

// The core's failure texts in English, from the system's own catalogue (the one the terminal
// uses, built beside this script): "system<TAB>English" lines where "{}" is a variable part (a
// path, a number, a lower layer's text), matched in order and translated in turn. The entry with
// the most fixed text wins. Text that no entry matches is shown as the core wrote it.
const HOLE = "{}";
const ENGLISH_TEXTS = ENGLISH_TEXTS_TSV.split("\n")
  .filter((line) => line !== "" && !line.startsWith("#") && line.includes("\t"))
  .map((line) => {
    const tab = line.indexOf("\t");
    return { pieces: line.slice(0, tab).split(HOLE), english: line.slice(tab + 1) };
  })
  .sort((a, b) => b.pieces.join("").length - a.pieces.join("").length);

function matchPieces(pieces, text) {
  if (pieces.length === 1) return text === pieces[0] ? [] : null;
  const first = pieces[0];
  const last = pieces[pieces.length - 1];
  if (text.length < first.length + last.length || !text.startsWith(first) || !text.endsWith(last)) {
    return null;
  }
  const end = text.length - last.length;
  const parts = [];
  let at = first.length;
  for (const piece of pieces.slice(1, -1)) {
    const found = text.indexOf(piece, at);
    if (found < 0 || found + piece.length > end) return null;
    parts.push(text.slice(at, found));
    at = found + piece.length;
  }
  parts.push(text.slice(at, end));
  return parts;
}

function englishText(text) {
  for (const entry of ENGLISH_TEXTS) {
    const parts = matchPieces(entry.pieces, text);
    if (parts === null) continue;
    let next = 0;
    return entry.english.split(HOLE).reduce((done, piece) => `${done}${englishText(parts[next++] ?? "")}${piece}`);
  }
  return text;
}

// A failure as the reader's language shows it.
function failureLine(text) {
  return state.language === "en" ? englishText(text) : text;
}

// Rows of the About list: catalogue key of the label, member of the build information.
const ABOUT_ROWS = [
  ["company", "company"],
  ["website", "website"],
  ["copyright", "copyright"],
  ["version", "version"],
  ["time", "time"],
  ["buildTarget", "target"],
  ["host", "host"],
  ["profile", "profile"],
  ["compiler", "compiler"],
];

const SEPARATOR = " · ";
const POLL_INTERVAL_MS = 700;
const GIB = 1073741824;

// ---------------------------------------------------------------------------------------------
// State

// The language the page starts in: the system's, as the shell tells it (window.vessik.language);
// Chinese when it says nothing. The toggle changes it for as long as the page lives.
function startLanguage() {
  return window.vessik?.language === "en" ? "en" : "zh";
}

const state = {
  language: startLanguage(),
  devices: [],
  selectedPath: "",
  imagePath: "",
  selectedMode: "raw",
  job: { busy: false, progress: 0, status: "", error: false },
  errorText: "",
  dialog: null,
  buildInfo: null,
};

function text(key) {
  return CATALOGUE[state.language][key];
}

function selectedDevice() {
  return state.devices.find((device) => device.path === state.selectedPath) ?? null;
}

function imageName() {
  return state.imagePath.split(/[\\/]/).pop();
}

function sizeLabel(device) {
  return `${(Number(device.size) / GIB).toFixed(1)} GiB`;
}

function deviceLabel(device) {
  return [device.name, device.path, sizeLabel(device)].join(SEPARATOR);
}

function canStart() {
  const device = selectedDevice();
  return state.imagePath !== "" && device !== null && !device.mounted && !state.job.busy;
}

function discoveredText() {
  return `${text("discovered")}: ${state.devices.length}`;
}

function statusText() {
  const status = String(state.job.status ?? "");
  if (state.language !== "en") return status;
  if (ENGLISH_STATUS.has(status)) return ENGLISH_STATUS.get(status);
  if (!state.job.error && !state.job.busy) return discoveredText();
  return status;
}

function statusLine() {
  if (state.errorText !== "") return { line: failureLine(state.errorText), error: true };
  if (state.job.error) return { line: `${text("creationError")}: ${failureLine(statusText())}`, error: true };
  const status = statusText();
  if (status !== "") return { line: status, error: false };
  return { line: discoveredText(), error: false };
}

function stateWord() {
  if (state.job.busy) return text("working");
  return state.job.progress >= 1 ? text("complete") : text("ready");
}

function buildInfoText() {
  const info = state.buildInfo;
  if (!info) return "";
  return ABOUT_ROWS.map(([label, member]) => `${text(label)}: ${info[member] ?? ""}`).join("\n");
}

// ---------------------------------------------------------------------------------------------
// Talking to the core

function invoke(name, args = {}) {
  // Wrapped so that a missing bridge or a throwing one turns into a rejected promise as well.
  return new Promise((resolve) => resolve(window.vessik.invoke(name, args)));
}

// The bridge rejects with an Error carrying the core's text, but a plain string must read the same.
function failureText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return String(failure);
}

function fail(failure) {
  state.errorText = failureText(failure);
  render();
}

async function refreshDevices() {
  try {
    const devices = await invoke("list_devices");
    state.devices = Array.isArray(devices) ? devices : [];
    if (!state.devices.some((device) => device.path === state.selectedPath)) {
      state.selectedPath = state.devices.length > 0 ? state.devices[0].path : "";
    }
    state.errorText = "";
    render();
  } catch (failure) {
    fail(failure);
  }
}

async function loadBuildInfo() {
  try {
    state.buildInfo = await invoke("build_info");
    render();
  } catch (failure) {
    fail(failure);
  }
}

async function pollJob() {
  try {
    const job = await invoke("job_status");
    state.job = { ...job };
    render();
  } catch (failure) {
    fail(failure);
  }
}

// The image the app was opened with ("Open with", or its argument), asked for once at start: it
// becomes the chosen image as if picked in the open panel, unless the user has picked one since.
async function loadInitialImage() {
  try {
    const path = await invoke("initial_image");
    if (typeof path === "string" && path !== "" && state.imagePath === "") state.imagePath = path;
  } catch (failure) {
    fail(failure);
    return;
  }
  render();
}

async function chooseImage() {
  try {
    const path = await invoke("pick_image");
    if (typeof path === "string" && path !== "") state.imagePath = path;
    render();
  } catch (failure) {
    fail(failure);
  }
}

async function startJob() {
  const device = selectedDevice();
  if (device === null) return;
  const args = {
    image: state.imagePath,
    device: { path: device.path, name: device.name, size: device.size },
    mode: state.selectedMode,
    confirmation: device.path,
  };
  try {
    await invoke("start_job", args);
    // As the core does on accepting a job: the last job's failure and progress are gone at once.
    state.job = { ...state.job, busy: true, progress: 0, error: false, status: CHECKING_STATUS };
    state.errorText = "";
  } catch (failure) {
    state.errorText = failureText(failure);
  }
  closeDialog();
}

async function copyBuildInfo() {
  try {
    await navigator.clipboard.writeText(buildInfoText());
  } catch (failure) {
    fail(failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Dialogs. While one is open the page behind it is inert, so neither the pointer nor the keyboard
// reaches it; only the dialog's own buttons close it.

let focusBeforeDialog = null;

function openDialog(kind) {
  focusBeforeDialog = document.activeElement;
  state.dialog = kind;
  render();
  const focusTarget = kind === "about" ? view.about.close : view.confirm.cancel;
  focusTarget.focus();
}

function closeDialog() {
  state.dialog = null;
  render();
  if (focusBeforeDialog && focusBeforeDialog.isConnected && !focusBeforeDialog.disabled) {
    focusBeforeDialog.focus();
  }
  focusBeforeDialog = null;
}

// ---------------------------------------------------------------------------------------------
// Building the screen once

function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "class") element.className = value;
    else if (name === "onclick") element.addEventListener("click", value);
    else if (name === "onchange") element.addEventListener("change", value);
    else element.setAttribute(name, value);
  }
  element.append(...children);
  return element;
}

// The header icon: a blue rounded tile with a white USB stick and an upward arrow, on a
// 1024 by 1024 canvas, carried as a data address so the page needs no image file.
const ICON_SVG = [
  '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">',
  "<defs>",
  '<linearGradient id="tile" gradientUnits="userSpaceOnUse" x1="160" y1="120" x2="850" y2="930">',
  '<stop offset="0" stop-color="#3887ee"/><stop offset="1" stop-color="#1754c1"/>',
  "</linearGradient>",
  '<linearGradient id="body" gradientUnits="userSpaceOnUse" x1="300" y1="360" x2="700" y2="780">',
  '<stop offset="0" stop-color="#ffffff"/><stop offset="1" stop-color="#dbeafe"/>',
  "</linearGradient>",
  "</defs>",
  '<rect x="64" y="64" width="896" height="896" rx="220" fill="url(#tile)"/>',
  '<path d="M389 349V223A45 45 0 0 1 434 178H590A45 45 0 0 1 635 223V349Z" fill="#dcecff"/>',
  '<rect x="421" y="215" width="52" height="67" rx="12" fill="#558bda"/>',
  '<rect x="551" y="215" width="52" height="67" rx="12" fill="#558bda"/>',
  '<rect x="295" y="325" width="434" height="493" rx="110" fill="url(#body)"/>',
  '<rect x="331" y="363" width="362" height="417" rx="79" fill="#f8fbff"/>',
  '<path d="M512 670V470M435 547L512 470L589 547" fill="none" stroke="#2367d8"',
  ' stroke-width="44" stroke-linecap="round" stroke-linejoin="round"/>',
  '<circle cx="512" cy="724" r="17" fill="#83aef1"/>',
  "</svg>",
].join("");

const ICON_URL = `data:image/svg+xml,${encodeURIComponent(ICON_SVG)}`;

function buildHeader() {
  const icon = el("img", { class: "app-icon", alt: "" });
  icon.src = ICON_URL;
  const parts = {
    sub: el("small"),
    local: el("span", { class: "local" }),
    language: el("button", { type: "button", class: "language", onclick: toggleLanguage }),
    about: el("button", { type: "button", class: "about", onclick: () => openDialog("about") }),
  };
  parts.root = el(
    "header",
    { class: "top" },
    el("div", { class: "brand" }, icon, el("span", {}, "Vessik "), parts.sub),
    el("div", { class: "top-actions" }, parts.local, parts.language, parts.about),
  );
  return parts;
}

function buildImageCard() {
  const parts = {
    heading: el("h2"),
    desc: el("p", { class: "sub" }),
    name: el("span", { class: "file-name" }),
    path: el("span", { class: "file-path" }),
    choose: el("button", { type: "button", class: "wide choose", onclick: chooseImage }),
  };
  parts.root = el(
    "section",
    { class: "card image-card" },
    parts.heading,
    parts.desc,
    el("div", { class: "file-info" }, parts.name, parts.path),
    parts.choose,
  );
  return parts;
}

function buildTargetCard() {
  const parts = {
    heading: el("h2"),
    desc: el("p", { class: "sub" }),
    refresh: el("button", { type: "button", class: "refresh", onclick: refreshDevices }),
    select: el("select", { class: "device-select", onchange: selectDevice }),
    hint: el("p", { class: "hint device-hint" }),
  };
  parts.root = el(
    "section",
    { class: "card target-card" },
    el("div", { class: "row" }, el("div", {}, parts.heading, parts.desc), parts.refresh),
    el("div", { class: "select-wrap" }, parts.select),
    parts.hint,
  );
  return parts;
}

function buildModeChoice(mode) {
  const parts = {
    input: el("input", { type: "radio", name: "mode", value: mode, onchange: chooseMode }),
    caption: el("span", { class: "mode-caption" }),
    desc: el("span", { class: "mode-desc" }),
  };
  parts.root = el("label", { class: `mode-${mode}` }, parts.input, parts.caption, parts.desc);
  return parts;
}

function buildModeCard() {
  const parts = {
    heading: el("h2"),
    desc: el("p", { class: "sub" }),
    raw: buildModeChoice("raw"),
    windows: buildModeChoice("windows"),
  };
  parts.root = el(
    "section",
    { class: "card mode-card" },
    parts.heading,
    parts.desc,
    el("div", { class: "modes" }, parts.raw.root, parts.windows.root),
  );
  return parts;
}

function buildSummaryCard() {
  const parts = {
    heading: el("h2"),
    desc: el("p", { class: "sub" }),
    imageLabel: el("dt"),
    imageValue: el("dd", { class: "summary-image" }),
    targetLabel: el("dt"),
    targetValue: el("dd", { class: "summary-target" }),
    modeLabel: el("dt"),
    modeValue: el("dd", { class: "summary-mode" }),
    statusLabel: el("strong"),
    stateWord: el("span", { class: "state-word" }),
    progress: el("progress", { max: "1", value: "0" }),
    statusLine: el("p", { class: "hint status-line" }),
    backup: el("strong"),
    warning: el("p"),
    start: el("button", { type: "button", class: "primary wide start", onclick: () => openDialog("confirm") }),
    deps: el("p", { class: "hint compact deps" }),
  };
  parts.root = el(
    "section",
    { class: "card summary" },
    parts.heading,
    parts.desc,
    el(
      "dl",
      { class: "summary-list" },
      parts.imageLabel,
      parts.imageValue,
      parts.targetLabel,
      parts.targetValue,
      parts.modeLabel,
      parts.modeValue,
    ),
    el("div", { class: "line" }),
    el("div", { class: "row state" }, parts.statusLabel, parts.stateWord),
    parts.progress,
    parts.statusLine,
    el(
      "div",
      { class: "bottom" },
      el("div", { class: "warning" }, parts.backup, parts.warning),
      parts.start,
      parts.deps,
    ),
  );
  return parts;
}

function buildAboutBody() {
  const parts = {
    desc: el("p", { class: "sub" }),
    details: el("dl", { class: "details" }),
    copy: el("button", { type: "button", class: "copy", onclick: copyBuildInfo }),
    close: el("button", { type: "button", class: "primary close", onclick: closeDialog }),
  };
  parts.root = el(
    "div",
    { class: "about-body" },
    parts.desc,
    parts.details,
    el("div", { class: "modal-actions" }, parts.copy, parts.close),
  );
  return parts;
}

function buildConfirmBody() {
  const parts = {
    danger: el("p", { class: "danger" }),
    targetBox: el("div", { class: "target-box" }),
    image: el("p", { class: "confirm-image" }),
    cancel: el("button", { type: "button", class: "cancel", onclick: closeDialog }),
    erase: el("button", { type: "button", class: "primary erase", onclick: startJob }),
  };
  parts.root = el(
    "div",
    { class: "confirm-body" },
    parts.danger,
    parts.targetBox,
    parts.image,
    el("div", { class: "modal-actions" }, parts.cancel, parts.erase),
  );
  return parts;
}

function buildOverlay() {
  const parts = {
    title: el("h2", { id: "dialog-title" }),
    about: buildAboutBody(),
    confirm: buildConfirmBody(),
  };
  parts.modal = el(
    "div",
    { class: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "dialog-title" },
    parts.title,
    parts.about.root,
    parts.confirm.root,
  );
  parts.root = el("div", { class: "overlay" }, parts.modal);
  return parts;
}

function buildView(root) {
  const header = buildHeader();
  const image = buildImageCard();
  const target = buildTargetCard();
  const mode = buildModeCard();
  const summary = buildSummaryCard();
  const overlay = buildOverlay();
  const layout = el(
    "main",
    { class: "layout" },
    el("div", { class: "left" }, image.root, target.root, mode.root),
    summary.root,
  );
  root.replaceChildren(header.root, layout, overlay.root);
  return { header, image, target, mode, summary, overlay, layout, about: overlay.about, confirm: overlay.confirm };
}

// ---------------------------------------------------------------------------------------------
// Patching the screen in place: every setter writes only when the value differs.

function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

function setAttribute(element, name, value) {
  if (value === null) {
    if (element.hasAttribute(name)) element.removeAttribute(name);
  } else if (element.getAttribute(name) !== value) {
    element.setAttribute(name, value);
  }
}

function setProperty(element, name, value) {
  if (element[name] !== value) element[name] = value;
}

// Keyed by device path: existing entries are reused, so an open list is not rebuilt under the user.
// Paths need not be unique (two records may name one node), so each path keeps a queue of its
// entries and every listed device takes exactly one of them.
function patchOptions(select, entries) {
  const existing = new Map();
  for (const option of select.options) {
    if (!existing.has(option.value)) existing.set(option.value, []);
    existing.get(option.value).push(option);
  }
  entries.forEach((entry, index) => {
    let option = existing.get(entry.value)?.shift();
    if (!option) {
      option = el("option");
      option.value = entry.value;
    }
    setText(option, entry.label);
    if (select.options[index] !== option) select.insertBefore(option, select.options[index] ?? null);
  });
  for (const stale of existing.values()) for (const option of stale) option.remove();
}

function renderHeader(header) {
  setText(header.sub, text("sub"));
  setText(header.local, `● \u00a0${text("local")}`);
  setText(header.language, state.language === "zh" ? "English" : "中文");
  setText(header.about, text("about"));
}

function renderImageCard(card) {
  const chosen = state.imagePath !== "";
  setText(card.heading, text("image"));
  setText(card.desc, text("chooseDesc"));
  setText(card.name, chosen ? imageName() : text("noneImage"));
  setText(card.path, chosen ? state.imagePath : text("formats"));
  setAttribute(card.path, "title", chosen ? state.imagePath : null);
  setText(card.choose, text("choose"));
  setProperty(card.choose, "disabled", Boolean(state.job.busy));
}

function renderTargetCard(card) {
  const device = selectedDevice();
  const entries = state.devices.length
    ? state.devices.map((entry) => ({ value: entry.path, label: deviceLabel(entry) }))
    : [{ value: "", label: text("noDisk") }];
  setText(card.heading, text("target"));
  setText(card.desc, text("targetDesc"));
  setText(card.refresh, text("refresh"));
  setProperty(card.refresh, "disabled", Boolean(state.job.busy));
  patchOptions(card.select, entries);
  setProperty(card.select, "value", state.selectedPath);
  setProperty(card.select, "disabled", Boolean(state.job.busy) || state.devices.length === 0);
  const hint = device ? device.path + (device.mounted ? SEPARATOR + text("mounted") : "") : text("insert");
  setText(card.hint, hint);
}

function renderModeChoice(choice, mode) {
  setText(choice.caption, text(mode));
  setText(choice.desc, text(`${mode}Desc`));
  setProperty(choice.input, "checked", state.selectedMode === mode);
  setProperty(choice.input, "disabled", Boolean(state.job.busy));
}

function renderModeCard(card) {
  setText(card.heading, text("mode"));
  setText(card.desc, text("modeDesc"));
  renderModeChoice(card.raw, "raw");
  renderModeChoice(card.windows, "windows");
}

function renderSummaryCard(card) {
  const device = selectedDevice();
  const chosen = state.imagePath !== "";
  const progress = Number(state.job.progress);
  const { line, error } = statusLine();
  setText(card.heading, text("summary"));
  setText(card.desc, text("review"));
  setText(card.imageLabel, text("image"));
  setText(card.imageValue, chosen ? imageName() : text("notSelected"));
  setAttribute(card.imageValue, "title", chosen ? state.imagePath : null);
  setText(card.targetLabel, text("target"));
  setText(card.targetValue, device ? device.name + SEPARATOR + sizeLabel(device) : text("notSelected"));
  setText(card.modeLabel, text("mode"));
  setText(card.modeValue, state.selectedMode === "raw" ? text("raw") : text("windows"));
  setText(card.statusLabel, text("status"));
  setText(card.stateWord, stateWord());
  setProperty(card.progress, "value", Number.isFinite(progress) ? progress : 0);
  setText(card.statusLine, line);
  card.statusLine.classList.toggle("error", error);
  setText(card.backup, text("backup"));
  setText(card.warning, text("warning"));
  setText(card.start, text("start"));
  setProperty(card.start, "disabled", !canStart());
  // The build information says which system this is: Linux's split tool comes from its own package.
  setText(card.deps, text(state.buildInfo?.platform === "linux" ? "depsLinux" : "deps"));
  setProperty(card.deps, "hidden", state.selectedMode !== "windows");
}

function renderDetails(details) {
  const info = state.buildInfo;
  if (!info) {
    if (details.childElementCount) details.replaceChildren();
    return;
  }
  if (details.childElementCount === 0) {
    for (let i = 0; i < ABOUT_ROWS.length; i += 1) details.append(el("dt"), el("dd"));
  }
  ABOUT_ROWS.forEach(([label, member], index) => {
    setText(details.children[2 * index], text(label));
    setText(details.children[2 * index + 1], String(info[member] ?? ""));
  });
}

function renderAbout(about) {
  setText(about.desc, text("aboutDesc"));
  renderDetails(about.details);
  setText(about.copy, text("copy"));
  setText(about.close, text("close"));
}

function renderConfirm(confirm) {
  const device = selectedDevice();
  setText(confirm.danger, text("danger"));
  setText(confirm.targetBox, device ? deviceLabel(device) : "");
  setText(confirm.image, `${text("image")}: ${imageName()}`);
  setText(confirm.cancel, text("cancel"));
  setText(confirm.erase, text("erase"));
}

function renderOverlay(overlay) {
  const open = state.dialog !== null;
  setProperty(overlay.root, "hidden", !open);
  setProperty(overlay.about.root, "hidden", state.dialog !== "about");
  setProperty(overlay.confirm.root, "hidden", state.dialog !== "confirm");
  setText(overlay.title, state.dialog === "confirm" ? text("confirmTitle") : text("aboutTitle"));
  renderAbout(overlay.about);
  renderConfirm(overlay.confirm);
  setProperty(view.header.root, "inert", open);
  setProperty(view.layout, "inert", open);
}

function render() {
  renderHeader(view.header);
  renderImageCard(view.image);
  renderTargetCard(view.target);
  renderModeCard(view.mode);
  renderSummaryCard(view.summary);
  renderOverlay(view.overlay);
}

// ---------------------------------------------------------------------------------------------
// User input

function toggleLanguage() {
  state.language = state.language === "zh" ? "en" : "zh";
  render();
}

function selectDevice(event) {
  state.selectedPath = event.target.value;
  render();
}

function chooseMode(event) {
  state.selectedMode = event.target.value;
  render();
}

// ---------------------------------------------------------------------------------------------
// Start

const view = buildView(document.getElementById("root"));
render();
document.documentElement.dataset.ready = "1";

refreshDevices();
loadBuildInfo();
loadInitialImage();
const pollTimer = setInterval(pollJob, POLL_INTERVAL_MS);
window.addEventListener("pagehide", () => clearInterval(pollTimer));
