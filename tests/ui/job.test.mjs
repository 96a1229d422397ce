// Choosing the image, starting a job and following it: the arguments sent to the core, what a
// busy job locks, how status texts are shown and translated, and which failure text wins the
// status line and when it goes away.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { BUILD_INFO, defaultScenario, disk, IDLE_JOB, pick, startBrowser } from "./harness.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(() => browser.close());

const A = disk("/dev/disk4", "SanDisk", 28.7);
const B = disk("/dev/disk5", "Kingston", 14.5);
const IMAGE = "/Users/me/Downloads/debian-12.5.0-amd64-netinst.iso";

async function chooseImage(session) {
  const before = await session.callCount("pick_image");
  await session.click(".choose");
  await session.waitForCall("pick_image", before + 1);
}

async function setLanguage(session, language) {
  const toggle = await session.text(".language");
  if ((language === "en") === (toggle === "English")) await session.click(".language");
}

describe("choose image", () => {
  const cases = [
    { path: "/Users/me/images/debian-12.iso", name: "debian-12.iso" },
    { path: "C:\\Users\\me\\Win11_23H2_Chinese.iso", name: "Win11_23H2_Chinese.iso" },
    { path: "D:\\isos/mixed\\ubuntu.img", name: "ubuntu.img" },
    { path: "plain.img", name: "plain.img" },
  ];
  for (const { path, name } of cases) {
    test(`${JSON.stringify(path)} shows ${name} with the full path as tooltip`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: { value: path } }));
      await chooseImage(session);
      assert.deepEqual(pick(await session.screen(), ["imageName", "imagePath", "imageTitle", "summaryImage"]), {
        imageName: name,
        imagePath: path,
        imageTitle: path,
        summaryImage: name,
      });
      assert.equal(await session.page.getAttribute(".summary-image", "title"), path);
      await session.close();
    });
  }

  const keeps = [
    { name: "a cancelled dialog (null)", answer: { value: null }, error: null },
    { name: "an empty answer", answer: { value: "" }, error: null },
    { name: "a failure", answer: { error: "对话框失败" }, error: "对话框失败" },
    { name: "a failure as a plain string", answer: { reject: "对话框失败" }, error: "对话框失败" },
  ];
  for (const { name, answer, error } of keeps) {
    test(`${name} keeps the image chosen earlier`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: [{ value: IMAGE }, answer] }));
      await chooseImage(session);
      await chooseImage(session);
      const screen = await session.screen();
      assert.equal(screen.imagePath, IMAGE);
      assert.equal(screen.statusError, error !== null);
      if (error) assert.equal(screen.statusLine, error);
      await session.close();
    });
  }
});

describe("start", () => {
  test("the start button needs an image and an unmounted disk, and only opens the dialog", async () => {
    const session = await browser.open(defaultScenario({ pick_image: { value: IMAGE } }));
    assert.equal((await session.screen()).disabled.start, true);
    await chooseImage(session);
    assert.equal((await session.screen()).disabled.start, false);
    await session.click(".start");
    assert.equal((await session.screen()).dialog, "确认擦除磁盘");
    assert.deepEqual(await session.calls("start_job"), []);
    await session.click(".cancel");
    assert.equal((await session.screen()).dialog, null);
    assert.deepEqual(await session.calls("start_job"), []);
    await session.close();
  });

  test("erase sends exactly image, device without mounted, mode and the path as confirmation", async () => {
    const session = await browser.open(
      defaultScenario({ list_devices: { value: [A, B] }, pick_image: { value: IMAGE } }),
    );
    await chooseImage(session);
    await session.page.selectOption(".device-select", B.path);
    await session.click(".mode-windows .mode-desc");
    await session.click(".start");
    assert.equal(await session.page.textContent(".target-box"), "Kingston · /dev/disk5 · 14.5 GiB");
    assert.equal(await session.page.textContent(".confirm-image"), "镜像文件: debian-12.5.0-amd64-netinst.iso");
    await session.answer("job_status", { hold: true });
    await session.click(".erase");
    await session.waitForCall("start_job");
    const [call] = await session.calls("start_job");
    assert.deepEqual(call.args, {
      image: IMAGE,
      device: { path: B.path, name: B.name, size: B.size },
      mode: "windows",
      confirmation: B.path,
    });
    assert.deepEqual(Object.keys(call.args.device), ["path", "name", "size"]);
    // The page shows the accepted job at once, before any poll has answered.
    const screen = await session.screen();
    assert.deepEqual(pick(screen, ["dialog", "statusLine", "statusError", "stateWord"]), {
      dialog: null,
      statusLine: "正在检查设备……",
      statusError: false,
      stateWord: "正在制作",
    });
    assert.equal(screen.disabled.start, true);
    await setLanguage(session, "en");
    assert.equal((await session.screen()).statusLine, "Checking the device…");
    await session.close();
  });

  // The core clears the last job's error and progress when it accepts a new one; the page must
  // show the same at once, not a red "failed" line or a full bar until the next poll answers.
  const earlier = [
    { name: "a failed job", job: { busy: false, progress: 0.3, status: "写入失败（已写入 0 字节）: Input/output error (os error 5)", error: true } },
    { name: "a finished job", job: { busy: false, progress: 1, status: "制作完成，请安全弹出设备。", error: false } },
  ];
  for (const { name, job } of earlier) {
    test(`a start after ${name} shows a fresh job at once`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: { value: IMAGE } }));
      await chooseImage(session);
      await session.setJob(job);
      await session.answer("job_status", { hold: true });
      await session.click(".start");
      await session.click(".erase");
      await session.waitForCall("start_job");
      const screen = await session.screen();
      assert.deepEqual(pick(screen, ["statusLine", "statusError", "stateWord", "progress"]), {
        statusLine: "正在检查设备……",
        statusError: false,
        stateWord: "正在制作",
        progress: 0,
      });
      await session.close();
    });
  }

  const refusals = [
    { name: "with an Error", answer: { error: "正在制作" } },
    { name: "as a plain string", answer: { reject: "目标磁盘状态已改变，请刷新后重试" } },
  ];
  for (const { name, answer } of refusals) {
    test(`a refused start (${name}) closes the dialog, shows the text and leaves the job`, async () => {
      const session = await browser.open(defaultScenario({ pick_image: { value: IMAGE }, start_job: answer }));
      await chooseImage(session);
      await session.click(".start");
      await session.click(".erase");
      await session.waitForCall("start_job");
      const screen = await session.screen();
      assert.deepEqual(pick(screen, ["dialog", "statusLine", "statusError", "stateWord"]), {
        dialog: null,
        statusLine: answer.error ?? answer.reject,
        statusError: true,
        stateWord: "等待操作",
      });
      assert.equal(screen.disabled.start, false);
      await session.close();
    });
  }
});

describe("a busy job", () => {
  test("locks the inputs and the start button, not the language toggle or About", async () => {
    const session = await browser.open(defaultScenario({ pick_image: { value: IMAGE } }));
    await chooseImage(session);
    await session.setJob({ busy: true, progress: 0.4, status: "正在写入镜像，请勿拔出设备……", error: false });
    const screen = await session.screen();
    assert.deepEqual(screen.disabled, {
      choose: true,
      refresh: true,
      select: true,
      raw: true,
      windows: true,
      start: true,
      language: false,
      about: false,
    });
    assert.deepEqual(pick(screen, ["progress", "stateWord"]), { progress: 0.4, stateWord: "正在制作" });
    await session.click(".mode-windows .mode-desc", { force: true });
    assert.equal((await session.screen()).summaryMode, "原始镜像写入");
    await session.setJob({ busy: false, progress: 1, status: "制作完成，请安全弹出设备。", error: false });
    assert.equal(Object.values((await session.screen()).disabled).some(Boolean), false);
    await session.close();
  });
});

describe("status line", () => {
  const FLUSHING = "镜像已写入，正在刷新 U 盘，请勿拔出……";
  const COPYING = "正在格式化磁盘并复制 Windows 安装文件……";
  const FAILURE = "无法打开磁盘: Permission denied (os error 13)";
  const job = (busy, progress, status, error = false) => ({ busy, progress, status, error });
  // language, job, status line, shown as an error, state word
  const cases = [
    ["zh", IDLE_JOB, "请选择镜像和目标设备。", false, "等待操作"],
    ["en", IDLE_JOB, "External devices found: 1", false, "Ready"],
    ["zh", job(false, 0, ""), "发现外部设备: 1", false, "等待操作"],
    ["en", job(false, 0, ""), "External devices found: 1", false, "Ready"],
    ["zh", job(true, 0, "正在检查设备……"), "正在检查设备……", false, "正在制作"],
    ["en", job(true, 0, "正在检查设备……"), "Checking the device…", false, "Working"],
    ["zh", job(true, 0.4, "正在写入镜像，请勿拔出设备……"), "正在写入镜像，请勿拔出设备……", false, "正在制作"],
    ["en", job(true, 0.4, "正在写入镜像，请勿拔出设备……"), "Writing image; do not disconnect the device…", false, "Working"],
    ["en", job(true, 1, FLUSHING), "Flushing data to the USB drive; do not disconnect it…", false, "Working"],
    ["zh", job(true, 0, "正在等待管理员授权……"), "正在等待管理员授权……", false, "正在制作"],
    ["en", job(true, 0, "正在等待管理员授权……"), "Waiting for administrator authorisation…", false, "Working"],
    ["zh", job(false, 1, "制作完成，请安全弹出设备。"), "制作完成，请安全弹出设备。", false, "已完成"],
    ["en", job(false, 1, "制作完成，请安全弹出设备。"), "Finished. Safely eject the device.", false, "Complete"],
    ["en", job(true, 0, COPYING), COPYING, false, "Working"],
    // Near misses of the table are not translated: one ellipsis instead of two, a trailing blank.
    ["en", job(true, 0, "正在检查设备…"), "正在检查设备…", false, "Working"],
    ["en", job(true, 0, "正在检查设备…… "), "正在检查设备…… ", false, "Working"],
    ["zh", job(false, 0.3, FAILURE, true), `制作失败: ${FAILURE}`, true, "等待操作"],
    ["en", job(false, 0.3, FAILURE, true), `Creation failed: ${FAILURE}`, true, "Ready"],
    // Failures are shown in English from the system's catalogue, variable parts and all.
    ["en", job(false, 0.3, "后台任务异常终止", true), "Creation failed: The background job ended abnormally", true, "Ready"],
    ["en", job(false, 0.3, "目标磁盘容量小于镜像文件", true), "Creation failed: The target disk is smaller than the image", true, "Ready"],
    [
      "en",
      job(false, 0.5, "写入失败（已写入 4096 字节）: Input/output error (os error 5)", true),
      "Creation failed: Write failed (4096 bytes written): Input/output error (os error 5)",
      true,
      "Ready",
    ],
    ["zh", job(false, 0.3, "目标磁盘容量小于镜像文件", true), "制作失败: 目标磁盘容量小于镜像文件", true, "等待操作"],
    ["zh", job(false, 1, FAILURE, true), `制作失败: ${FAILURE}`, true, "已完成"],
  ];

  test("texts, translation and state word for each job", async () => {
    const session = await browser.open();
    for (const [language, jobState, line, error, word] of cases) {
      await setLanguage(session, language);
      await session.setJob(jobState);
      const screen = await session.screen();
      assert.deepEqual(
        [screen.statusLine, screen.statusError, screen.stateWord, screen.progress],
        [line, error, word, jobState.progress],
        `${language} ${JSON.stringify(jobState)}`,
      );
    }
    await session.close();
  });

  test("until the first poll answers, the line counts the devices; then it shows the core's text", async () => {
    const session = await browser.open(defaultScenario({ job_status: { hold: true } }));
    await session.waitForCall("job_status");
    assert.equal((await session.screen()).statusLine, "发现外部设备: 1");
    await session.release("job_status", { value: IDLE_JOB });
    await session.page.waitForFunction(() => document.querySelector(".status-line").textContent !== "发现外部设备: 1");
    assert.equal((await session.screen()).statusLine, "请选择镜像和目标设备。");
    await session.close();
  });
});

describe("failure text of a page request", () => {
  const LIST_FAILURE = "无法读取磁盘列表";
  const FAILED_JOB = { busy: false, progress: 0.2, status: "写入失败", error: true };
  // Each case: scenario, what happens next, and the status line it must leave.
  const cases = [
    {
      name: "a failed device list wins over a failed job",
      scenario: { list_devices: { error: LIST_FAILURE }, job_status: { value: FAILED_JOB } },
      act: (s) => s.nextPoll(),
      line: LIST_FAILURE,
      error: true,
    },
    {
      name: "it stays through successful polls, image choice and build information",
      scenario: { list_devices: { reject: LIST_FAILURE }, pick_image: { value: IMAGE } },
      act: async (s) => {
        await chooseImage(s);
        await s.nextPoll();
      },
      line: LIST_FAILURE,
      error: true,
    },
    {
      name: "in English it reads in English, from the system's catalogue",
      scenario: { list_devices: { error: LIST_FAILURE } },
      act: (s) => setLanguage(s, "en"),
      line: "Cannot read the list of disks",
      error: true,
    },
    {
      name: "in English a text the catalogue does not know stays as the core wrote it",
      scenario: { list_devices: { error: "无法读取磁盘列表了" } },
      act: (s) => setLanguage(s, "en"),
      line: "无法读取磁盘列表了",
      error: true,
    },
    {
      name: "a successful refresh clears it",
      scenario: { list_devices: [{ error: LIST_FAILURE }, { value: [A] }] },
      act: async (s) => {
        await s.click(".refresh");
        await s.waitForCall("list_devices", 2);
      },
      line: "请选择镜像和目标设备。",
      error: false,
    },
    {
      name: "a successful start clears it",
      scenario: { build_info: { error: "构建信息不可用" }, pick_image: { value: IMAGE } },
      act: async (s) => {
        await chooseImage(s);
        await s.answer("job_status", { hold: true });
        await s.click(".start");
        await s.click(".erase");
        await s.waitForCall("start_job");
      },
      line: "正在检查设备……",
      error: false,
    },
    {
      name: "a failed poll shows its text and keeps the job; polling goes on",
      scenario: { job_status: [{ value: { busy: true, progress: 0.5, status: "正在写入镜像，请勿拔出设备……", error: false } }, { error: "任务状态不可用" }] },
      act: async (s) => {
        await s.waitForCall("job_status", 3);
      },
      line: "任务状态不可用",
      error: true,
      progress: 0.5,
    },
  ];
  for (const { name, scenario, act, line, error, progress } of cases) {
    test(name, async () => {
      const session = await browser.open(defaultScenario(scenario));
      await session.nextPoll();
      if (!error) assert.equal((await session.screen()).statusError, true, "a failure is shown first");
      await act(session);
      const screen = await session.screen();
      assert.deepEqual([screen.statusLine, screen.statusError], [line, error]);
      if (progress !== undefined) assert.equal(screen.progress, progress);
      await session.close();
    });
  }
});

describe("mode", () => {
  const targets = [".mode-windows input", ".mode-windows .mode-caption", ".mode-windows .mode-desc"];
  for (const target of targets) {
    test(`a click on ${target} chooses windows and shows the dependency hint`, async () => {
      const session = await browser.open();
      assert.deepEqual(pick(await session.screen(), ["summaryMode", "deps"]), { summaryMode: "原始镜像写入", deps: null });
      await session.click(target);
      assert.deepEqual(pick(await session.screen(), ["summaryMode", "deps"]), {
        summaryMode: "Windows 安装盘",
        deps: "Linux 需要 WoeUSB；macOS 拆分 WIM 需要 wimlib。",
      });
      await setLanguage(session, "en");
      assert.deepEqual(pick(await session.screen(), ["summaryMode", "deps"]), {
        summaryMode: "Windows installer",
        deps: "Linux requires WoeUSB; macOS needs wimlib to split WIM files.",
      });
      await session.click(".mode-raw .mode-caption");
      assert.deepEqual(pick(await session.screen(), ["summaryMode", "deps"]), { summaryMode: "Raw image", deps: null });
      await session.close();
    });
  }
});

describe("dependency hint by platform", () => {
  // platform in build_info, hint in Chinese, hint in English
  const cases = [
    ["linux", "拆分 WIM 需要 wimtools（例如 sudo apt install wimtools）。",
      "Splitting WIM files needs wimtools (e.g. sudo apt install wimtools)."],
    ["macos", "Linux 需要 WoeUSB；macOS 拆分 WIM 需要 wimlib。", "Linux requires WoeUSB; macOS needs wimlib to split WIM files."],
    [undefined, "Linux 需要 WoeUSB；macOS 拆分 WIM 需要 wimlib。", "Linux requires WoeUSB; macOS needs wimlib to split WIM files."],
  ];
  for (const [platform, zh, en] of cases) {
    test(`platform ${platform}: the windows-mode hint names its split tool`, async () => {
      const session = await browser.open(defaultScenario({ build_info: { value: { ...BUILD_INFO, platform } } }));
      await session.click(".mode-windows .mode-caption");
      assert.equal(pick(await session.screen(), ["deps"]).deps, zh);
      await setLanguage(session, "en");
      assert.equal(pick(await session.screen(), ["deps"]).deps, en);
      await session.close();
    });
  }
});
