// The screen as drawn: every text in both languages, the document's fixed parts, the header icon,
// the content security policy, redrawing in place, and outside text that looks like markup.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { CSP, defaultScenario, disk, IDLE_JOB, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

// Texts of the idle screen with one unmounted disk and no image, by element and language.
const IDLE_TEXTS = [
  [".brand", "Vessik 启动盘制作工具", "Vessik Bootable USB creator"],
  [".local", "● \u00a0本地运行", "● \u00a0Running locally"],
  [".language", "English", "中文"],
  [".about", "关于", "About"],
  [".image-card h2", "镜像文件", "Image file"],
  [".image-card .sub", "选择 ISO、IMG 或压缩的镜像文件", "Select an ISO, IMG or compressed image file"],
  [".file-name", "尚未选择镜像文件", "No image selected"],
  [
    ".file-path",
    "支持 .iso、.img 及 .xz、.gz、.zst、.bz2 等压缩格式",
    "Supports .iso, .img and compressed (.xz, .gz, .zst, .bz2)",
  ],
  [".choose", "选择镜像…", "Select image…"],
  [".target-card h2", "目标设备", "Target device"],
  [".target-card .sub", "选择需要制作的 USB 设备", "Select the USB drive"],
  [".refresh", "刷新", "Refresh"],
  [".device-hint", "/dev/disk4", "/dev/disk4"],
  [".mode-card h2", "制作方式", "Write mode"],
  [".mode-card .sub", "根据镜像类型选择", "Choose a mode for your image"],
  [".mode-raw", "原始镜像写入适用于 ISO / IMG", "Raw imageFor ISO / IMG images"],
  [".mode-windows", "Windows 安装盘制作 UEFI 安装介质", "Windows installerCreate UEFI installation media"],
  [".summary h2", "制作概览", "Summary"],
  [".summary > .sub", "确认以下信息后开始制作", "Review before starting"],
  [".summary-list", "镜像文件未选择目标设备SanDisk Ultra · 28.7 GiB制作方式原始镜像写入",
    "Image fileNot selectedTarget deviceSanDisk Ultra · 28.7 GiBWrite modeRaw image"],
  [".state", "当前状态等待操作", "StatusReady"],
  [".warning", "操作前请备份制作过程会清除目标设备上的所有数据，请确认设备选择正确。",
    "Back up your dataAll data on the target device will be erased. Check your selection carefully."],
  [".start", "开始制作", "Start"],
];

async function textsOf(session) {
  return session.page.evaluate(
    (selectors) => selectors.map((selector) => [selector, document.querySelector(selector).textContent]),
    IDLE_TEXTS.map(([selector]) => selector),
  );
}

describe("initial screen", () => {
  test("every text in Chinese, then in English after the toggle, and back", async () => {
    const session = await browser.open();
    await session.nextPoll();
    const expected = (column) => IDLE_TEXTS.map((row) => [row[0], row[column]]);
    assert.deepEqual(await textsOf(session), expected(1));
    await session.click(".language");
    assert.deepEqual(await textsOf(session), expected(2));
    await session.click(".language");
    assert.deepEqual(await textsOf(session), expected(1));
    await session.close();
  });

  test("document keeps its language and title, and draws into #root only", async () => {
    const session = await browser.open();
    await session.click(".language");
    const facts = await session.page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      bodyChildren: Array.from(document.body.children, (child) => child.id),
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      moduleScript: document.querySelector('script[type="module"]').getAttribute("src"),
    }));
    assert.deepEqual(facts, {
      lang: "zh-CN",
      title: "Vessik",
      bodyChildren: ["root"],
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      moduleScript: "/assets/index-C_gdTS1Q.js",
    });
    await session.close();
  });

  test("starts by listing devices and reading build information, then polls", async () => {
    const session = await browser.open();
    await session.waitForCall("job_status", 2);
    const calls = await session.calls();
    assert.deepEqual(calls.slice(0, 2), [
      { name: "list_devices", args: {} },
      { name: "build_info", args: {} },
    ]);
    assert.ok(calls.filter((call) => call.name === "job_status").every((call) => JSON.stringify(call.args) === "{}"));
    await session.close();
  });

  test("header icon is an SVG data address that the policy admits and that renders", async () => {
    const session = await browser.open();
    await session.page.waitForFunction(() => document.querySelector(".app-icon").complete);
    const icon = await session.page.evaluate(() => {
      const img = document.querySelector(".app-icon");
      return { alt: img.getAttribute("alt"), scheme: img.src.slice(0, 19), width: img.naturalWidth, shown: img.width };
    });
    assert.deepEqual(icon, { alt: "", scheme: "data:image/svg+xml,", width: 1024, shown: 30 });
    await session.close();
  });
});

describe("content security policy", () => {
  test("the page loads under the policy header and reports no violation", async () => {
    const session = await browser.open();
    const response = await session.page.request.get(`${browser.origin}/index.html`);
    assert.equal(response.headers()["content-security-policy"], CSP);
    await session.nextPoll();
    await session.click(".about");
    await session.click(".close");
    // Closing asserts that no violation, console refusal or script error was seen.
    await session.close();
  });

  test("the policy is live: an inline style attempt is refused and reported", async () => {
    const session = await browser.open();
    const reported = await session.page.evaluate(async () => {
      const seen = new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (event) => resolve(event.violatedDirective), { once: true });
      });
      const style = document.createElement("style");
      style.textContent = "body { color: red }";
      document.head.append(style);
      return seen;
    });
    assert.match(reported, /^style-src/);
    await session.page.evaluate(() => {
      window.__bridge.violations.length = 0;
    });
    session.problems.length = 0;
    await session.close();
  });
});

describe("outside text is shown as text, never as markup", () => {
  const markupName = "<img src=x onerror=alert(1)>.iso";
  const markupPath = `/Users/me/${markupName}`;
  const markupDisk = disk("/dev/disk<b>9</b>", "<b>Evil</b> & <i>Co</i>", 8);

  test("image, device and core texts with markup appear literally", async () => {
    const session = await browser.open(
      defaultScenario({
        list_devices: { value: [markupDisk] },
        pick_image: { value: markupPath },
      }),
    );
    await session.click(".choose");
    await session.waitForCall("pick_image");
    const screen = await session.screen();
    assert.equal(screen.imageName, markupName);
    assert.equal(screen.imagePath, markupPath);
    assert.equal(screen.summaryImage, markupName);
    assert.deepEqual(screen.options, [[markupDisk.path, `${markupDisk.name} · ${markupDisk.path} · 8.0 GiB`]]);
    assert.equal(screen.deviceHint, markupDisk.path);
    await session.setJob({ ...IDLE_JOB, busy: true, status: "<script>alert(2)</script>" });
    assert.equal(await session.text(".status-line"), "<script>alert(2)</script>");
    const injected = await session.page.evaluate(() => document.querySelectorAll("#root img, #root b, #root i, #root script").length);
    assert.equal(injected, 1, "only the header icon is an element of those kinds");
    await session.close();
  });

  test("confirm dialog and error texts with markup appear literally", async () => {
    const session = await browser.open(
      defaultScenario({
        list_devices: { value: [markupDisk] },
        pick_image: { value: markupPath },
        start_job: { error: "<img src=y onerror=alert(3)>" },
      }),
    );
    await session.click(".choose");
    await session.waitForCall("pick_image");
    await session.click(".start");
    assert.equal(await session.page.textContent(".target-box"), `${markupDisk.name} · ${markupDisk.path} · 8.0 GiB`);
    assert.equal(await session.page.textContent(".confirm-image"), `镜像文件: ${markupName}`);
    await session.click(".erase");
    await session.waitForCall("start_job");
    assert.equal(await session.text(".status-line"), "<img src=y onerror=alert(3)>");
    assert.equal(await session.page.evaluate(() => document.querySelectorAll("img").length), 1);
    await session.close();
  });
});

describe("redrawing in place", () => {
  // Counts DOM mutations between two polls; tags nodes to see whether they were replaced.
  async function watch(session) {
    await session.page.evaluate(() => {
      window.__mutations = [];
      new MutationObserver((records) => window.__mutations.push(...records.map((r) => r.type + ":" + r.target.nodeName))).observe(
        document.documentElement,
        { subtree: true, childList: true, attributes: true, characterData: true },
      );
      for (const node of document.querySelectorAll("#root *")) node.__tag = true;
    });
  }

  test("an unchanged poll answer changes nothing, and focus stays on the device list", async () => {
    const session = await browser.open(
      defaultScenario({ list_devices: { value: [disk("/dev/disk4", "A", 8), disk("/dev/disk5", "B", 16)] } }),
    );
    await session.nextPoll();
    await session.page.focus(".device-select");
    await watch(session);
    await session.nextPoll();
    await session.nextPoll();
    const after = await session.page.evaluate(() => ({
      mutations: window.__mutations,
      focused: document.activeElement.className,
      allKept: Array.from(document.querySelectorAll("#root *")).every((node) => node.__tag),
    }));
    assert.deepEqual(after, { mutations: [], focused: "device-select", allKept: true });
    await session.close();
  });

  test("a changed job touches only the state, progress and status line, not the list", async () => {
    const session = await browser.open();
    await session.nextPoll();
    await session.page.focus(".device-select");
    await watch(session);
    await session.setJob({ busy: false, progress: 1, status: "制作完成，请安全弹出设备。", error: false });
    const after = await session.page.evaluate(() => ({
      focused: document.activeElement.className,
      allKept: Array.from(document.querySelectorAll("#root *")).every((node) => node.__tag),
    }));
    assert.deepEqual(after, { focused: "device-select", allKept: true });
    await session.close();
  });

  test("a refresh reuses the entries of devices still listed", async () => {
    const scenario = defaultScenario({
      list_devices: [
        { value: [disk("/dev/disk4", "A", 8), disk("/dev/disk5", "B", 16)] },
        { value: [disk("/dev/disk6", "C", 4), disk("/dev/disk5", "B", 16)] },
      ],
    });
    const session = await browser.open(scenario);
    await session.page.evaluate(() => {
      document.querySelector('option[value="/dev/disk5"]').__tag = "kept";
    });
    await session.click(".refresh");
    await session.waitForCall("list_devices", 2);
    const kept = await session.page.evaluate(() => Array.from(document.querySelectorAll("option"), (o) => [o.value, o.__tag ?? null]));
    assert.deepEqual(kept, [["/dev/disk6", null], ["/dev/disk5", "kept"]]);
    await session.close();
  });
});
