// The target card: the device list, its selection across refreshes, mounted disks, size labels
// and the screen with no disk at all.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { defaultScenario, disk, pick, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

const A = disk("/dev/disk4", "SanDisk", 28.7);
const B = disk("/dev/disk5", "Kingston", 14.5);
const C = disk("/dev/disk6", "Samsung", 119.2);

const IMAGE = "/Users/me/debian-12.iso";

describe("no external disk", () => {
  const cases = [
    { language: "zh", noDisk: "未发现外部设备", insert: "插入设备后点击刷新", status: "请选择镜像和目标设备。" },
    { language: "en", noDisk: "No external devices found", insert: "Insert a device and click Refresh", status: "External devices found: 0" },
  ];
  for (const { language, noDisk, insert, status } of cases) {
    test(`in ${language}: list disabled with one empty entry, hint, start disabled, status line`, async () => {
      const session = await browser.open(defaultScenario({ list_devices: { value: [] }, pick_image: { value: IMAGE } }));
      if (language === "en") await session.click(".language");
      await session.click(".choose");
      await session.waitForCall("pick_image");
      await session.nextPoll();
      const screen = await session.screen();
      assert.deepEqual(pick(screen, ["options", "selected", "selectDisabled", "deviceHint", "statusLine"]), {
        options: [["", noDisk]],
        selected: "",
        selectDisabled: true,
        deviceHint: insert,
        statusLine: status,
      });
      assert.equal(screen.disabled.start, true);
      await session.close();
    });
  }
});

describe("refresh", () => {
  const cases = [
    { name: "keeps the selection when the disk moved in the list", next: [C, B, A], expected: B.path },
    { name: "selects the first disk when the chosen one is gone", next: [C, A], expected: C.path },
    { name: "selects nothing when the list is empty", next: [], expected: "" },
  ];
  for (const { name, next, expected } of cases) {
    test(name, async () => {
      const session = await browser.open(defaultScenario({ list_devices: [{ value: [A, B] }, { value: next }] }));
      await session.page.selectOption(".device-select", B.path);
      assert.equal((await session.screen()).deviceHint, B.path);
      await session.click(".refresh");
      await session.waitForCall("list_devices", 2);
      const screen = await session.screen();
      assert.equal(screen.selected, expected);
      assert.deepEqual(
        screen.options.map(([value]) => value),
        next.length ? next.map((d) => d.path) : [""],
      );
      await session.close();
    });
  }

  test("a failed refresh keeps the list and the selection and shows the failure", async () => {
    const failure = "无法读取磁盘列表: diskutil 退出码 1";
    const session = await browser.open(defaultScenario({ list_devices: [{ value: [A, B] }, { error: failure }] }));
    await session.page.selectOption(".device-select", B.path);
    await session.click(".refresh");
    await session.waitForCall("list_devices", 2);
    const screen = await session.screen();
    assert.deepEqual(pick(screen, ["selected", "statusLine", "statusError"]), {
      selected: B.path,
      statusLine: failure,
      statusError: true,
    });
    assert.equal(screen.options.length, 2);
    await session.close();
  });
});

describe("devices that share a path", () => {
  // Two records with one path (a disk listed twice by a confused tool, or two names for one node)
  // are still two listed devices: one entry each, however many polls and refreshes redraw them.
  const twin = disk(A.path, "SanDisk (second record)", 28.7);
  const cases = [
    { name: "twice in one list", lists: [[A, twin, B]] },
    { name: "after a refresh that adds the twin", lists: [[A, B], [A, twin, B]] },
    { name: "after a refresh that drops the twin", lists: [[A, twin, B], [B, A]] },
  ];
  for (const { name, lists } of cases) {
    test(`${name}: exactly one entry per listed device, poll after poll`, async () => {
      const session = await browser.open(defaultScenario({ list_devices: lists.map((value) => ({ value })) }));
      for (let i = 1; i < lists.length; i += 1) {
        await session.click(".refresh");
        await session.waitForCall("list_devices", i + 1);
      }
      const last = lists.at(-1);
      const expected = last.map((d) => [d.path, `${d.name} · ${d.path} · ${(d.size / 1073741824).toFixed(1)} GiB`]);
      for (let poll = 0; poll < 3; poll += 1) {
        await session.nextPoll();
        assert.deepEqual((await session.screen()).options, expected, `after poll ${poll + 1}`);
      }
      await session.close();
    });
  }
});

describe("choosing a device", () => {
  test("the summary and the hint follow the list", async () => {
    const session = await browser.open(defaultScenario({ list_devices: { value: [A, B] } }));
    assert.deepEqual(pick(await session.screen(), ["selected", "deviceHint", "summaryTarget"]), {
      selected: A.path,
      deviceHint: A.path,
      summaryTarget: "SanDisk · 28.7 GiB",
    });
    await session.page.selectOption(".device-select", B.path);
    assert.deepEqual(pick(await session.screen(), ["selected", "deviceHint", "summaryTarget"]), {
      selected: B.path,
      deviceHint: B.path,
      summaryTarget: "Kingston · 14.5 GiB",
    });
    await session.close();
  });

  const mounted = disk("/dev/disk7", "Backup", 931.5, true);
  const mountedCases = [
    { language: "zh", hint: "/dev/disk7 · 已挂载，请先卸载" },
    { language: "en", hint: "/dev/disk7 · Mounted; unmount first" },
  ];
  for (const { language, hint } of mountedCases) {
    test(`a mounted disk can be chosen but never started (${language})`, async () => {
      const session = await browser.open(defaultScenario({ list_devices: { value: [mounted, A] }, pick_image: { value: IMAGE } }));
      if (language === "en") await session.click(".language");
      await session.click(".choose");
      await session.waitForCall("pick_image");
      let screen = await session.screen();
      assert.deepEqual([screen.selected, screen.deviceHint, screen.disabled.start], [mounted.path, hint, true]);
      await session.page.selectOption(".device-select", A.path);
      screen = await session.screen();
      assert.deepEqual([screen.deviceHint, screen.disabled.start], [A.path, false]);
      await session.close();
    });
  }
});

describe("size label", () => {
  const GIB = 1073741824;
  const cases = [
    [GIB, "1.0 GiB"],
    [0, "0.0 GiB"],
    [GIB * 1.5, "1.5 GiB"],
    [16008609792, "14.9 GiB"],
    [31914983424, "29.7 GiB"],
    [500107862016, "465.8 GiB"],
    [GIB * 2048, "2048.0 GiB"],
  ];
  test("bytes divided by 2^30 with exactly one decimal", async () => {
    const devices = cases.map(([size], index) => ({ path: `/dev/disk${index + 2}`, name: `D${index}`, size, mounted: false }));
    const session = await browser.open(defaultScenario({ list_devices: { value: devices } }));
    const labels = (await session.screen()).options.map(([, label]) => label.split(" · ")[2]);
    assert.deepEqual(labels, cases.map(([, label]) => label));
    await session.close();
  });
});
