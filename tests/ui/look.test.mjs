// The look at the window's fixed 920 by 630: the layout fits without scrolling, columns end
// together, long texts are cut or wrapped where they should be, the chevron lets clicks through,
// disabled buttons do not react to the pointer, the overlay dims everything. It also saves
// screenshots of the main states for a person to look at (build/screenshots/ui/ by default,
// or the folder named by VESSIK_SCREENSHOT_DIR).

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { defaultScenario, disk, repoRoot, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

const IMAGE = "/Users/me/Downloads/Win11_23H2_Chinese_Simplified_x64v2.iso";
const DEVICES = [disk("/dev/disk4", "SanDisk Ultra USB 3.0", 28.7), disk("/dev/disk5", "Kingston DataTraveler", 14.5)];
const LONG_NAME = "Very Long Vendor Name USB Flash Drive Model Number 1234567890 Extra Long Edition";
const LONG_PATH = `/Volumes/${"nested-folder-name/".repeat(8)}${"an-exceptionally-long-image-file-name-".repeat(3)}.iso`;

function scenario(overrides = {}) {
  return defaultScenario({ list_devices: { value: DEVICES }, pick_image: { value: IMAGE }, ...overrides });
}

async function chooseImage(session) {
  await session.click(".choose");
  await session.waitForCall("pick_image");
}

describe("layout", () => {
  for (const language of ["zh", "en"]) {
    test(`${language}: fits the window, columns end together, the summary foot sits at the bottom`, async () => {
      const session = await browser.open(scenario());
      if (language === "en") await session.click(".language");
      await chooseImage(session);
      await session.click(".mode-windows .mode-caption");
      const box = await session.page.evaluate(() => {
        const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
        return {
          scrollHeight: document.documentElement.scrollHeight,
          scrollWidth: document.documentElement.scrollWidth,
          header: rect(".top").height,
          leftBottom: rect(".mode-card").bottom,
          rightBottom: rect(".summary").bottom,
          leftWidth: rect(".left").width,
          rightWidth: rect(".summary").width,
          footGap: rect(".summary").bottom - rect(".deps").bottom,
          statusAboveFoot: rect(".bottom").top - rect(".status-line").bottom >= 0,
        };
      });
      assert.deepEqual(box, {
        scrollHeight: 630,
        scrollWidth: 920,
        header: 51,
        leftBottom: 614,
        rightBottom: 614,
        leftWidth: 436,
        rightWidth: 436,
        footGap: 17,
        statusAboveFoot: true,
      });
      await session.close();
    });
  }

  test("long names are cut with an ellipsis in single lines and wrap anywhere in hint lines and dialogs", async () => {
    const long = disk(`/dev/${"disk".repeat(30)}4`, LONG_NAME, 28.7);
    const session = await browser.open(scenario({ list_devices: { value: [long] }, pick_image: { value: LONG_PATH } }));
    await chooseImage(session);
    await session.click(".start");
    const boxes = await session.page.evaluate(() => {
      const measure = (selector) => {
        const node = document.querySelector(selector);
        const style = getComputedStyle(node);
        return {
          overflows: node.scrollWidth > node.clientWidth,
          ellipsis: style.textOverflow === "ellipsis",
          wraps: node.getBoundingClientRect().height > parseFloat(style.lineHeight) * 1.5,
        };
      };
      return Object.fromEntries(
        [".file-name", ".file-path", ".summary-image", ".summary-target", ".device-hint", ".target-box", ".confirm-image"].map(
          (selector) => [selector, measure(selector)],
        ),
      );
    });
    const cut = { overflows: true, ellipsis: true, wraps: false };
    const wrapped = { overflows: false, ellipsis: false, wraps: true };
    assert.deepEqual(boxes, {
      ".file-name": cut,
      ".file-path": cut,
      ".summary-image": cut,
      ".summary-target": cut,
      ".device-hint": wrapped,
      ".target-box": wrapped,
      ".confirm-image": wrapped,
    });
    const select = await session.page.$eval(".device-select", (node) => {
      const style = getComputedStyle(node);
      return [style.textOverflow, style.whiteSpace, style.appearance];
    });
    assert.deepEqual(select, ["ellipsis", "nowrap", "none"]);
    await session.close();
  });

  // A tool's whole standard error as a failure text: the card keeps its foot in place and the
  // text stays readable to its last character by scrolling the status line.
  const STDERR = Array.from({ length: 24 }, (_, i) => `mkfs.fat: warning ${i}: cannot write sector ${1000 + i}; `).join("");
  const LONG_FAILURE = `复制失败: ${STDERR}${"x".repeat(1500 - 6 - STDERR.length)}`;
  const failures = [
    { name: "a refused start", overrides: { start_job: { error: LONG_FAILURE } }, line: LONG_FAILURE },
    {
      name: "a failed job",
      job: { busy: false, progress: 0.4, status: LONG_FAILURE, error: true },
      line: `制作失败: ${LONG_FAILURE}`,
    },
  ];
  for (const { name, overrides, job, line } of failures) {
    for (const windows of [false, true]) {
      test(`a 1,500-character failure from ${name} keeps the start button in the card${windows ? " (windows mode)" : ""}`, async () => {
        assert.equal(LONG_FAILURE.length, 1500);
        const session = await browser.open(scenario(overrides));
        await chooseImage(session);
        if (windows) await session.click(".mode-windows .mode-caption");
        if (job) {
          await session.setJob(job);
        } else {
          await session.click(".start");
          await session.click(".erase");
          await session.waitForCall("start_job");
        }
        const box = await session.page.evaluate(([windows, line]) => {
          const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
          const status = document.querySelector(".status-line");
          // Bring the end of the text into view the way a user would, then see where it lies.
          status.scrollTop = status.scrollHeight;
          const range = document.createRange();
          const textNode = status.firstChild;
          range.setStart(textNode, textNode.length - 1);
          range.setEnd(textNode, textNode.length);
          const last = range.getBoundingClientRect();
          const visible = status.getBoundingClientRect();
          const card = rect(".summary");
          const start = rect(".start");
          return {
            scrollHeight: document.documentElement.scrollHeight,
            scrollWidth: document.documentElement.scrollWidth,
            cardBottom: card.bottom,
            startInCard: start.top >= card.top && start.bottom <= card.bottom - 16,
            footGap: card.bottom - rect(windows ? ".deps" : ".start").bottom,
            statusAboveFoot: rect(".bottom").top - visible.bottom >= 0,
            statusInCard: visible.top >= card.top && visible.bottom <= card.bottom,
            lastCharacterVisible: last.top >= visible.top - 0.5 && last.bottom <= visible.bottom + 0.5,
            wholeText: status.textContent === line,
          };
        }, [windows, line]);
        assert.deepEqual(box, {
          scrollHeight: 630,
          scrollWidth: 920,
          cardBottom: 614,
          startInCard: true,
          footGap: 17,
          statusAboveFoot: true,
          statusInCard: true,
          lastCharacterVisible: true,
          wholeText: true,
        });
        await session.close();
      });
    }
  }

  test("a click on the chevron reaches the device list", async () => {
    const session = await browser.open(scenario());
    const hit = await session.page.evaluate(() => {
      const rect = document.querySelector(".device-select").getBoundingClientRect();
      return document.elementFromPoint(rect.right - 17, rect.top + rect.height / 2).className;
    });
    assert.equal(hit, "device-select");
    await session.close();
  });

  test("the overlay of an open dialog covers the whole window, header included", async () => {
    const session = await browser.open(scenario());
    await session.click(".about");
    const hits = await session.page.evaluate(() =>
      [[5, 5], [900, 25], [460, 600], [915, 625]].map(([x, y]) => document.elementFromPoint(x, y).className),
    );
    assert.deepEqual(hits, ["overlay", "overlay", "overlay", "overlay"]);
    await session.close();
  });
});

describe("buttons under the pointer", () => {
  // Colours of a button before and while the pointer rests on it.
  async function hover(session, selector) {
    const read = () =>
      session.page.$eval(selector, (node) => {
        const style = getComputedStyle(node);
        return [style.backgroundColor, style.borderTopColor, style.color, style.cursor];
      });
    await session.page.mouse.move(0, 0);
    const before = await read();
    await session.page.hover(selector, { force: true });
    return { before, under: await read() };
  }

  const cases = [
    {
      name: "enabled secondary button",
      selector: ".refresh",
      before: ["rgb(255, 255, 255)", "rgb(213, 222, 234)", "rgb(27, 36, 51)", "pointer"],
      under: ["rgb(246, 249, 255)", "rgb(152, 181, 224)", "rgb(27, 36, 51)", "pointer"],
    },
    {
      name: "disabled primary button",
      selector: ".start",
      before: ["rgb(233, 238, 245)", "rgb(224, 231, 239)", "rgb(155, 168, 185)", "not-allowed"],
      under: ["rgb(233, 238, 245)", "rgb(224, 231, 239)", "rgb(155, 168, 185)", "not-allowed"],
    },
  ];
  for (const { name, selector, before, under } of cases) {
    test(name, async () => {
      const session = await browser.open(scenario());
      assert.deepEqual(await hover(session, selector), { before, under });
      await session.close();
    });
  }

  test("enabled primary button and disabled secondary button", async () => {
    const session = await browser.open(scenario({ job_status: { value: { busy: false, progress: 0, status: "", error: false } } }));
    await chooseImage(session);
    assert.deepEqual(await hover(session, ".start"), {
      before: ["rgb(29, 102, 214)", "rgb(29, 102, 214)", "rgb(255, 255, 255)", "pointer"],
      under: ["rgb(25, 88, 188)", "rgb(25, 88, 188)", "rgb(255, 255, 255)", "pointer"],
    });
    await session.setJob({ busy: true, progress: 0.1, status: "", error: false });
    const disabled = await hover(session, ".refresh");
    assert.deepEqual(disabled.under, disabled.before);
    assert.deepEqual(disabled.under.slice(2), ["rgb(165, 175, 188)", "not-allowed"]);
    await session.close();
  });
});

describe("screenshots of the main states", () => {
  const folder = process.env.VESSIK_SCREENSHOT_DIR || path.join(repoRoot, "build", "screenshots", "ui");
  const BUSY = { busy: true, progress: 0.4, status: "正在写入镜像，请勿拔出设备……", error: false };
  const FAILED = { busy: false, progress: 0.4, status: "写入磁盘失败: Input/output error (os error 5)", error: true };
  const FAILED_LONG = { ...FAILED, status: `复制失败: ${"mkfs.fat: cannot write sector 1024: Input/output error; ".repeat(27)}` };

  async function prepare(session, language, { job, dialog, windows } = {}) {
    if (language === "en") await session.click(".language");
    await chooseImage(session);
    if (windows) await session.click(".mode-windows .mode-caption");
    if (job) await session.setJob(job);
    else await session.nextPoll();
    if (dialog) await session.click(dialog === "about" ? ".about" : ".start");
    await session.page.mouse.move(0, 0);
  }

  const states = [
    ["idle", "zh", {}],
    ["idle", "en", {}],
    ["idle-windows", "en", { windows: true }],
    ["busy-40", "zh", { job: BUSY }],
    ["busy-40", "en", { job: BUSY }],
    ["failed", "zh", { job: FAILED }],
    ["failed", "en", { job: FAILED }],
    ["failed-long", "zh", { job: FAILED_LONG }],
    ["about", "zh", { dialog: "about" }],
    ["about", "en", { dialog: "about" }],
    ["confirm", "zh", { dialog: "confirm" }],
    ["confirm", "en", { dialog: "confirm" }],
  ];

  before(() => mkdir(folder, { recursive: true }));

  for (const [name, language, options] of states) {
    test(`${name}-${language}.png`, async () => {
      const session = await browser.open(scenario());
      await prepare(session, language, options);
      await session.page.waitForFunction(() => document.querySelector(".app-icon").complete);
      await session.page.screenshot({ path: path.join(folder, `${name}-${language}.png`) });
      await session.close();
    });
  }
});
