// Shared fixture of the page tests: serves ui/ from a local HTTP server under the window's content
// security policy, drives Debian's Chromium headless through playwright-core, and replaces the
// shell's invoke bridge by a scripted one that records every call and answers from a scenario the
// test controls. Every page opened here is checked for policy violations and script errors when
// it closes, so no test can pass while the page quietly breaks the policy.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
const uiRoot = path.join(repoRoot, "ui");

export const CSP =
  "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; connect-src 'self'";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
};

// The page files, exactly as the shell's asset table serves them; anything else is a 404. The
// catalogue of the system's texts is built from src/core/english_texts.tsv (ctest says where).
const ENGLISH_TEXTS = "/assets/english-texts.js";
const SERVED = new Map([
  ["/index.html", path.join(uiRoot, "index.html")],
  ["/assets/index-BYSFDtYT.css", path.join(uiRoot, "assets/index-BYSFDtYT.css")],
  ["/assets/index-C_gdTS1Q.js", path.join(uiRoot, "assets/index-C_gdTS1Q.js")],
  [ENGLISH_TEXTS, process.env.VESSIK_ENGLISH_TEXTS_JS ?? path.join(repoRoot, "build/generated/english-texts.js")],
]);

function startServer() {
  const server = http.createServer(async (request, response) => {
    const urlPath = new URL(request.url, "http://localhost").pathname;
    const file = urlPath === "/" ? "/index.html" : urlPath;
    if (!SERVED.has(file)) {
      response.writeHead(404).end();
      return;
    }
    const body = await readFile(SERVED.get(file));
    response.writeHead(200, {
      "Content-Type": CONTENT_TYPES[path.extname(file)],
      "Content-Security-Policy": CSP,
      "Cache-Control": "no-store",
    });
    response.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// Runs inside the page before its script. `scenario` maps a command name to one answer or to a
// list of answers used in turn (the last one repeats). An answer is {value}, {error} (rejects with
// an Error, as the shell does), {reject} (rejects with a plain string) or {hold: true} (stays
// pending until the test releases it). `language` is what the shell says the system's language
// is (window.vessik.language); nothing, as a shell that says nothing.
function installBridge({ scenario, language }) {
  const bridge = { calls: [], scenario, held: [], violations: [] };
  const nextAnswer = (name) => {
    const entry = bridge.scenario[name];
    if (!Array.isArray(entry)) return entry ?? { value: null };
    return entry.length > 1 ? entry.shift() : entry[0];
  };
  window.__bridge = bridge;
  window.vessik = {
    language,
    invoke(name, args) {
      bridge.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)) });
      const answer = nextAnswer(name);
      if (answer.hold) {
        return new Promise((resolve, reject) => bridge.held.push({ name, resolve, reject }));
      }
      if ("error" in answer) return Promise.reject(new Error(answer.error));
      if ("reject" in answer) return Promise.reject(answer.reject);
      return Promise.resolve(structuredClone(answer.value));
    },
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

export const IDLE_JOB = { busy: false, progress: 0, status: "请选择镜像和目标设备。", error: false };

export const BUILD_INFO = {
  company: "Vessik Labs",
  compiler: "c++ (Debian 12.2.0-14) 12.2.0 (abc1234 2023-01-01)",
  copyright: "Vessik Laboratories Ltd.",
  host: "x86_64-unknown-linux-gnu",
  profile: "release",
  target: "aarch64-apple-darwin",
  time: "2026-12-12 05:17:24 UTC",
  version: "0.2.0",
  website: "https://vessik.example",
};

export function disk(path, name, gib, mounted = false) {
  return { path, name, size: Math.round(gib * 1073741824), mounted };
}

export function defaultScenario(overrides = {}) {
  return {
    list_devices: { value: [disk("/dev/disk4", "SanDisk Ultra", 28.7)] },
    build_info: { value: BUILD_INFO },
    job_status: { value: IDLE_JOB },
    pick_image: { value: null },
    start_job: { value: null },
    ...overrides,
  };
}

// One browser per test file; each test gets a fresh context and page.
export async function startBrowser() {
  const server = await startServer();
  // playwright starts Chromium with a fresh --user-data-dir of its own under the temporary
  // directory and removes it on close; it refuses one passed in the arguments.
  const browser = await chromium.launch({
    executablePath: process.env.VESSIK_BROWSER ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    open: (scenario, options) => openPage(browser, origin, scenario, options),
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

async function openPage(browser, origin, scenario = defaultScenario(), options = {}) {
  const context = await browser.newContext({
    viewport: { width: 920, height: 630 },
    deviceScaleFactor: 1,
    permissions: options.clipboard === false ? [] : ["clipboard-read", "clipboard-write"],
  });
  const page = await context.newPage();
  // Every wait here is for something that happens within a few polls; fail well before the
  // runner would, but leave room for a machine busy with a parallel build.
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  page.on("dialog", (dialog) => {
    problems.push(`script opened a ${dialog.type()} dialog`);
    dialog.dismiss();
  });
  await page.addInitScript(installBridge, { scenario, language: options.language });
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
  return new PageSession(page, context, problems);
}

// What a test does with one open page: read the screen, steer the bridge, wait for calls.
class PageSession {
  constructor(page, context, problems) {
    this.page = page;
    this.context = context;
    this.problems = problems;
  }

  async calls(name) {
    const calls = await this.page.evaluate(() => window.__bridge.calls);
    return name ? calls.filter((call) => call.name === name) : calls;
  }

  // Resolves once the page has made `count` calls of `name`. The answer of a call that is not held
  // is applied in the same turn of the page's event loop, before this check can next run.
  async waitForCall(name, count = 1) {
    await this.page.waitForFunction(
      ([n, c]) => window.__bridge.calls.filter((call) => call.name === n).length >= c,
      [name, count],
    );
  }

  async callCount(name) {
    return (await this.calls(name)).length;
  }

  // Waits for the next poll after now, so its answer is on screen when this returns.
  async nextPoll() {
    await this.waitForCall("job_status", (await this.callCount("job_status")) + 1);
  }

  async answer(name, entry) {
    await this.page.evaluate(([n, e]) => {
      window.__bridge.scenario[n] = e;
    }, [name, entry]);
  }

  // Settles the oldest held call of `name` with a value, or rejects it with an Error's message.
  async release(name, outcome) {
    await this.page.evaluate(([n, o]) => {
      const index = window.__bridge.held.findIndex((held) => held.name === n);
      const [held] = window.__bridge.held.splice(index, 1);
      if ("error" in o) held.reject(new Error(o.error));
      else held.resolve(o.value);
    }, [name, outcome]);
  }

  async setJob(job) {
    await this.answer("job_status", { value: job });
    await this.nextPoll();
  }

  click(selector, options) {
    return this.page.click(selector, options);
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  screen() {
    return this.page.evaluate(readScreen);
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__bridge.violations);
    await this.context.close();
    assert.deepEqual([...violations, ...this.problems], [], "policy violations or script errors");
  }
}

// Everything a test usually checks, read in one go from the page.
function readScreen() {
  const $ = (selector) => document.querySelector(selector);
  const textOf = (selector) => $(selector).textContent;
  const select = $(".device-select");
  const overlay = $(".overlay");
  return {
    language: textOf(".top-actions .language"),
    imageName: textOf(".file-name"),
    imagePath: textOf(".file-path"),
    imageTitle: $(".file-path").getAttribute("title"),
    options: Array.from(select.options, (option) => [option.value, option.textContent]),
    selected: select.value,
    selectDisabled: select.disabled,
    deviceHint: textOf(".device-hint"),
    summaryImage: textOf(".summary-image"),
    summaryTarget: textOf(".summary-target"),
    summaryMode: textOf(".summary-mode"),
    stateWord: textOf(".state-word"),
    progress: $(".summary progress").value,
    statusLine: textOf(".status-line"),
    statusError: $(".status-line").classList.contains("error"),
    deps: $(".deps").hidden ? null : textOf(".deps"),
    dialog: overlay.hidden ? null : $(".modal h2").textContent,
    disabled: {
      choose: $(".choose").disabled,
      refresh: $(".refresh").disabled,
      select: select.disabled,
      raw: $(".mode-raw input").disabled,
      windows: $(".mode-windows input").disabled,
      start: $(".start").disabled,
      language: $(".language").disabled,
      about: $(".about").disabled,
    },
  };
}

// Picks the listed keys of an object, so a table row states only what it is about.
export function pick(object, keys) {
  return Object.fromEntries(keys.map((key) => [key, object[key]]));
}
