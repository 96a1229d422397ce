// The two modal dialogs: the About box with its build information and the copy to the clipboard,
// the Confirm-erase box, and the rule that only a dialog's own buttons close it.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { BUILD_INFO, defaultScenario, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

const ABOUT = {
  zh: {
    title: "关于 Vessik",
    desc: "跨平台 USB 启动盘制作工具",
    labels: ["公司名称", "公司网站", "版权信息", "软件版本", "编译时间", "编译目标", "编译主机", "构建模式", "编译器"],
    buttons: ["复制构建信息", "关闭"],
  },
  en: {
    title: "About Vessik",
    desc: "Cross-platform bootable USB creator",
    labels: ["Company", "Website", "Copyright", "Version", "Build time", "Build target", "Build host", "Build profile", "Compiler"],
    buttons: ["Copy build information", "Close"],
  },
};
const MEMBERS = ["company", "website", "copyright", "version", "time", "target", "host", "profile", "compiler"];

function readAbout(session) {
  return session.page.evaluate(() => {
    const body = document.querySelector(".about-body");
    const cells = Array.from(body.querySelectorAll(".details > *"), (cell) => [cell.tagName, cell.textContent]);
    return {
      title: document.querySelector(".modal h2").textContent,
      desc: body.querySelector(".sub").textContent,
      cells,
      buttons: Array.from(body.querySelectorAll(".modal-actions button"), (button) => button.textContent),
    };
  });
}

async function openAboutIn(session, language) {
  if (language === "en") await session.click(".language");
  await session.click(".about");
}

describe("About dialog", () => {
  for (const language of ["zh", "en"]) {
    const texts = ABOUT[language];
    test(`${language}: nine labelled rows of build information, and the copy of them`, async () => {
      const session = await browser.open();
      await openAboutIn(session, language);
      const cells = texts.labels.flatMap((label, index) => [["DT", label], ["DD", BUILD_INFO[MEMBERS[index]]]]);
      assert.deepEqual(await readAbout(session), { title: texts.title, desc: texts.desc, cells, buttons: texts.buttons });
      await session.click(".copy");
      const copied = texts.labels.map((label, index) => `${label}: ${BUILD_INFO[MEMBERS[index]]}`).join("\n");
      await session.page.waitForFunction((want) => navigator.clipboard.readText().then((got) => got === want), copied);
      assert.equal((await session.screen()).dialog, texts.title, "the dialog stays open after copying");
      await session.click(".close");
      assert.equal((await session.screen()).dialog, null);
      await session.close();
    });
  }

  test("without build information the list is empty and the copy is an empty text", async () => {
    const session = await browser.open(defaultScenario({ build_info: { error: "构建信息不可用" } }));
    await session.page.evaluate(() => navigator.clipboard.writeText("left over"));
    await session.click(".about");
    assert.deepEqual((await readAbout(session)).cells, []);
    await session.click(".copy");
    await session.page.waitForFunction(() => navigator.clipboard.readText().then((got) => got === ""));
    await session.close();
  });

  test("a refused clipboard write shows its text behind the overlay and keeps the dialog", async () => {
    const session = await browser.open(defaultScenario(), { clipboard: false });
    await session.click(".about");
    await session.click(".copy");
    await session.page.waitForFunction(() => document.querySelector(".status-line").classList.contains("error"));
    const screen = await session.screen();
    assert.match(screen.statusLine, /writeText|permission/i);
    assert.equal(screen.dialog, "关于 Vessik");
    await session.close();
  });
});

describe("Confirm-erase dialog", () => {
  const cases = [
    { language: "zh", texts: ["确认擦除磁盘", "目标磁盘的所有数据将被永久删除！", "SanDisk Ultra · /dev/disk4 · 28.7 GiB", "镜像文件: win11.iso", "取消", "确认擦除并制作"] },
    { language: "en", texts: ["Confirm disk erase", "All data on the target disk will be permanently erased!", "SanDisk Ultra · /dev/disk4 · 28.7 GiB", "Image file: win11.iso", "Cancel", "Erase and create"] },
  ];
  for (const { language, texts } of cases) {
    test(`${language}: heading, warning, target, image and buttons; no entry field`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: { value: "C:\\isos\\win11.iso" } }));
      if (language === "en") await session.click(".language");
      await session.click(".choose");
      await session.waitForCall("pick_image");
      await session.click(".start");
      const drawn = await session.page.evaluate(() => {
        const body = document.querySelector(".confirm-body");
        return {
          texts: [
            document.querySelector(".modal h2").textContent,
            ...Array.from(body.querySelectorAll(".danger, .target-box, .confirm-image, button"), (node) => node.textContent),
          ],
          inputs: document.querySelectorAll(".modal input").length,
          aboutShown: !document.querySelector(".about-body").hidden,
        };
      });
      assert.deepEqual(drawn, { texts, inputs: 0, aboutShown: false });
      await session.close();
    });
  }
});

describe("dialogs close only through their own buttons", () => {
  async function openAbout(session) {
    await session.click(".about");
  }
  async function openConfirm(session) {
    await session.click(".choose");
    await session.waitForCall("pick_image");
    await session.click(".start");
  }
  const dialogs = [
    { name: "About", open: openAbout, title: "关于 Vessik", button: ".close" },
    { name: "Confirm-erase", open: openConfirm, title: "确认擦除磁盘", button: ".cancel" },
  ];
  const attempts = [
    ["a click on the overlay", (page) => page.mouse.click(6, 6)],
    ["a click on the overlay over the header's About button", (page) => page.mouse.click(895, 25)],
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["a letter key", (page) => page.keyboard.press("x")],
    ["Tab to the page behind", (page) => page.keyboard.press("Tab").then(() => page.keyboard.press("Tab")).then(() => page.keyboard.press("Tab"))],
  ];
  for (const { name, open, title, button } of dialogs) {
    test(`${name}: overlay clicks and keys leave it open; its button closes it`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: { value: "/tmp/a.iso" } }));
      await open(session);
      for (const [attempt, act] of attempts) {
        await act(session.page);
        const state = await session.page.evaluate(() => ({
          focusBehind: [".top", ".layout"].some((region) => document.querySelector(region).contains(document.activeElement)),
          modal: document.querySelector(".modal").getAttribute("aria-modal"),
          role: document.querySelector(".modal").getAttribute("role"),
        }));
        assert.equal((await session.screen()).dialog, title, attempt);
        assert.deepEqual(state, { focusBehind: false, modal: "true", role: "dialog" }, attempt);
      }
      assert.deepEqual(await session.calls("start_job"), []);
      await session.click(button);
      assert.equal((await session.screen()).dialog, null);
      await session.close();
    });
  }
});
