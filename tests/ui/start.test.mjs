// The page's start: the language the shell says the system speaks, kept as the user toggles it,
// and the image the app was opened with, asked for once and taken as the chosen image.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { defaultScenario, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

describe("start language", () => {
  // What the shell says, and what the page starts in: Chinese unless the system is English.
  const cases = [
    ["en", "中文", "Select image…"],
    ["zh", "English", "选择镜像…"],
    [undefined, "English", "选择镜像…"],
    ["fr", "English", "选择镜像…"],
  ];
  for (const [language, toggle, choose] of cases) {
    test(`shell says ${language}: the toggle reads ${toggle}, and the user's choice stays`, async () => {
      const page = await browser.open(defaultScenario(), { language });
      assert.equal(await page.text(".language"), toggle);
      assert.equal(await page.text(".choose"), choose);
      await page.click(".language");
      const toggled = await page.text(".choose");
      assert.notEqual(toggled, choose);
      // Polls, a device refresh and the build information do not bring the start language back.
      await page.nextPoll();
      await page.click(".refresh");
      await page.nextPoll();
      assert.equal(await page.text(".choose"), toggled);
      await page.close();
    });
  }
});

describe("initial image", () => {
  test("a path the app was opened with is the chosen image, asked for once", async () => {
    const path = "/home/u/Downloads/raspios-bookworm-arm64.img.xz";
    const page = await browser.open(defaultScenario({ initial_image: { value: path } }), {
      language: "en",
    });
    await page.waitForCall("initial_image");
    await page.nextPoll();
    await page.nextPoll();
    const screen = await page.screen();
    assert.equal(screen.imageName, "raspios-bookworm-arm64.img.xz");
    assert.equal(screen.imagePath, path);
    assert.equal(screen.imageTitle, path);
    assert.equal(screen.summaryImage, "raspios-bookworm-arm64.img.xz");
    assert.equal(screen.disabled.start, false, "an image and a disk: ready to start");
    assert.equal(await page.callCount("initial_image"), 1);
    assert.deepEqual((await page.calls("initial_image"))[0].args, {});
    await page.close();
  });

  for (const [name, answer] of [
    ["null", { value: null }],
    ["an empty text", { value: "" }],
  ]) {
    test(`${name} leaves no image chosen and no error`, async () => {
      const page = await browser.open(defaultScenario({ initial_image: answer }));
      await page.waitForCall("initial_image");
      await page.nextPoll();
      const screen = await page.screen();
      assert.equal(screen.imageName, "尚未选择镜像文件");
      assert.equal(screen.statusError, false);
      await page.close();
    });
  }

  test("a failure shows its text like any failed request", async () => {
    const page = await browser.open(
      defaultScenario({ initial_image: { error: "command initial_image not found" } }),
    );
    await page.waitForCall("initial_image");
    await page.nextPoll();
    const screen = await page.screen();
    assert.equal(screen.statusLine, "command initial_image not found");
    assert.equal(screen.statusError, true);
    await page.close();
  });

  test("an image the user picked before the answer came stays chosen", async () => {
    const page = await browser.open(
      defaultScenario({ initial_image: { hold: true }, pick_image: { value: "/media/u/win11.iso" } }),
    );
    await page.waitForCall("initial_image");
    await page.click(".choose");
    await page.waitForCall("pick_image");
    await page.release("initial_image", { value: "/home/u/other.img" });
    await page.nextPoll();
    const screen = await page.screen();
    assert.equal(screen.imagePath, "/media/u/win11.iso");
    await page.close();
  });
});
