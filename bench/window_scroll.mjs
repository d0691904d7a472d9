// Frame times in the real window (WebKitGTK through WebKitWebDriver) while each look scrolls
// 2,000 rows of a generated library, 120 px a frame; beside them the frames of the window left
// still, the bare cadence of the same screen.
//
//   node bench/window_scroll.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_scroll.sh); the
// library is already in WORK_FOLDER/data.

import path from "node:path";
import { By, openWindow, startWebDriver, until, windowEnvironment } from "../tests/e2e/webdriver_support.mjs";

const [programArg, work] = process.argv.slice(2);
const env = windowEnvironment(work);
const webdriver = await startWebDriver(env);
let driver;
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const ms = (value) => `${value.toFixed(1)} ms`;
try {
  driver = await openWindow(webdriver, path.resolve(programArg));
  await driver.manage().window().setRect({ width: 1280, height: 900 });
  await driver.wait(until.elementLocated(By.css(".nt-library[data-columns]")), 120000);
  const measure = (look, rows) =>
    driver.executeAsyncScript(
      `const [look, rows, done] = arguments;
       (async () => {
         const { app, data } = window.__ntLibrary;
         if (look) app.setView(look);
         for (let i = 0; i < 500 && !data.getSnapshot().loaded; i++) await new Promise((r) => setTimeout(r, 20));
         await new Promise((r) => setTimeout(r, 500));
         const scroller = document.querySelector(".nt-library-scroll");
         scroller.scrollTop = 0;
         const view = document.querySelector(".nt-library");
         const slots = [...view.querySelectorAll(".nt-card-row, .nt-row-slot")];
         const step = slots.length > 1 ? Math.abs(slots[1].getBoundingClientRect().top - slots[0].getBoundingClientRect().top) : 62;
         const distance = look ? (rows / Number(view.dataset.columns)) * step : 0;
         const frames = [];
         let last = performance.now();
         await new Promise((resolve) => {
           const tick = (now) => {
             frames.push(now - last);
             last = now;
             if (look) scroller.scrollTop += 120;
             if ((look && scroller.scrollTop < distance && frames.length < 3000) || (!look && frames.length < 120)) requestAnimationFrame(tick);
             else resolve();
           };
           requestAnimationFrame(tick);
         });
         done(JSON.stringify(frames.slice(1)));
       })();`,
      look,
      rows,
    ).then(JSON.parse);
  await driver.manage().setTimeouts({ script: 300000 });
  const still = await measure(null, 0);
  console.log(`real window left still: frame p50 ${ms(quantile(still, 0.5))}, p95 ${ms(quantile(still, 0.95))}`);
  for (const look of ["list", "grid", "dense"]) {
    const frames = await measure(look, 2000);
    console.log(`real window scroll ${look} (2,000 rows, ${frames.length} frames): frame p50 ${ms(quantile(frames, 0.5))}, p95 ${ms(quantile(frames, 0.95))}; still window p95 ${ms(quantile(still, 0.95))}`);
  }
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
