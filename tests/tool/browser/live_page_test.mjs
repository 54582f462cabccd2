// naro-track's live page in headless chromium (the system's, driven by
// playwright-core): a live demo at 20 times real time with a limit on order
// 2. The map gains rows while the demo runs, the alarm shows, the channel
// chooser switches the map to channel 1 half-way (its rows from the start
// come back as catch-up events), and the numbers the page holds at the end
// are written for compare_map.py to hold against the map `plot` draws from
// the files.
//   node live_page_test.mjs NARO_TRACK OUTPUT_DIR
import { spawn } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [tool, outDir] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
const failures = [];
const check = (ok, what) => { if (!ok) { failures.push(what); console.log("FAIL:", what); } return ok; };

// The browser first: the run starts once it is ready to open the page.
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                        args: ["--no-sandbox", "--disable-gpu"] });
const page = await browser.newPage({ viewport: { width: 1500, height: 900 } });
// Ten run-ups and coast-downs (120 s) at 20 times real time: 6 s to watch.
const run = spawn(tool, ["--live-demo", "--speed", "20", "--duration", "120", "--serve", "127.0.0.1:0", "--limit", "2:0.2",
                         "-o", join(outDir, "run"), "--no-progress"], { stdio: ["ignore", "pipe", "pipe"] });
let stderr = "";
const exited = new Promise((resolve) => run.on("exit", (code) => resolve(code)));
run.stdout.resume();
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("no URL on stderr: " + stderr)), 60000);
  run.stderr.on("data", (chunk) => {
    stderr += chunk;
    const m = /live page at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(stderr);
    if (m) { clearTimeout(timer); resolve(m[1]); }
  });
});

try {
  const external = [];
  page.on("request", (r) => { if (!r.url().startsWith(url)) external.push(r.url()); });
  await page.goto(url);
  // Rows counted while the run goes: the map must grow in steps.
  const counts = [];
  let switchedAt = 0;
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const state = await page.evaluate(() => ({ rows: window.naro.rows.length, end: window.naro.end !== null }));
    counts.push(state.rows);
    if (state.end) break;
    // Once the map has grown in three steps, and while the run has far to go.
    if (!switchedAt && new Set(counts.filter((c) => c > 0)).size >= 3 && state.rows < 500) {
      switchedAt = state.rows;
      await page.selectOption("#channel", "1");
    }
    await page.waitForTimeout(50);
  }
  check(switchedAt > 0, "the map did not fill in while the run went: counts " + [...new Set(counts)].join(","));
  const final = await page.evaluate(() => window.naro);
  check(final.end !== null, "the page never saw the run's end");
  check(switchedAt > 0 && final.channel === 1 && final.rows.every((r) => r.c === 1),
        "the chooser did not switch the map to channel 1: channel " + final.channel);
  check(final.catchups >= 1, "no catch-up event after the switch");
  check(/channel 1/.test(await page.textContent("#maptitle")), "the map's title does not name channel 1");
  check(final.alarms.some((a) => a.order === 2), "no alarm for order 2 on the page");
  const alarmText = await page.textContent("#alarms");
  check(/limit crossed: order 2/.test(alarmText), "the alarm list shows: " + alarmText);
  check(external.length === 0, "the page fetched from elsewhere: " + external.join(", "));
  await page.waitForTimeout(400); // the last redraw
  await page.screenshot({ path: join(outDir, "live-page.png"), fullPage: true });
  writeFileSync(join(outDir, "page-map.json"), JSON.stringify({
    orders: final.setup.orders, channel: final.channel,
    rows: final.rows.map((r) => ({ i: r.i, rpm: r.rpm, t: r.t, a: r.a })),
    end: final.end, latency: final.latency, drawMs: final.drawMs }));
} finally {
  await browser.close();
}
const code = await exited;
check(code === 3, "naro-track's exit status " + code + " (a limit was crossed): " + stderr);
if (failures.length) { console.log(failures.length + " failure(s)"); process.exit(1); }
console.log("ok: the page filled in and alarmed; its numbers in " + join(outDir, "page-map.json"));
